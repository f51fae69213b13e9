"""Runs a program on a pseudo-terminal (standard error and output both on it).

run_on_pty(argv, env, cwd, timeout, actions, stdin_data, size)
    -> (status, output bytes, timed_out, signals never sent)
SIZE is the terminal's (rows, columns), 24 x 80 unless given.

ACTIONS is a list of {"signal": "SIGHUP", "after": SECONDS} or
{"signal": ..., "when": TEXT} (sent once TEXT has appeared on the terminal,
or in the file named by "in_file" when given); they are taken in order. The status is the exit code, or -N for signal N.
"""

import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import termios
import time


def file_or_output(act, cwd, output):
    """What a "when" looks at: the terminal, or the file named by "in_file"."""
    if "in_file" not in act:
        return output
    try:
        with open(os.path.join(cwd, act["in_file"]), "rb") as f:
            return f.read()
    except OSError:
        return b""


def run_on_pty(argv, env, cwd, timeout, actions=(), stdin_data=None, size=(24, 80)):
    master, slave = pty.openpty()
    # A fixed window size, so that anything fitted to the width is reproducible.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
    stdin = subprocess.PIPE if stdin_data is not None else slave
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    if stdin_data is not None:
        proc.stdin.write(stdin_data)
        proc.stdin.close()
    output = bytearray()
    pending = list(actions)
    start = time.monotonic()
    timed_out = False
    while True:
        now = time.monotonic()
        while pending:
            act = pending[0]
            due = ("after" in act and now - start >= float(act["after"])) or (
                "when" in act and act["when"].encode() in file_or_output(act, cwd, output))
            if not due:
                break
            pending.pop(0)
            try:
                proc.send_signal(getattr(signal, act["signal"]))
            except ProcessLookupError:
                pass
        if now - start > timeout:
            timed_out = True
            proc.kill()
        try:
            ready, _, _ = select.select([master], [], [], 0.05)
        except InterruptedError:
            continue
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every holder of the slave side is gone
                data = b""
            if not data:
                break
            output += data
        elif proc.poll() is not None and not ready:
            # The child ended; collect whatever is still buffered.
            try:
                while select.select([master], [], [], 0.05)[0]:
                    data = os.read(master, 65536)
                    if not data:
                        break
                    output += data
            except OSError:
                pass
            break
    os.close(master)
    status = proc.wait()
    return status, bytes(output), timed_out, [a["signal"] for a in pending]
