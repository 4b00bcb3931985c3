"""A node runs beside an avahi-daemon that already runs in its network namespace
(no D-Bus): both stay up, and the node still finds and is found by its peer.
Neither logs a complaint about the other: the daemon bound UDP 5353 first and
shares it, and the node does not report the daemon as another stack."""

import shutil
import time

import pytest

from cluster import DISCOVERY_PERIOD

TWO_PASSES = 2 * DISCOVERY_PERIOD + 5

DAEMON_CONF = """\
[server]
host-name=daemon-host
use-ipv4=yes
use-ipv6=no
enable-dbus=no
[publish]
publish-addresses=yes
"""


def test_node_beside_avahi_daemon(cluster):
    daemon_binary = shutil.which("avahi-daemon", path="/usr/sbin:/usr/bin:/sbin")
    if daemon_binary is None:
        pytest.skip("avahi-daemon is not installed")
    shared, peer = cluster.add_node(), cluster.add_node()
    conf = shared.workdir / "avahi-daemon.conf"
    conf.write_text(DAEMON_CONF)
    daemon_log = shared.workdir / "avahi-daemon.log"
    daemon = shared.spawn(
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec " + daemon_binary +
        f" --no-drop-root --no-chroot --no-rlimits -f {conf}", output=daemon_log)
    deadline = time.monotonic() + 10
    while "Server startup complete" not in daemon_log.read_text():
        assert time.monotonic() < deadline, f"avahi-daemon did not start:\n{daemon_log.read_text()}"
        assert daemon.poll() is None, f"avahi-daemon ended:\n{daemon_log.read_text()}"
        time.sleep(0.2)

    shared.start()
    peer.start()
    shared.wait_for_all_peers([peer], TWO_PASSES)
    peer.wait_for_all_peers([shared], TWO_PASSES)
    assert daemon.poll() is None, f"avahi-daemon ended:\n{daemon_log.read_text()}"
    assert shared.running(), f"{shared.name} ended:\n{shared.log()[-2000:]}"
