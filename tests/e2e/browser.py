"""Headless Chromium driven over its DevTools pipe, for comparing how pages render.

    with Browser() as b:
        shot = b.render("http://127.0.0.1:8080/", MARKED)

`render` loads a page, waits for its load event and its fonts, and returns
the computed styles and boxes of the elements a CSS selector picks, the font
faces and their status, and every request with its outcome. Nothing leaves
the machine: the profile is new and empty, background networking and
component updates are off, host names other than 127.0.0.1 do not resolve
and any other address goes to a proxy that is not there.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

PROPERTIES = ["color", "background-color", "background-image", "width", "height",
              "border-top-width", "border-top-style", "font-family", "font-size",
              "font-weight", "font-style", "display", "position", "float", "margin-left",
              "padding-left", "list-style-type", "text-align", "visibility"]

SCRIPT = """
(async () => {
  await document.fonts.ready;
  // Scripts that run after the load event (a theme adding its buttons) have
  // their turn before anything is measured.
  await new Promise(r => setTimeout(r, 400));
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  const props = %s;
  const out = [];
  document.querySelectorAll(%s).forEach((e, i) => {
    if (i >= %d) return;
    const cs = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    const o = {n: i, tag: e.tagName, key: e.getAttribute('data-check'),
               box: [r.x, r.y, r.width, r.height].map(Math.round)};
    for (const p of props) o[p] = cs.getPropertyValue(p);
    if (e.tagName === 'IMG') o.natural = [e.naturalWidth, e.naturalHeight];
    out.push(o);
  });
  const fonts = [];
  document.fonts.forEach(f => fonts.push(f.family + ' ' + f.style + ' ' + f.weight + ': ' + f.status));
  return JSON.stringify({title: document.title, elements: out, fonts: fonts.sort()});
})()
"""


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    def __init__(self, width=1280, height=900):
        self.program = find_chromium()
        self.size = (width, height)
        self.next_id = 0
        self.pending = b""
        self.events = []

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="drav-chromium-")
        argv = [self.program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-extensions", "--disable-default-apps",
                "--hide-scrollbars", "--mute-audio", "--force-device-scale-factor=1",
                # Anything but loopback goes to a proxy that is not there.
                "--proxy-server=http://127.0.0.1:9",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--user-data-dir=" + self.profile,
                "--window-size=%d,%d" % self.size, "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        to_browser = os.pipe()
        from_browser = os.pipe()

        def wire():
            os.dup2(to_browser[0], 3)
            os.dup2(from_browser[1], 4)

        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.profile, "stderr"), "w"),
                                     preexec_fn=wire, pass_fds=(3, 4))
        os.close(to_browser[0])
        os.close(from_browser[1])
        self.out = to_browser[1]
        self.inp = from_browser[0]
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        for method in ("Page.enable", "Network.enable", "Runtime.enable"):
            self.call(method, session=self.session)
        return self

    def __exit__(self, *exc):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.out)
        os.close(self.inp)
        shutil.rmtree(self.profile, ignore_errors=True)

    def read_message(self, deadline):
        while b"\0" not in self.pending:
            if time.monotonic() > deadline:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self.inp, 1 << 16)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self.read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, timeout=30):
        deadline = time.monotonic() + timeout
        for i, e in enumerate(self.events):
            if e.get("method") == method:
                del self.events[: i + 1]
                return e
        while True:
            e = self.read_message(deadline)
            if e.get("method") == method:
                return e
            self.events.append(e)

    def render(self, url, selector, limit=400, shots=None):
        """Loads URL; returns {"title", "elements", "fonts", "requests"}. With
        SHOTS, a screenshot of the page goes there (for people to look at)."""
        # A blank page first, so that no late request of the page before is
        # taken for one of this page.
        self.call("Page.navigate", {"url": "about:blank"}, session=self.session)
        self.wait_event("Page.loadEventFired")
        time.sleep(0.05)
        self.drain()
        self.events = []
        seen = []
        self.call("Page.navigate", {"url": url}, session=self.session)
        self.wait_event("Page.loadEventFired")
        expression = SCRIPT % (json.dumps(PROPERTIES), json.dumps(selector), limit)
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=self.session)
        shot = json.loads(result["result"]["value"])
        # Late requests (fonts, lazy images) have finished once the fonts are
        # ready; what arrived meanwhile is in the event list.
        requests = {}
        for e in self.events + seen:
            p = e.get("params", {})
            rid = p.get("requestId")
            if e.get("method") == "Network.requestWillBeSent":
                requests.setdefault(rid, {"url": p["request"]["url"]})["type"] = p.get("type")
            elif e.get("method") == "Network.responseReceived":
                requests.setdefault(rid, {"url": p["response"]["url"]})["status"] = \
                    p["response"].get("status")
            elif e.get("method") == "Network.loadingFailed":
                requests.setdefault(rid, {"url": "?"})["failed"] = p.get("errorText")
        shot["requests"] = list(requests.values())
        if shots:
            data = self.call("Page.captureScreenshot", {"format": "png"},
                             session=self.session)["data"]
            import base64
            os.makedirs(os.path.dirname(shots), exist_ok=True)
            with open(shots, "wb") as f:
                f.write(base64.b64decode(data))
        return shot

    def drain(self):
        """Takes in the events already waiting on the pipe."""
        import select
        while select.select([self.inp], [], [], 0)[0]:
            chunk = os.read(self.inp, 1 << 16)
            if not chunk:
                break
            self.pending += chunk
        while b"\0" in self.pending:
            message, self.pending = self.pending.split(b"\0", 1)
            self.events.append(json.loads(message))
