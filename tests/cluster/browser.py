"""Headless Chromium (Debian's `chromium`), driven over the DevTools protocol
on a pipe, so that the browser opens no port of its own: open a page, run
script in it, and take a screenshot. The browser runs in whatever namespace
`prefix` (e.g. `ip netns exec NS`) puts it in."""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import time


def chromium():
    return shutil.which("chromium")


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self, profile_dir, prefix=(), width=1200, height=900):
        to_browser = os.pipe()
        from_browser = os.pipe()

        def wire_pipes():
            # The browser reads commands from descriptor 3 and writes to 4.
            read_end = fcntl.fcntl(to_browser[0], fcntl.F_DUPFD, 10)
            write_end = fcntl.fcntl(from_browser[1], fcntl.F_DUPFD, 10)
            os.dup2(read_end, 3, inheritable=True)
            os.dup2(write_end, 4, inheritable=True)

        self.process = subprocess.Popen(
            [*prefix, chromium(), "--headless=new", "--no-sandbox", "--disable-gpu",
             "--remote-debugging-pipe", "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
             f"--window-size={width},{height}", "--no-first-run", "--no-default-browser-check",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--hide-scrollbars", "about:blank"],
            pass_fds=(3, 4), preexec_fn=wire_pipes, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(to_browser[0])
        os.close(from_browser[1])
        self._out, self._in = to_browser[1], from_browser[0]
        self._buffer = b""
        self._next_id = 0
        self.events = []
        self.session = None

    # ---- the protocol ----

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._in], [], [], left)[0]:
                raise BrowserError("the browser did not answer in time")
            chunk = os.read(self._in, 1 << 20)
            if not chunk:
                raise BrowserError("the browser closed its pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=30):
        """The result of one command, in the page's session unless told."""
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            command["sessionId"] = self.session
        os.write(self._out, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    # ---- what the tests use ----

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.call(domain)
        self.call("Page.navigate", {"url": url})
        self.wait_for(f"{url} loaded", f"location.href === {json.dumps(url)} && "
                      "document.readyState === 'complete'", 30)

    def evaluate(self, expression):
        """The value of `expression` in the page (promises awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, what, expression, timeout, interval=0.25, shown=None):
        """Waits until `expression` is truthy in the page; returns its value.
        On a timeout the failure shows the value of `shown`, when given."""
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(interval)
        seen = f"; the page shows {self.evaluate(shown)!r}" if shown else ""
        raise BrowserError(f"timed out waiting for {what}; last value {value!r}{seen}")

    def problems(self):
        """Script exceptions and console errors (a blocked script among them)."""
        found = []
        for event in self.events:
            if event.get("method") == "Runtime.exceptionThrown":
                found.append(event["params"]["exceptionDetails"].get("text", "exception"))
            elif event.get("method") == "Log.entryAdded":
                entry = event["params"]["entry"]
                # A peer that does not answer is shown on the page, not a fault.
                if entry.get("level") == "error" and entry.get("source") != "network":
                    found.append(entry.get("text", ""))
        return found

    def screenshot(self, path):
        """The whole page as a PNG file."""
        height = self.evaluate("document.documentElement.scrollHeight")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1200, "height": int(height), "deviceScaleFactor": 1, "mobile": False})
        time.sleep(0.3)
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        path.write_bytes(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        os.close(self._out)
        os.close(self._in)
