#!/usr/bin/env python3
"""Runs end-to-end cases (JSON data, see README.md) against the real binary.

usage: runner.py --binary PATH [--version TEXT] [--case NAME] CASE.json [CASE.json ...]

With --case only the case of that name runs (ctest runs each case on its
own that way, so that a failure names the case); a name that no file holds
is a failure, and a case skipped for want of its hosts ends with status 77.

Each case runs in a fresh temporary directory with HOME pointing at an empty
directory of its own and DRAVRC unset. Exit status 0 when every case passes.
Set DRAV_E2E_KEEP=1 to keep the directories of failed cases.
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "servers"))

import datagen  # noqa: E402
import http_server  # noqa: E402
import ptyrun  # noqa: E402

DEFAULT_TIMEOUT = 30.0
PLACEHOLDER = re.compile(
    r"\{(port(?::[A-Za-z0-9_-]+)?|version|tmp|home|cwd|binary|casedir|servers)\}")
SERVERS_DIR = os.path.join(os.path.dirname(HERE), "servers")


class CaseFailure(Exception):
    pass


class Context:
    """Values the placeholders stand for, filled in as servers start."""

    def __init__(self, binary, version, tmp, home, cwd, casedir):
        self.values = {"version": version, "tmp": tmp, "home": home, "cwd": cwd,
                       "binary": binary, "casedir": casedir, "servers": SERVERS_DIR}

    def subst(self, text):
        def repl(m):
            key = m.group(1)
            if key not in self.values:
                raise CaseFailure("placeholder {%s} has no value" % key)
            return str(self.values[key])
        return PLACEHOLDER.sub(repl, text)


def decode(data):
    return data.decode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------
# Set-up


def write_files(listing, root, ctx, base_dir):
    """Creates the case's files; returns {relative path: bytes} of regular files."""
    made = {}
    for rel, value in (listing or {}).items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path) or root, exist_ok=True)
        if isinstance(value, dict) and "symlink" in value:
            os.symlink(ctx.subst(value["symlink"]), path)
            continue
        if isinstance(value, dict) and value.get("dir"):
            os.makedirs(path, exist_ok=True)
            continue
        mtime = None
        mode = None
        if isinstance(value, dict) and ("data" in value or "mtime" in value or "mode" in value):
            mtime = value.get("mtime")
            mode = value.get("mode")
            value = value.get("data", "")
        data = datagen.to_bytes(value, ctx.subst, base_dir)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        if mode is not None:
            os.chmod(path, int(str(mode), 8))
        made[rel] = data
    return made


class ExternalServer:
    """A server program of the case's own: it must print "PORT n" first."""

    def __init__(self, config, ctx, base_dir, cwd):
        argv = [ctx.subst(a) for a in config["argv"]]
        argv = [a if not a.startswith("./") else os.path.join(base_dir, a[2:]) for a in argv]
        # Its chatter goes to a file outside the work directory: a full pipe
        # would stall a talkative server.
        fd, self.err_path = tempfile.mkstemp(prefix="server-", suffix=".err",
                                             dir=ctx.values["tmp"])
        with os.fdopen(fd, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err)
        line = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line or line.startswith(b"PORT "):
                break
        if not line.startswith(b"PORT "):
            self.proc.kill()
            with open(self.err_path, "rb") as f:
                raise CaseFailure("server %r did not report its port: %r %r"
                                  % (argv, line, f.read()[-2000:]))
        self.port = int(line.split()[1])

    def start(self):
        return self.port

    def stop(self):
        # Closing its standard input tells the server to stop and print its record.
        try:
            self.rest, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.rest, _ = self.proc.communicate()

    def record(self):
        try:
            rec = json.loads(self.rest.decode() or "{}")
        except ValueError:
            rec = {}
        rec.setdefault("connections", [])
        rec.setdefault("requests", [])
        rec.setdefault("failures", [])
        # Bytes travel through JSON as Latin-1 text.
        for conn in rec["connections"]:
            conn["received"] = conn.get("received", "").encode("latin-1")
            conn.setdefault("requests", [])
        for req in rec["requests"] + [r for c in rec["connections"] for r in c["requests"]]:
            for key in ("raw", "body"):
                if isinstance(req.get(key, b""), str):
                    req[key] = req[key].encode("latin-1")
            req.setdefault("raw", b"")
            req.setdefault("body", b"")
            req.setdefault("line", "")
            req["headers"] = [tuple(h) for h in req.get("headers", [])]
        return rec


def start_servers(configs, ctx, base_dir, cwd, servers, order):
    """Fills SERVERS and ORDER as each server starts, so that those already
    running are stopped even when a later one fails."""
    for i, config in enumerate(configs or []):
        name = config.get("name", "s%d" % i)
        if config.get("type") == "static" and "files" in config:
            # Inline site files, written outside the work directory so that
            # their mtimes are the case's own.
            site = tempfile.mkdtemp(prefix="site-", dir=ctx.values["tmp"])
            write_files(config["files"], site, ctx, base_dir)
            if config.get("root"):
                shutil.copytree(os.path.join(base_dir, config["root"]), site, dirs_exist_ok=True)
            config = dict(config, root=site)
        if config.get("type") == "command":
            server = ExternalServer(config, ctx, base_dir, cwd)
        else:
            server = http_server.make_server(config, ctx.subst, base_dir)
        port = server.start()
        servers[name] = server
        order.append(name)
        ctx.values["port:" + name] = port
        if i == 0:
            ctx.values["port"] = port


# ---------------------------------------------------------------------------
# Running the binary


def build_env(home, extra, ctx, tty):
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("DRAVRC", "TERM", "COLUMNS")}
    env["HOME"] = home
    if tty:
        env["TERM"] = "xterm"
    env["LC_ALL"] = "C"
    env.pop("LANGUAGE", None)
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = ctx.subst(str(v))
    return env


def run_binary(binary, run, ctx, cwd, home, base_dir):
    argv = [binary] + [ctx.subst(a) for a in run.get("args", [])]
    # A memory checker the binary runs under (DRAV_E2E_WRAPPER, e.g. valgrind).
    argv = shlex.split(os.environ.get("DRAV_E2E_WRAPPER", "")) + argv
    rss_report = None
    if "max_rss_mb" in run.get("expect", {}):
        rss_report = os.path.join(ctx.values["tmp"], "maxrss-%d" % len(os.listdir(ctx.values["tmp"])))
        argv = [sys.executable, os.path.join(HERE, "maxrss.py"), rss_report] + argv
    hosts = run.get("hosts")
    if hosts is not None:
        # A private /etc/hosts in a mount namespace of the run's own: the
        # machine's file is never touched.
        path = os.path.join(ctx.values["tmp"], "hosts")
        with open(path, "w") as f:
            f.write(ctx.subst(hosts))
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                path] + argv
    env = build_env(home, run.get("env"), ctx, bool(run.get("tty")))
    stdin = datagen.to_bytes(run["stdin"], ctx.subst, base_dir) if "stdin" in run else None
    timeout = float(run.get("timeout", DEFAULT_TIMEOUT))
    if run.get("tty"):
        size = tuple(run.get("tty_size", (24, 80)))
        status, out, timed_out, unsent = ptyrun.run_on_pty(
            argv, env, cwd, timeout, run.get("signals", []), stdin, size)
        # The terminal turns every newline into CR LF.
        out = out.replace(b"\r\n", b"\n")
        return {"status": status, "tty": out, "stdout": b"", "stderr": b"",
                "timed_out": timed_out, "unsent": unsent}
    proc = subprocess.Popen(argv, env=env, cwd=cwd,
                            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    timers = []
    sent = []

    def send(name, index):
        if proc.poll() is None:
            proc.send_signal(getattr(signal, name))
            sent.append(index)

    for i, act in enumerate(run.get("signals", [])):
        t = threading.Timer(float(act.get("after", 0)), send, (act["signal"], i))
        t.start()
        timers.append(t)
    timed_out = False
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        timed_out = True
    for t in timers:
        t.cancel()
        t.join()
    unsent = [act["signal"] for i, act in enumerate(run.get("signals", [])) if i not in sent]
    max_rss_kb = None
    if rss_report:
        try:
            with open(rss_report) as f:
                max_rss_kb = int(f.read())
            os.unlink(rss_report)
        except (OSError, ValueError):
            pass
    return {"status": proc.returncode, "stdout": out, "stderr": err, "tty": b"",
            "timed_out": timed_out, "unsent": unsent, "max_rss_kb": max_rss_kb}


# ---------------------------------------------------------------------------
# Checks


def check_text(label, actual, expected, ctx, problems):
    """EXPECTED: exact string, or {"contains": [..], "not_contains": [..],
    "regex": "..", "lines": [..] (exact lines, in order, others may come between)}."""
    text = decode(actual)
    if isinstance(expected, (str, list)) or (isinstance(expected, dict) and any(
            k in expected for k in ("hex", "b64", "latin1", "repeat", "concat", "file"))):
        want = decode(datagen.to_bytes(expected, ctx.subst))
        if text != want:
            problems.append("%s differs:\n--- expected\n%s\n--- actual\n%s" % (label, want, text))
        return
    for piece in as_list(expected.get("contains")):
        if ctx.subst(piece) not in text:
            problems.append("%s lacks %r:\n%s" % (label, ctx.subst(piece), text))
    for piece in as_list(expected.get("not_contains")):
        if ctx.subst(piece) in text:
            problems.append("%s holds %r:\n%s" % (label, ctx.subst(piece), text))
    for pattern in as_list(expected.get("regex")):
        if not re.search(ctx.subst(pattern), text, re.M):
            problems.append("%s does not match /%s/:\n%s" % (label, ctx.subst(pattern), text))
    if "lines" in expected:
        have = text.split("\n")
        pos = 0
        for want in expected["lines"]:
            want = ctx.subst(want)
            while pos < len(have) and have[pos] != want:
                pos += 1
            if pos == len(have):
                problems.append("%s lacks the line %r (in order):\n%s" % (label, want, text))
                break
            pos += 1
    if "empty" in expected and expected["empty"] != (text == ""):
        problems.append("%s is %s:\n%s" % (label, "not empty" if text else "empty", text))


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def tree(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            found[os.path.relpath(full, root)] = full
    return found


def check_files(expect, root, created, ctx, base_dir, problems):
    # Names may hold placeholders too («[::1]:{port}/index.html»).
    wanted = {ctx.subst(rel): want for rel, want in expect.get("files", {}).items()}
    present = tree(root)
    for rel, want in wanted.items():
        path = os.path.join(root, rel)
        if isinstance(want, dict) and want.get("absent"):
            if os.path.lexists(path):
                problems.append("file %s should not exist" % rel)
            continue
        if not os.path.lexists(path):
            problems.append("file %s is missing" % rel)
            continue
        if isinstance(want, dict) and "symlink" in want:
            if not os.path.islink(path) or os.readlink(path) != ctx.subst(want["symlink"]):
                problems.append("%s is not a link to %s" % (rel, want["symlink"]))
            continue
        if isinstance(want, dict) and want.get("dir"):
            if not os.path.isdir(path):
                problems.append("%s is not a directory" % rel)
            continue
        if os.path.isdir(path):
            problems.append("%s is a directory" % rel)
            continue
        with open(path, "rb") as f:
            data = f.read()
        check_file_bytes(rel, path, data, want, ctx, base_dir, problems)
    # Set-up files the case does not mention must be left alone.
    for rel, data in created.items():
        if rel in wanted:
            continue
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            problems.append("set-up file %s was removed" % rel)
            continue
        with open(path, "rb") as f:
            if f.read() != data:
                problems.append("set-up file %s was changed" % rel)
    if expect.get("only_files", True):
        known = set(wanted) | set(created)
        extra = sorted(p for p in present if p not in known)
        if extra:
            problems.append("unexpected files left: %s" % ", ".join(extra))


def check_same_trees(expect, root, problems):
    """"same_trees": [[A, B], ...]: the directories A and B (relative to the
    work directory) hold the same names with the same bytes (links the same
    targets), and something. A third member {"times": true, "modes": true}
    also compares modification times (to the second) and permissions."""
    for pair in expect.get("same_trees", []):
        a, b = (os.path.join(root, d) for d in pair[:2])
        also = pair[2] if len(pair) > 2 else {}
        ta, tb = tree(a), tree(b)
        if not ta:
            problems.append("tree %s is empty" % pair[0])
        only = sorted(set(ta) ^ set(tb))
        if only:
            problems.append("trees %s and %s differ in names: %s"
                            % (pair[0], pair[1], ", ".join(only[:20])))
        for rel in sorted(set(ta) & set(tb)):
            pa, pb = ta[rel], tb[rel]
            if os.path.islink(pa) or os.path.islink(pb):
                if not (os.path.islink(pa) and os.path.islink(pb)
                        and os.readlink(pa) == os.readlink(pb)):
                    problems.append("link %s differs between %s and %s" % (rel, pair[0], pair[1]))
                continue
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                if fa.read() != fb.read():
                    problems.append("file %s differs between %s and %s" % (rel, pair[0], pair[1]))
            sa, sb = os.stat(pa), os.stat(pb)
            if also.get("times") and int(sa.st_mtime) != int(sb.st_mtime):
                problems.append("file %s has another time in %s than in %s"
                                % (rel, pair[1], pair[0]))
            if also.get("modes") and (sa.st_mode & 0o7777) != (sb.st_mode & 0o7777):
                problems.append("file %s has other permissions in %s than in %s"
                                % (rel, pair[1], pair[0]))


def check_file_bytes(rel, path, data, want, ctx, base_dir, problems):
    if not isinstance(want, dict) or not any(
            k in want for k in ("sha256", "md5", "size", "contains", "not_contains", "regex",
                                "mtime", "data", "any")):
        expected = datagen.to_bytes(want, ctx.subst, base_dir)
        if data != expected:
            problems.append("file %s differs:\n--- expected (%d bytes)\n%s\n--- actual (%d bytes)\n%s"
                            % (rel, len(expected), decode(expected[:2000]), len(data),
                               decode(data[:2000])))
        return
    if "data" in want:
        check_file_bytes(rel, path, data, want["data"], ctx, base_dir, problems)
    if "sha256" in want and hashlib.sha256(data).hexdigest() != want["sha256"]:
        problems.append("file %s: sha256 %s" % (rel, hashlib.sha256(data).hexdigest()))
    if "md5" in want and hashlib.md5(data).hexdigest() != want["md5"]:
        problems.append("file %s: md5 %s" % (rel, hashlib.md5(data).hexdigest()))
    if "size" in want and len(data) != int(want["size"]):
        problems.append("file %s: %d bytes, wanted %d" % (rel, len(data), want["size"]))
    if any(k in want for k in ("contains", "not_contains", "regex")):
        sub = {k: want[k] for k in ("contains", "not_contains", "regex") if k in want}
        check_text("file " + rel, data, sub, ctx, problems)
    if "mtime" in want and int(os.stat(path).st_mtime) != int(want["mtime"]):
        problems.append("file %s: mtime %d, wanted %d"
                        % (rel, int(os.stat(path).st_mtime), int(want["mtime"])))


def check_requests(expect, records, order, ctx, base_dir, problems):
    for name in order:
        for failure in records[name]["failures"]:
            problems.append("server %s: %s" % (name, failure))
    counts = expect.get("connections")
    if counts is not None:
        if not isinstance(counts, dict):
            counts = {order[0]: counts}
        for name, n in counts.items():
            got = len(records[name]["connections"])
            if got != n:
                problems.append("server %s: %d connections, wanted %d" % (name, got, n))
    # "open_at_once": {"server": {"at_most": N, "at_least": M}} (or one such
    # object for the first server): the most connections open together.
    bounds = expect.get("open_at_once")
    if bounds is not None:
        if "at_most" in bounds or "at_least" in bounds:
            bounds = {order[0]: bounds}
        for name, b in bounds.items():
            got = records[name].get("open_peak")
            if got is None:
                problems.append("server %s does not count open connections" % name)
                continue
            if got > b.get("at_most", got) or got < b.get("at_least", got):
                problems.append("server %s: %d connections open at once, wanted %r"
                                % (name, got, b))
    for i, want in enumerate(expect.get("requests", [])):
        name = want.get("server", order[0] if order else None)
        rec = records[name]
        if "conn" in want:
            conns = rec["connections"]
            if want["conn"] >= len(conns):
                problems.append("server %s: no connection %d" % (name, want["conn"]))
                continue
            if "received" in want:
                expected = datagen.to_bytes(want["received"], ctx.subst, base_dir)
                got = conns[want["conn"]]["received"]
                if got != expected:
                    problems.append("server %s connection %d received:\n%r\nwanted:\n%r"
                                    % (name, want["conn"], got, expected))
            reqs = conns[want["conn"]]["requests"]
        elif want.get("order") == "arrival":
            # Counted in the order the requests arrived over all connections.
            reqs = sorted(rec["requests"], key=lambda r: r.get("arrival", 0))
        else:
            reqs = rec["requests"]
        if "received" in want and "index" not in want:
            continue
        index = want.get("index", i)
        if index >= len(reqs):
            problems.append("server %s: no request %d (got %d)" % (name, index, len(reqs)))
            continue
        req = reqs[index]
        label = "server %s request %d (%s)" % (name, index, req["line"])
        if "exact" in want:
            expected = datagen.to_bytes(want["exact"], ctx.subst, base_dir)
            if req["raw"] + req["body"] != expected:
                problems.append("%s:\n%r\nwanted:\n%r" % (label, req["raw"] + req["body"], expected))
        if "line" in want and not re.fullmatch(ctx.subst(want["line"]), req["line"]):
            problems.append("%s: line does not match %r" % (label, want["line"]))
        names = [n.lower() for n, _ in req["headers"]]
        for hname, pattern in want.get("headers", {}).items():
            values = [v for n, v in req["headers"] if n.lower() == hname.lower()]
            if not values or not re.fullmatch(ctx.subst(pattern), values[0]):
                problems.append("%s: header %s is %r, wanted /%s/" % (label, hname, values,
                                                                    ctx.subst(pattern)))
        for hname in want.get("absent", []):
            if hname.lower() in names:
                problems.append("%s: header %s should be absent" % (label, hname))
        if "body" in want:
            expected = datagen.to_bytes(want["body"], ctx.subst, base_dir)
            if req["body"] != expected:
                problems.append("%s: body %r, wanted %r" % (label, req["body"], expected))
    if "request_count" in expect:
        counts = expect["request_count"]
        if not isinstance(counts, dict):
            counts = {order[0]: counts}
        for name, n in counts.items():
            got = len(records[name]["requests"])
            if got != n:
                problems.append("server %s: %d requests, wanted %d" % (name, got, n))


def wait_for(until, cwd, ctx):
    """Waits (bounded) until a file exists and holds a text: for work that a
    detached child finishes after the binary has returned."""
    path = os.path.join(cwd, ctx.subst(until["file"]))
    want = ctx.subst(until.get("contains", "")).encode("utf-8", "surrogateescape")
    deadline = time.monotonic() + float(until.get("timeout", 10))
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if want in f.read():
                    return
        except OSError:
            pass
        time.sleep(0.05)


def check_run(result, expect, ctx, problems, label):
    if result["timed_out"]:
        problems.append("%s: timed out" % label)
    # A signal that never went out would make a case pass without testing anything.
    for name in result.get("unsent", []):
        problems.append("%s: %s was never sent (the run ended first)" % (label, name))
    if "status" in expect and result["status"] != expect["status"]:
        problems.append("%s: exit status %s, wanted %s" % (label, result["status"],
                                                           expect["status"]))
    for stream in ("stdout", "stderr", "tty"):
        if stream in expect:
            check_text("%s: %s" % (label, stream), result[stream], expect[stream], ctx, problems)
    if "max_rss_mb" in expect:
        limit = float(expect["max_rss_mb"])
        if sanitized(ctx.values["binary"]) or os.environ.get("DRAV_E2E_WRAPPER"):
            limit = limit * SANITIZER_RSS_FACTOR + SANITIZER_RSS_EXTRA_MB
        rss = result.get("max_rss_kb")
        if rss is None:
            problems.append("%s: peak memory was not measured" % label)
        elif rss > limit * 1024:
            problems.append("%s: peak memory %.1f MB, limit %.0f MB"
                            % (label, rss / 1024.0, limit))


# A sanitized build keeps shadow memory and a quarantine of freed blocks, and
# a memory checker its own bookkeeping, so their peak is several times the
# plain build's.
SANITIZER_RSS_FACTOR = 3
SANITIZER_RSS_EXTRA_MB = 300
_sanitized = {}


def sanitized(binary):
    if binary not in _sanitized:
        with open(binary, "rb") as f:
            _sanitized[binary] = b"__asan_init" in f.read()
    return _sanitized[binary]


def check_confined(top, problems):
    """Nothing but the runner's own entries may appear beside work/ and home/:
    a server-chosen name must never climb out of the download directory."""
    for name in sorted(os.listdir(top)):
        if name in ("work", "home") or name.startswith(("site-", "server-", "maxrss-")):
            continue
        problems.append("file written outside the work directory: %s" % name)


# ---------------------------------------------------------------------------
# One case


def hosts_unavailable(case):
    """Why a case that maps names through a private hosts file cannot run
    here, or None."""
    runs = case.get("runs") or [case]
    if not any("hosts" in r for r in runs):
        return None
    if os.geteuid() != 0:
        return "a private hosts file needs root"
    if not shutil.which("unshare"):
        return "a private hosts file needs unshare"
    return None


def run_case(case, binary, version, base_dir):
    top = tempfile.mkdtemp(prefix="drav-e2e-")
    cwd = os.path.join(top, "work")
    home = os.path.join(top, "home")
    os.makedirs(cwd)
    os.makedirs(home)
    ctx = Context(binary, version, top, home, cwd, base_dir)
    problems = []
    servers = {}
    order = []
    try:
        start_servers(case.get("servers"), ctx, base_dir, cwd, servers, order)
        created = write_files(case.get("files"), cwd, ctx, base_dir)
        write_files(case.get("home_files"), home, ctx, base_dir)
        if case.get("runs") is None:
            result = run_binary(binary, case, ctx, cwd, home, base_dir)
            if "wait" in case:
                wait_for(case["wait"], cwd, ctx)
            expect = case.get("expect", {})
            check_run(result, expect, ctx, problems, "run")
            check_files(expect, cwd, created, ctx, base_dir, problems)
            check_same_trees(expect, cwd, problems)
        else:
            for i, run in enumerate(case["runs"]):
                result = run_binary(binary, run, ctx, cwd, home, base_dir)
                if "wait" in run:
                    wait_for(run["wait"], cwd, ctx)
                expect = run.get("expect", {})
                check_run(result, expect, ctx, problems, "run %d" % (i + 1))
                if "files" in expect:
                    check_files(expect, cwd, created, ctx, base_dir, problems)
            if "files" in case.get("expect", {}):
                check_files(case["expect"], cwd, created, ctx, base_dir, problems)
            check_same_trees(case.get("expect", {}), cwd, problems)
        if case.get("confined"):
            check_confined(top, problems)
    except CaseFailure as e:
        problems.append(str(e))
    finally:
        for server in servers.values():
            server.stop()
    if order:
        records = {name: servers[name].record() for name in order}
        check_requests(case.get("expect", {}), records, order, ctx, base_dir, problems)
    if problems and os.environ.get("DRAV_E2E_KEEP"):
        problems.append("kept in %s" % top)
    else:
        shutil.rmtree(top, ignore_errors=True)
    return problems


def load_cases(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    stem = os.path.splitext(os.path.basename(path))[0]
    if isinstance(data, list):
        return [(c.get("name", "%s[%d]" % (stem, i)), c) for i, c in enumerate(data)]
    return [(data.get("name", stem), data)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--version", default="")
    parser.add_argument("--case", dest="only", default=None)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    failed = 0
    total = 0
    skipped = 0
    for path in args.cases:
        base_dir = os.path.dirname(os.path.abspath(path))
        for name, case in load_cases(path):
            if args.only is not None and name != args.only:
                continue
            total += 1
            why = hosts_unavailable(case)
            if why:
                print("skip %s (%s)" % (name, why))
                skipped += 1
                continue
            problems = run_case(case, binary, args.version, base_dir)
            if problems:
                failed += 1
                print("FAIL %s" % name)
                for p in problems:
                    print("  " + p.replace("\n", "\n    "))
            else:
                print("ok   %s" % name)
    if args.only is not None and total == 0:
        print("no case named %s" % args.only)
        return 1
    print("%d of %d cases passed" % (total - failed, total))
    if failed:
        return 1
    return 77 if args.only is not None and skipped == total else 0


if __name__ == "__main__":
    sys.exit(main())
