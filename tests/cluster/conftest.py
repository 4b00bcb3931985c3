import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cluster as cluster_module  # noqa: E402


def pytest_collection_modifyitems(config, items):
    reason = None
    if os.geteuid() != 0:
        reason = "cluster tests need root (they create network namespaces); skipped"
    elif not os.access(cluster_module.vorneth_binary(), os.X_OK):
        reason = f"no node binary at {cluster_module.vorneth_binary()} (build it or set VORNETH_BINARY)"
    if reason:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture
def cluster(request):
    """A Cluster torn down after the test, with the nodes' logs kept in its
    directory and shown when the test fails."""
    made = cluster_module.Cluster(label=request.node.name[:6].replace("_", ""))
    yield made
    failed = any(getattr(request.node, f"rep_{when}", None) is not None and
                 getattr(request.node, f"rep_{when}").failed for when in ("setup", "call"))
    if failed:
        print(f"\nnode logs (kept under {made.root}):\n{made.logs()}")
    made.teardown(keep_files=failed)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"rep_{report.when}", report)
