"""A Prometheus server scrapes the operator ports of three nodes: every target
is up, and a PromQL query gives each node's head height as its monitor API
tells it."""

import json
import shutil
import time
from urllib.parse import quote

import pytest

from cluster import DISCOVERY_PERIOD, wait_for

OPERATOR_PORT = 56785
SCRAPE_INTERVAL = 1  # seconds


def query(server, promql):
    """The result vector of an instant query, as {instance: value}."""
    status, text = server.api("GET", f"/api/v1/query?query={quote(promql)}", port=9090)
    assert status == 200, (status, text)
    answer = json.loads(text)
    assert answer["status"] == "success", answer
    return {r["metric"]["instance"]: float(r["value"][1]) for r in answer["data"]["result"]}


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="no prometheus (Debian's package)")
def test_prometheus_scrapes_three_nodes(cluster, tmp_path):
    nodes = cluster.start_network(3)
    server = cluster.add_node(name="prometheus")  # a namespace of its own on the bridge
    targets = [f"{node.address}:{OPERATOR_PORT}" for node in nodes]
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n"
        f"  scrape_interval: {SCRAPE_INTERVAL}s\n"
        f"  scrape_timeout: {SCRAPE_INTERVAL}s\n"
        "scrape_configs:\n"
        "  - job_name: vorneth\n"
        f"    static_configs:\n      - targets: {json.dumps(targets)}\n")
    server.spawn("prometheus", f"--config.file={config}",
                 f"--storage.tsdb.path={tmp_path / 'data'}",
                 "--web.listen-address=127.0.0.1:9090", output=tmp_path / "prometheus.log")

    wait_for("every target up",
             lambda: query(server, "up") == {target: 1.0 for target in targets}, 60)
    by_instance = {f"{node.address}:{OPERATOR_PORT}": node for node in nodes}
    # A node's head moves about once a second, so its height is read just before
    # and just after the query, a scrape interval apart at most from the sample.
    before = {target: node.head()["Height"] for target, node in by_instance.items()}
    time.sleep(SCRAPE_INTERVAL + 0.5)
    scraped = query(server, "vorneth_head_height")
    after = {target: node.head()["Height"] for target, node in by_instance.items()}
    assert set(scraped) == set(targets), scraped
    for target in targets:
        assert before[target] <= scraped[target] <= after[target], (target, before, scraped, after)

    # Every node answered the scrapes on its operator port, counted by route.
    counted = query(server, 'vorneth_http_requests_total{api="operator",route="/metrics",code="2xx"}')
    assert set(counted) == set(targets) and min(counted.values()) >= 1, counted
