#!/usr/bin/env python3
"""Runs a program and records its peak resident memory.

usage: maxrss.py REPORT_FILE PROGRAM [ARG ...]

Writes the child's maximum resident set size in kilobytes to REPORT_FILE and
ends as the child did (same status, or the same signal).
"""

import os
import signal
import sys


def main():
    report, argv = sys.argv[1], sys.argv[2:]
    # The kernel keeps a process's peak across exec, so the figure includes
    # this interpreter's pages at the fork (about 10 MB): limits are meant for
    # growth with hostile input, far above that floor.
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    # Signals meant for the program (the runner's time-out kill aside) reach
    # it through the process group; the wrapper itself just waits.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
        signal.signal(sig, lambda s, f, p=pid: os.kill(p, s))
    while True:
        try:
            _, status, usage = os.wait4(pid, 0)
            break
        except InterruptedError:
            continue
    with open(report, "w") as f:
        f.write("%d\n" % usage.ru_maxrss)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
    sys.exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
