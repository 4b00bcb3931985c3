"""A network of real nodes on one machine, for multi-node tests.

Each node runs in a network namespace of its own, joined by a veth pair to a
bridge that lives in one more namespace (the switch); each node process also has
its own mount namespace (a private /tmp, and an /etc/hosts of the test's
choosing), its own host name and its own working directory. Addresses exist only
inside these namespaces. A Cluster tears down exactly what it made.

Facts are read from the nodes' monitor APIs from inside their namespaces, and
every wait names the node and the fact when it fails.
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

MONITOR_PORT = 56780
USER_PORT = 56784
DISCOVERY_PERIOD = 10.0  # seconds per discovery pass
_REPO = Path(__file__).resolve().parents[2]


def vorneth_binary():
    return os.environ.get("VORNETH_BINARY", str(_REPO / "build" / "release" / "vorneth"))


def run(*args, check=True, **kwargs):
    """Runs a command (an argument list, never a shell) and returns its result."""
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kwargs)


class WaitTimeout(AssertionError):
    pass


def wait_for(what, probe, timeout, interval=0.5):
    """Polls probe() until it returns a true value (not None, False or empty) and
    returns that; fails naming `what` and the last value seen."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
        except Exception as error:  # a node not answering yet is a value too
            last = f"error: {error}"
        else:
            if last:
                return last
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"{what}: not reached within {timeout:.0f} s (last seen: {last!r})")
        time.sleep(interval)


class Link:
    """One veth pair: `name` inside the node, its peer on a bridge of the switch."""

    def __init__(self, cluster, node_ns, name, switch_end, bridge, address):
        self.cluster, self.node_ns, self.name = cluster, node_ns, name
        self.switch_end, self.bridge, self.address = switch_end, bridge, address


class Node:
    """A node process in its namespaces. `name` is its host name."""

    def __init__(self, cluster, name, ns, workdir):
        self.cluster, self.name, self.ns, self.workdir = cluster, name, ns, workdir
        self.links = []
        self.process = None
        self.log_path = workdir / "node.log"

    # ---- the node's network ----

    @property
    def address(self):
        """The IPv4 address of the node's first link."""
        return self.links[0].address

    def ip(self, *args, check=True):
        return run("ip", "-n", self.ns, *args, check=check)

    def exec(self, *args, check=True, timeout=30):
        """Runs a command inside the node's network namespace."""
        return run("ip", "netns", "exec", self.ns, *args, check=check, timeout=timeout)

    # ---- the node's process ----

    def start(self, hosts=None, resolv_conf=None, pipe=False):
        """Starts the node binary. `hosts` maps names to addresses for the node's
        own /etc/hosts (so that a peer can be named); `resolv_conf`, when given,
        is the text of the node's own /etc/resolv.conf. With `pipe`, the node's
        output goes to a pipe, `process.stdout`, instead of its log file, for a
        reader that sees each line the moment it is written (and must keep
        reading, or the node blocks on its next line)."""
        assert self.process is None or self.process.poll() is not None, f"{self.name} runs already"
        hosts_file = self.workdir / "hosts"
        lines = ["127.0.0.1 localhost", f"127.0.1.1 {self.name}"]
        lines += [f"{address} {name}" for name, address in (hosts or {}).items()]
        hosts_file.write_text("\n".join(lines) + "\n")
        # A private /tmp (the single-instance guard lives there) and an empty /run:
        # no D-Bus and no mDNS daemon of the machine is within reach.
        setup = " && ".join([
            "mount -t tmpfs tmpfs /tmp",
            "mount -t tmpfs tmpfs /run",
            f"mount --bind {shlex.quote(str(hosts_file))} /etc/hosts",
        ])
        if resolv_conf is not None:
            resolv_file = self.workdir / "resolv.conf"
            resolv_file.write_text(resolv_conf)
            setup += f" && mount --bind {shlex.quote(str(resolv_file))} /etc/resolv.conf"
        setup += " && " + " && ".join([
            f"hostname {shlex.quote(self.name)}",
            f"cd {shlex.quote(str(self.workdir))}",
            f"exec {shlex.quote(vorneth_binary())}",
        ])
        log = subprocess.PIPE if pipe else open(self.log_path, "ab")
        # Every step execs the next, so the process id is the node's own.
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "unshare", "--mount", "--uts",
             "--propagation", "private", "sh", "-c", setup],
            stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT if pipe else log, start_new_session=True)
        if not pipe:
            log.close()
        self.cluster._processes.append(self.process)
        return self

    def spawn(self, *args, output):
        """Starts a helper command inside the node's network namespace, its output
        going to the file `output`; it is killed at teardown."""
        with open(output, "ab") as out:
            process = subprocess.Popen(["ip", "netns", "exec", self.ns, *args],
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.cluster._processes.append(process)
        return process

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGKILL, timeout=30):
        """Sends `sig` to the node and waits for its end; returns the exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=timeout)

    def log(self, since=0, until=None):
        """The node's log from byte offset `since` on, up to offset `until` if
        given (see log_size)."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(since)
                size = -1 if until is None else max(until - since, 0)
                return log.read(size).decode(errors="replace")
        except FileNotFoundError:
            return ""

    def log_size(self):
        """Where the log ends now: what a restarted process writes comes after."""
        try:
            return self.log_path.stat().st_size
        except FileNotFoundError:
            return 0

    def wait_for_log(self, text, timeout, since=0):
        return wait_for(f"{self.name}: log line {text!r}", lambda: text in self.log(since),
                        timeout)

    # ---- the monitor API ----

    def api(self, method, path, body=None, timeout=5, port=MONITOR_PORT):
        """One HTTP request to one of the node's APIs (the monitor API unless
        `port` says otherwise) from inside its namespace; `body` is sent as JSON.
        Returns (status, body text); status 0 when nothing answered."""
        args = ["curl", "-s", "-m", str(timeout), "-X", method, "-o", "-", "-w", "\n%{http_code}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        result = self.exec(*args, f"http://127.0.0.1:{port}{path}", check=False,
                           timeout=timeout + 5)
        text, _, status = result.stdout.rpartition("\n")
        return int(status or 0), text

    def user(self, method, path, body=None, timeout=5):
        """One request to the node's user service; (status, body text)."""
        return self.api(method, path, body, timeout=timeout, port=USER_PORT)

    def submit(self, tx, confirmation):
        """Submits `tx` through the user service and waits for its answer, which
        comes within (confirmation + 1) * 3 s; returns (status, body text)."""
        return self.user("POST", f"/api/v1/transactions?confirmation={confirmation}", tx,
                         timeout=(confirmation + 1) * 3 + 10)

    def get_json(self, path):
        status, text = self.api("GET", path)
        if status != 200:
            raise RuntimeError(f"GET {path} answered {status}: {text.strip()!r}")
        return json.loads(text)

    def peers(self):
        """GET /peers as a list of (Host, AdministratorSpecified, Reachable)."""
        listed = self.get_json("/peers") or []
        return [(p["Host"], p["AdministratorSpecified"], p["Reachable"]) for p in listed]

    def reachable_hosts(self):
        return [host for host, _, reachable in self.peers() if reachable]

    def add_peers(self, hosts):
        status, text = self.api("POST", "/peers", hosts)
        assert status == 201, f"{self.name}: POST /peers answered {status}: {text!r}"

    def block(self, uuid):
        return self.get_json(f"/blocks/{uuid}")

    def owned(self, owner):
        """The owner's transactions in the node's chain, as (tx, score) pairs."""
        listed = self.get_json(f"/owners/{owner}/transactions") or []
        return [(entry["Tx"], entry["ConfirmationScore"]) for entry in listed]

    def score_of(self, tx):
        """The confirmation score of exactly `tx` in the node's chain, or None."""
        for listed, score in self.owned(tx["OwnerID"]):
            if listed == tx:
                return score
        return None

    def wait_for_tx(self, tx, score, timeout):
        """Waits until `tx` is in the node's chain with at least `score`."""
        return wait_for(f"{self.name}: {tx} confirmed with score >= {score}",
                        lambda: (self.score_of(tx) or -1) >= score, timeout)

    def head(self):
        """The head block as the node's monitor API shows it."""
        return self.block(self.get_json("/head"))

    def chain(self, count):
        """The last `count` blocks of the node's chain, head first (fewer when the
        chain is shorter)."""
        blocks = [self.head()]
        while len(blocks) < count and blocks[-1]["Height"] > 0:
            blocks.append(self.block(blocks[-1]["ParentUUID"]))
        return blocks

    def block_at(self, height):
        """The UUID of the node's chain block at `height` (at most the head's),
        walking down from the head."""
        block = self.head()
        while block["Height"] > height:
            block = self.block(block["ParentUUID"])
        return block["UUID"]

    # ---- waits on facts ----

    def wait_for_all_peers(self, others, timeout):
        """Waits until the node lists exactly the addresses of `others` as
        reachable, each once."""
        want = sorted(other.address for other in others)
        return self.wait_for_peers(lambda hosts: sorted(hosts) == want,
                                   f"lists exactly {want} as reachable", timeout)

    def wait_for_peers(self, predicate, fact, timeout):
        """Waits until predicate(reachable hosts) holds; fails naming the node and
        the fact."""
        return wait_for(f"{self.name}: {fact}", lambda: predicate(self.reachable_hosts()) and True,
                        timeout)


class Cluster:
    """Namespaces, links and node processes of one test. Use as a context
    manager, or call teardown(); both remove exactly what this object made."""

    def __init__(self, label="c", prefix=None, root=None):
        # Names stay unique among clusters that run side by side.
        self.prefix = prefix or f"vt{os.getpid() % 100000}{label}"
        # Not under /tmp, which each node replaces with a private one.
        if root is not None:
            root.mkdir()
            self.root = root
        else:
            self.root = Path(tempfile.mkdtemp(
                prefix=f"vorneth-{label}-", dir=os.environ.get("VORNETH_CLUSTER_DIR", "/var/tmp")))
        self.switch = f"{self.prefix}-sw"
        self._namespaces = []
        self._processes = []
        self._bridges = set()
        self.nodes = []
        try:
            self._add_namespace(self.switch)
        except BaseException:
            self.teardown()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.teardown()
        return False

    def _add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self._namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")

    def bridge(self, name="br0"):
        """A bridge in the switch namespace (made on first use)."""
        if name not in self._bridges:
            run("ip", "-n", self.switch, "link", "add", name, "type", "bridge")
            run("ip", "-n", self.switch, "link", "set", name, "up")
            self._bridges.add(name)
        return name

    def add_node(self, name=None, link=True, bridge="br0", subnet="10.77.0"):
        """A node's namespaces and working directory, and (unless link is false)
        its first link on `bridge`. The node is not started."""
        index = len(self.nodes) + 1
        name = name or f"node{index}"
        ns = f"{self.prefix}-n{index}"
        workdir = self.root / name
        workdir.mkdir()
        self._add_namespace(ns)
        node = Node(self, name, ns, workdir)
        self.nodes.append(node)
        if link:
            self.connect(node, bridge=bridge, subnet=subnet)
        return node

    def connect(self, node, bridge="br0", subnet="10.77.0", up=True):
        """Adds a link from `node` to `bridge` with address subnet.<node number>/24."""
        index = self.nodes.index(node) + 1
        number = len(node.links)
        name = f"eth{number}"
        switch_end = f"n{index}e{number}"
        address = f"{subnet}.{index}"
        self.bridge(bridge)
        run("ip", "-n", self.switch, "link", "add", switch_end, "type", "veth",
            "peer", "name", name, "netns", node.ns)
        run("ip", "-n", self.switch, "link", "set", switch_end, "master", bridge, "up")
        node.ip("addr", "add", f"{address}/24", "dev", name)
        if up:
            node.ip("link", "set", name, "up")
        link = Link(self, node.ns, name, switch_end, bridge, address)
        node.links.append(link)
        return link

    def start_all(self, **kwargs):
        for node in self.nodes:
            node.start(**kwargs)

    def start_network(self, count, timeout=2 * DISCOVERY_PERIOD + 5):
        """Adds `count` nodes on one bridge, starts them and waits until each lists
        all the others as reachable. Returns the nodes."""
        nodes = [self.add_node() for _ in range(count)]
        for node in nodes:
            node.start()
        for node in nodes:
            node.wait_for_all_peers([other for other in nodes if other is not node], timeout)
        return nodes

    def heights(self):
        """Each node's head height, by node name."""
        return {node.name: node.head()["Height"] for node in self.nodes if node.running()}

    def wait_for_heads_within(self, k, timeout):
        """Waits until the running nodes' head heights differ by at most k."""
        def close():
            heights = self.heights()
            return heights if max(heights.values()) - min(heights.values()) <= k else None
        return wait_for(f"all nodes: heads within {k} heights", close, timeout)

    def wait_for_one_chain(self, timeout, nodes=None, depth=2):
        """Waits until the running nodes' heads are within `depth` heights and
        their chains hold the same block `depth` below the lowest head: any fork
        below that is resolved. Returns that height."""
        nodes = [n for n in (nodes or self.nodes) if n.running()]

        def agreed():
            heights = {node.name: node.head()["Height"] for node in nodes}
            if max(heights.values()) - min(heights.values()) > depth:
                return None
            height = max(min(heights.values()) - depth, 0)
            blocks = {node.name: node.block_at(height) for node in nodes}
            return height if len(set(blocks.values())) == 1 else None
        return wait_for(f"{', '.join(n.name for n in nodes)}: one chain {depth} below the heads",
                        agreed, timeout)

    def wait_for_tx_everywhere(self, tx, score, timeout, nodes=None):
        deadline = time.monotonic() + timeout
        for node in nodes or self.nodes:
            node.wait_for_tx(tx, score, max(deadline - time.monotonic(), 1))

    def logs(self, tail=40):
        """The last lines of every node's log, for failure messages."""
        parts = []
        for node in self.nodes:
            lines = node.log().splitlines()[-tail:]
            parts.append(f"--- {node.name} ({node.log_path}) ---\n" + "\n".join(lines))
        return "\n".join(parts)

    def teardown(self, keep_files=False):
        """Ends every process and removes every namespace this cluster made; its
        directory (node logs, working directories) goes too unless keep_files."""
        for process in self._processes:
            if process.poll() is None:
                process.kill()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        self._processes.clear()
        # Deleting a namespace removes its links; the switch goes last.
        for ns in reversed(self._namespaces):
            run("ip", "netns", "del", ns, check=False)
        self._namespaces.clear()
        if not keep_files:
            shutil.rmtree(self.root, ignore_errors=True)
