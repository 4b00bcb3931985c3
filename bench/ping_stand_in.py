"""The bench's stand-in for ping(8) (bench/ping-stand-in/ping.c, built beside the
node binary in ping-stand-in/ping): put first on the PATH that the nodes
inherit, it takes the place of iputils' ping in runs of many nodes on one
machine, where ping's start-up would be measured instead of the nodes."""

import os
import sys
from pathlib import Path


def put_first_on_path(node_binary, script):
    stand_in = Path(node_binary).parent / "ping-stand-in"
    if not (stand_in / "ping").exists():
        sys.exit(f"{script}: no {stand_in / 'ping'} (cmake --build build/release)")
    os.environ["PATH"] = f"{stand_in}:{os.environ.get('PATH', '/usr/bin:/bin')}"
