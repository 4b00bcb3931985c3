"""The dashboard of a node in a network of three, opened in headless Chromium
from the node's namespace: it shows the node's head as its monitor API does,
draws the chart of the latest blocks, shows each peer's head read from the
peer's own operator port and that the node has a quorum, and its explorer
finds a block by height and by UUID and an owner's transactions. A block, a
transaction and a host name that hold HTML are shown as text and run nothing."""

import json
import os
import shutil
import sys
from pathlib import Path

import pytest

from browser import Browser, chromium
from cluster import wait_for

OPERATOR_PORT = 56785
ANNOUNCE_PORT = 56782
HERE = Path(__file__).resolve().parent
RESULT = "document.getElementById('explore-result').textContent"

# Each sets window.pwned if it ever runs.
MINER = '<img src=x onerror="window.pwned=\'miner\'">'
DATA = '<script>window.pwned="data"</script><img src=x onerror="window.pwned=\'data\'">'
HOST = "<img src=x onerror=window.pwned='host'>"

SEND_BLOCK = """
import random, socket, sys
sys.path.insert(0, sys.argv[1])
from hostile_peer import gob_block
uuid, height, parent = (int(v) for v in sys.argv[2:5])
block = gob_block(uuid, height, parent, miner=sys.argv[5].encode(), data=sys.argv[6].encode())
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(block, ("127.0.0.1", int(sys.argv[7])))
"""


def chain_a_block_with_html(node):
    """Announces to `node` a child of its head whose miner address and one
    transaction hold HTML, until the block is on the node's chain; its UUID."""
    for attempt in range(20):
        head = node.head()
        uuid = 0x7E57_0000_0000_0000 + attempt
        node.exec(sys.executable, "-c", SEND_BLOCK, str(HERE), str(uuid), str(head["Height"] + 1),
                  str(head["UUID"]), MINER, DATA, str(ANNOUNCE_PORT))
        try:
            wait_for("the block on the chain",
                     lambda: node.block_at(head["Height"] + 1) == uuid, 3)
            return uuid
        except AssertionError:
            continue  # a block mined at that height won the race
    pytest.fail("no announced block reached the chain")


def page_text(browser, element_id):
    return browser.evaluate(f"document.getElementById({json.dumps(element_id)}).textContent")


@pytest.mark.skipif(chromium() is None, reason="no chromium (Debian's package)")
def test_dashboard_shows_the_network_and_keeps_outside_text_as_text(cluster, tmp_path):
    nodes = cluster.start_network(3)
    cluster.wait_for_one_chain(timeout=60)
    node, peers = nodes[0], nodes[1:]
    txs = [{"OwnerID": 7, "Nonce": n, "Data": DATA if n == 1 else f"payment {n}"} for n in range(3)]
    for tx in txs:
        status, text = node.api("POST", "/transactions", tx)
        assert status == 201, (status, text)
    # One administrator-specified host answers nothing, one is no host name.
    silent = "10.77.0.250"
    node.add_peers([silent, HOST])
    block_uuid = chain_a_block_with_html(node)
    # Deep enough that a fork will not take them off the chain meanwhile.
    for tx in txs:
        node.wait_for_tx(tx, 3, timeout=60)

    browser = Browser(tmp_path / "profile", prefix=("ip", "netns", "exec", node.ns))
    try:
        browser.open(f"http://127.0.0.1:{OPERATOR_PORT}/")

        # The head height shown equals the monitor API's at some look.
        def same_height():
            shown = page_text(browser, "height")
            return shown == str(node.head()["Height"])
        wait_for("the page's head height equal to GET /head", same_height, 30)

        # The chart of the latest blocks is drawn.
        labels = browser.wait_for("a chart with blocks", """(() => {
            const chart = Chart.getChart("blocks-chart");
            return chart && chart.data.labels.length >= 10 && chart.data.labels.length; })()""", 20)
        assert labels >= 10

        # Each peer's head, read from its operator port; the silent host and the
        # host that is no host name are shown as such.
        def peer_rows():
            return browser.evaluate("""[...document.querySelectorAll("#peers-body tr")]
                .map((tr) => [...tr.cells].map((td) => td.textContent))""")
        def peers_shown():
            rows = {cells[0]: cells for cells in peer_rows()}
            return all(p.address in rows and rows[p.address][2].isdigit() for p in peers) and \
                rows.get(silent, [""] * 3)[2] == "no operator port" and \
                rows.get(HOST, [""] * 3)[2] == "not a host name"
        wait_for("every peer's head and the two unreachable hosts shown", peers_shown, 30)
        # The peer's own head, read a refresh ago: a refresh waits for the silent
        # host, so a row may be some seconds old, and a burst of forks can add
        # several blocks in that time. At some look it is within two blocks of
        # what the peer itself says just before, and never above it just after.
        for peer in peers:
            def shows_peer_head():
                before = peer.head()["Height"]
                cells = {cells[0]: cells for cells in peer_rows()}[peer.address]
                after = peer.head()["Height"]
                return before - 2 <= int(cells[2]) <= after or None
            wait_for(f"{peer.address}'s own head shown", shows_peer_head, 30)

        # Three nodes that reach each other have a quorum; every member shown
        # is one of the peers.
        wait_for("the quorum shown", lambda: page_text(browser, "quorum") == "quorum", 30)
        members = browser.evaluate("""[...document.querySelectorAll("#members-body tr")]
            .map((tr) => [...tr.cells].map((td) => td.textContent))""")
        addresses = {p.address for p in peers}
        assert all(row[1] in addresses for row in members), members

        # The explorer: the block with HTML by its UUID (which a double cannot
        # hold exactly), shown as text. It stays in the store even if a fork
        # has taken it off the chain since.
        height = node.block(block_uuid)["Height"]
        browser.evaluate(f"""document.getElementById("block-input").value = "{block_uuid}";
                             document.getElementById("by-uuid").click()""")
        browser.wait_for("the block found by UUID",
                         f"document.getElementById('explore-result').textContent.includes('{block_uuid}')",
                         10, shown=RESULT)
        shown = page_text(browser, "explore-result")
        assert f"Block {height}" in shown and MINER in shown and DATA in shown, shown
        # The chain's block at that height, as the monitor API has it.
        browser.evaluate(f"""document.getElementById("explore-result").replaceChildren();
                             document.getElementById("block-input").value = "{height}";
                             document.getElementById("by-height").click()""")
        browser.wait_for("the block found by height",
                         f"document.getElementById('explore-result').textContent.includes('Block {height}')",
                         10, shown=RESULT)
        assert str(node.block_at(height)) in page_text(browser, "explore-result"), \
            page_text(browser, "explore-result")
        # An owner's transactions with their scores.
        browser.evaluate("""document.getElementById("owner-input").value = "7";
                            document.getElementById("by-owner").click()""")
        rows = browser.wait_for("the owner's transactions", """(() => {
            const rows = [...document.querySelectorAll("#explore-result tr")].slice(1)
                .map((tr) => [...tr.cells].map((td) => td.textContent));
            return rows.length === 3 && rows; })()""", 10, shown=RESULT)
        assert sorted(row[:2] for row in rows) == [["0", "payment 0"], ["1", DATA], ["2", "payment 2"]], rows
        assert all(row[2].isdigit() and int(row[2]) >= 1 for row in rows), rows

        # Nothing from outside became markup, and none of it ran.
        assert browser.evaluate("document.querySelectorAll('body img, script:not([src])').length") == 0
        assert browser.evaluate("window.pwned === undefined")
        assert browser.problems() == [], browser.problems()

        shot = tmp_path / "dashboard.png"
        browser.screenshot(shot)
        assert shot.stat().st_size > 10_000
        if os.environ.get("VORNETH_SCREENSHOT"):
            shutil.copy(shot, os.environ["VORNETH_SCREENSHOT"])
    finally:
        browser.close()
