#!/usr/bin/env python3
"""The display of several jobs at once in a real terminal.

`drav -j 4 -i list` of eight slow loopback downloads runs inside a private
tmux server (its own socket, killed at the end) in an 80-column window that
narrows mid-run to 24 columns, fewer than the status line needs; the screen
is read with capture-pane. Checked while it runs: one status line with the
active downloads and the totals, always the last line written, never wider
than the window, never left behind in pieces above it (before and after the
resize), and four downloads active at once at some point. Checked at the end: no status line
left, the closing summary with the eight files and exit status 0, and each
download's lines written together, with no other download's between them.

Usage: tmux_jobs.py --binary PATH. Exit 0 on success, 1 on failure, 77 when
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
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import http_server  # noqa: E402
from tmux_bar import Tmux  # noqa: E402

SKIP = 77
FILES = 8
JOBS = 4
PIECE = 4096
PIECES = 40          # with a 0.05 s gap: two seconds a file, two rounds of four
TOTAL = PIECE * PIECES
COLS, NARROW = 80, 24
STATUS = re.compile(r"^(\d+) active, (\d+) done, ")


def serve():
    head = "HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % TOTAL
    steps = [{"expect": "request"},
             {"send": {"latin1": head}},
             {"send": {"pattern": TOTAL}, "pieces": PIECE, "gap": 0.05},
             {"close": True}]
    server = http_server.make_server({"connections": [steps] * FILES})
    return server, server.start()


def status_rows(lines):
    """Rows holding the status line or a piece of one."""
    return [i for i, l in enumerate(lines)
            if STATUS.match(l) or re.search(r"\d+ active,|active, \d+ done", l)]


def check_screen(lines, cols, when):
    problems = []
    filled = [i for i, l in enumerate(lines) if l.strip()]
    rows = status_rows(lines)
    for l in lines:
        if len(l.rstrip()) > cols:
            problems.append("%s: a line wider than %d columns: %r" % (when, cols, l))
    if len(rows) > 1:
        problems.append("%s: the status line is on %d rows:\n%s"
                        % (when, len(rows), "\n".join(lines)))
    elif rows and rows[0] != filled[-1]:
        problems.append("%s: the status line is not the last one:\n%s"
                        % (when, "\n".join(lines)))
    return problems


def run(binary):
    problems = []
    server, port = serve()
    work = tempfile.mkdtemp(prefix="drav-jobs-")
    with open(os.path.join(work, "list"), "w") as f:
        for i in range(FILES):
            f.write("http://127.0.0.1:%d/f%d\n" % (port, i))
    tmux = Tmux(work)
    command = ("env -u DRAVRC HOME=%s LC_ALL=C TERM=xterm %s -j %d -i list; "
               "echo EXIT=$?; sleep 60") % (work, binary, JOBS)
    seen_status = False
    most_active = 0
    final = []
    history = []
    try:
        tmux.start(command, COLS, rows=24)
        started = time.monotonic()
        resized = False
        while time.monotonic() - started < 40:
            lines = tmux.screen()
            if any(l.startswith("EXIT=") for l in lines):
                final = lines
                history = tmux.run("capture-pane", "-p", "-J", "-S", "-", "-t", "t").splitlines()
                break
            width = NARROW if resized else COLS
            problems += check_screen(lines, width, "after the resize" if resized else "running")
            for i in status_rows(lines):
                m = STATUS.match(lines[i])
                if m:
                    seen_status = True
                    most_active = max(most_active, int(m.group(1)))
            if not resized and time.monotonic() - started > 1.5:
                tmux.resize(NARROW)
                resized = True
                time.sleep(0.3)  # a redraw of the status line comes within this
            time.sleep(0.1)
        else:
            problems.append("the run did not end within 40 seconds")
    finally:
        tmux.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        return problems[:3]
    if not seen_status:
        problems.append("no status line was ever on the screen")
    if most_active != JOBS:
        problems.append("at most %d downloads active at once, wanted %d" % (most_active, JOBS))
    if status_rows(final):
        problems.append("a status line is left at the end:\n%s" % "\n".join(final))
    if "EXIT=0" not in final:
        problems.append("exit status not 0:\n%s" % "\n".join(final))
    if not any(re.search(r"Downloaded: %d files" % FILES, l) for l in history):
        problems.append("no closing summary of %d files:\n%s" % (FILES, "\n".join(history)))
    # Each download's lines form one block: from its first line, which names
    # its URL, to the line that reports it saved, no other file is named.
    owner = None
    for l in history:
        named = re.findall(r"/f(\d)\b|\bf(\d)'", l)
        names = {a or b for a, b in named}
        if re.match(r"^--\S+ \S+--  http://", l):
            if owner is not None:
                problems.append("f%s's lines broken off by another download: %r" % (owner, l))
                break
            owner = names.pop() if names else None
            continue
        if owner is not None and names - {owner}:
            problems.append("a line of another download among f%s's: %r" % (owner, l))
            break
        if owner is not None and " saved [" in l:
            owner = None
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    if not shutil.which("tmux"):
        print("tmux is not installed")
        return SKIP
    problems = run(os.path.abspath(args.binary))
    print("jobs-display: %s" % ("ok" if not problems else "FAILED"))
    for p in problems:
        print("  " + p.replace("\n", "\n  "))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
