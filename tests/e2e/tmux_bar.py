#!/usr/bin/env python3
"""The progress bar in a real terminal.

The binary runs inside a private tmux server (its own socket, killed at the
end) against a slow loopback download; the screen is read with capture-pane.
Checked: the bar's shape and field positions for the window width, that it
redraws in place on one line, that a window resize moves the bar's end, the
final line with 100 % and the total, and the moving marker without percentage
when no length was announced (with the default gauge).

Usage: tmux_bar.py --binary PATH. Exit 0 on success, 1 on failure, 77 when
tmux is missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import http_server  # noqa: E402

SKIP = 77
PIECE = 8192
PIECES = 80          # with a 0.05 s gap: about four seconds of transfer
TOTAL = PIECE * PIECES
BAR_LINE = re.compile(r"^(?:[ \d]\d% |100%|    )\[")


class Tmux:
    def __init__(self, work):
        self.socket = "drav-bar-%d" % os.getpid()
        self.work = work

    def run(self, *args, check=True):
        r = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                           capture_output=True, text=True, timeout=10)
        if check and r.returncode != 0:
            raise RuntimeError("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def start(self, command, cols, rows=12):
        self.run("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows),
                 "-c", self.work, command)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "t").splitlines()

    def resize(self, cols):
        self.run("resize-window", "-t", "t", "-x", str(cols))

    def stop(self):
        self.run("kill-server", check=False)


def serve(announce):
    head = "HTTP/1.0 200 OK\r\n"
    if announce:
        head += "Content-Length: %d\r\n" % TOTAL
    head += "\r\n"
    config = {"connections": [[
        {"expect": "request"},
        {"send": {"latin1": head}},
        {"send": {"pattern": TOTAL}, "pieces": PIECE, "gap": 0.05},
        {"close": True},
    ]]}
    server = http_server.make_server(config)
    return server, server.start()


def run_download(binary, announce, cols, resize_to=None, progress="--progress=bar"):
    """Runs one download; returns (screens seen while running, final screen,
    exit line, problems)."""
    problems = []
    server, port = serve(announce)
    work = tempfile.mkdtemp(prefix="drav-bar-")
    tmux = Tmux(work)
    url = "http://127.0.0.1:%d/file" % port
    command = ("env -u DRAVRC HOME=%s LC_ALL=C TERM=xterm %s %s %s; "
               "echo EXIT=$?; sleep 60") % (work, binary, progress, url)
    snapshots = []
    final = []
    try:
        tmux.start(command, cols)
        started = time.monotonic()
        resized = False
        while time.monotonic() - started < 30:
            lines = tmux.screen()
            if any(l.startswith("EXIT=") for l in lines):
                final = lines
                break
            bars = [l for l in lines if BAR_LINE.match(l)]
            if bars:
                snapshots.append((time.monotonic() - started, resized, lines, bars))
            if resize_to and not resized and time.monotonic() - started > 1.5:
                tmux.resize(resize_to)
                resized = True
            time.sleep(0.1)
        else:
            problems.append("the download did not end within 30 seconds")
    finally:
        tmux.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return snapshots, final, problems


def bar_end_column(cols):
    # 4 for the percentage, then "[" and a bar of (cols - 1) - 39 cells.
    return 4 + 1 + (cols - 1 - 39)


def check_known_length(binary):
    cols, narrow = 100, 70
    snapshots, final, problems = run_download(binary, True, cols, resize_to=narrow)
    if not snapshots:
        return problems + ["no bar was ever on the screen"]
    # Before the resize exactly one bar line; narrowing the window may leave
    # the reflowed remains of the old line above the live one.
    for _, resized, lines, bars in snapshots:
        if len(bars) > (2 if resized else 1):
            problems.append("the bar is on %d lines, not redrawn in place:\n%s"
                            % (len(bars), "\n".join(lines)))
            break
    wide = [b[-1] for t, r, _, b in snapshots if not r]
    after = [b[-1] for t, r, _, b in snapshots if r]
    for bar in wide[1:]:
        m = re.match(r"^[ \d]\d% \[[=>]*\s*\] [\d,]+\s+(--\.-K/s|[ \d.]{4}[BKMG]/s)", bar)
        if not m or bar.index("]") != bar_end_column(cols):
            problems.append("bad bar at %d columns: %r" % (cols, bar))
            break
    if not after:
        problems.append("no bar was drawn after the resize")
    elif after[-1].find("]") != bar_end_column(narrow):
        problems.append("after the resize to %d columns the bar ends at %d: %r"
                        % (narrow, after[-1].find("]"), after[-1]))
    if not any(" eta " in b for b in after + wide):
        problems.append("no estimate shown during a four-second download")
    done = [l for l in final if l.startswith("100%[")]
    if not done:
        problems.append("no final 100%% line:\n%s" % "\n".join(final))
    else:
        line = done[-1]
        if "{:,}".format(TOTAL) not in line or " in " not in line:
            problems.append("final line lacks the total or the time: %r" % line)
        if line.find("]") != bar_end_column(narrow) or ">]" not in line:
            problems.append("final bar not full at %d columns: %r" % (narrow, line))
    if "EXIT=0" not in final:
        problems.append("exit status not 0:\n%s" % "\n".join(final))
    return problems


def check_unknown_length(binary):
    cols = 80
    # No --progress at all: on a terminal the default gauge is the bar.
    snapshots, final, problems = run_download(binary, False, cols, progress="")
    bars = [b[0] for _, _, _, b in snapshots]
    if not bars:
        return problems + ["no bar was ever on the screen"]
    for bar in bars:
        if not bar.startswith("    [") or "%" in bar or "eta" in bar or "<=>" not in bar:
            problems.append("bad bar without a length: %r" % bar)
            break
    if len({b.find("<=>") for b in bars}) < 2:
        problems.append("the marker did not move: %r" % bars)
    if "EXIT=0" not in final:
        problems.append("exit status not 0:\n%s" % "\n".join(final))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    if not shutil.which("tmux"):
        print("tmux is not installed")
        return SKIP
    binary = os.path.abspath(args.binary)
    failed = 0
    for name, check in (("known-length", check_known_length),
                        ("unknown-length", check_unknown_length)):
        problems = check(binary)
        print("%s: %s" % (name, "ok" if not problems else "FAILED"))
        for p in problems:
            print("  " + p.replace("\n", "\n  "))
        failed += bool(problems)
    print("%d passed, %d failed" % (2 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
