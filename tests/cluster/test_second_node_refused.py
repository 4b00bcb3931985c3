"""Only one node runs on a host: a second node started in the namespaces of a
running one (same network, same /tmp, same host name) logs that another node
runs and ends with status 1, and the first one carries on."""

from cluster import run, vorneth_binary


def test_second_node_on_the_host_refuses_to_start(cluster):
    first = cluster.add_node()
    first.start()
    first.wait_for_log("[ Miner ] 启动矿工", 30)

    workdir = first.workdir / "second"
    workdir.mkdir()
    # Entering a mount namespace alone puts the entrant at that namespace's root;
    # -r and -w keep the first node's root and directory, which differ from it
    # when the suite runs in a chroot or a container.
    second = run("nsenter", "-t", str(first.process.pid), "-n", "-m", "-u", "-r", "-w", "--",
                 "sh", "-c", 'cd "$1" && exec "$2"', "sh", str(workdir), vorneth_binary(),
                 check=False, timeout=30)
    assert second.returncode == 1, (second.returncode, second.stderr)
    assert "本机上有其它 Vorneth 进行在运行" in second.stderr, second.stderr
    assert not (workdir / "backup.db").exists()

    assert first.running(), first.log()[-2000:]
    status, _ = first.api("GET", "/head")
    assert status == 200
