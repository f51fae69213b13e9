#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the end-to-end cases.

    /usr/bin/python3 ftp_server.py TREE.json [NAME]
    /usr/bin/python3 ftp_server.py --root DIR      (serve DIR as it is)
    ... --ipv6                                   (listen on ::1, not 127.0.0.1)
    ... --no-mlsd                                (answer MLST and MLSD as unknown)
    ... --max-sessions N                         (a control connection beyond N open
                                                  at once is greeted with 421)
    ... --delay S                                (each connection on a thread of its
                                                  own, every command answered S
                                                  seconds late: a distant server)

TREE.json holds a file tree (a table of trees when NAME is given):
    {"pub/a.txt": DATA | {"data": DATA, "mtime": N, "mode": "644"} |
                  {"symlink": "target"} | {"dir": true}}
DATA as the harness's datagen understands it. The tree is built in a fresh
temporary directory, served on 127.0.0.1 (port chosen by the system) to the
anonymous user and to "user" with the password "secret", and removed at the
end. Prints "PORT n" first; when standard input closes it prints the record:
{"connections": [{"requests": [...]}, ...], "requests": [...], "open_peak": N,
"refused": M} where each request is {"line": "RETR a.txt", ...} (PASS
arguments masked), N the most control connections open at once (those
refused as beyond --max-sessions not counted) and M the refused ones. A
connection counts as open until the client closes it, whether or not the
server has read that close yet.
"""

import json
import logging
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer, ThreadedFTPServer  # noqa: E402

connections = []
lock = threading.Lock()
sessions = {"peak": 0, "refused": 0, "max": 0}
live = set()  # handlers of the control connections not yet seen closed


def still_open(handler):
    """Whether the client still holds HANDLER's connection. A client that
    closes one session and opens another has the close of the first waiting
    in the kernel before the second is accepted, though the server may not
    have read it yet: peeking sees it, so the count is the client's own."""
    try:
        return handler.socket.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except (OSError, AttributeError):
        return False


def open_sessions():
    return sum(1 for h in live if still_open(h))


def build_tree(tree, root):
    for rel, value in tree.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path) or root, exist_ok=True)
        if isinstance(value, dict) and "symlink" in value:
            os.symlink(value["symlink"], path)
            continue
        if isinstance(value, dict) and value.get("dir"):
            os.makedirs(path, exist_ok=True)
            continue
        mtime = mode = None
        if isinstance(value, dict) and ("data" in value or "mtime" in value or "mode" in value):
            mtime, mode = value.get("mtime"), value.get("mode")
            value = value.get("data", "")
        with open(path, "wb") as f:
            f.write(datagen.to_bytes(value, lambda s: s, os.getcwd()))
        if mode is not None:
            os.chmod(path, int(str(mode), 8))
        if mtime is not None:
            os.utime(path, (mtime, mtime))
    # Directory times last, since creating their files touched them.
    for rel, value in tree.items():
        if isinstance(value, dict) and value.get("dir") and "mtime" in value:
            os.utime(os.path.join(root, rel), (value["mtime"], value["mtime"]))


def request(line):
    return {"line": line, "raw": "", "headers": [], "body": ""}


class RecordingHandler(FTPHandler):
    delay = 0

    def handle(self):
        with lock:
            full = sessions["max"] and open_sessions() >= sessions["max"]
            if full:
                sessions["refused"] += 1
        if full:
            self.handle_max_cons()
            return
        super().handle()

    def on_connect(self):
        with lock:
            self.record = {"requests": []}
            connections.append(self.record)
            live.add(self)
            sessions["peak"] = max(sessions["peak"], open_sessions())

    def on_disconnect(self):
        with lock:
            live.discard(self)

    def pre_process_command(self, line, cmd, arg):
        shown = "PASS ***" if cmd == "PASS" else line
        with lock:
            self.record["requests"].append(request(shown))
        if self.delay:
            time.sleep(self.delay)
        return super().pre_process_command(line, cmd, arg)


def main():
    ipv6 = "--ipv6" in sys.argv
    no_mlsd = "--no-mlsd" in sys.argv
    sys.argv = [a for a in sys.argv if a not in ("--ipv6", "--no-mlsd")]
    if "--max-sessions" in sys.argv:
        at = sys.argv.index("--max-sessions")
        sessions["max"] = int(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    if "--delay" in sys.argv:
        at = sys.argv.index("--delay")
        RecordingHandler.delay = float(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    if no_mlsd:
        # A server of the old kind: no MLSD, and FEAT does not offer MLST.
        RecordingHandler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items()
                                       if k not in ("MLSD", "MLST")}
    # The server's own log would fill the pipe nobody reads.
    logging.getLogger("pyftpdlib").addHandler(logging.NullHandler())
    logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)
    logging.getLogger("pyftpdlib").propagate = False
    given_root = sys.argv[2] if sys.argv[1] == "--root" else None
    root = given_root or tempfile.mkdtemp(prefix="drav-ftpd-")
    try:
        if not given_root:
            os.chmod(root, 0o755)
            tree = json.load(open(sys.argv[1]))
            if len(sys.argv) > 2:
                tree = tree[sys.argv[2]]
            build_tree(tree, root)
        authorizer = DummyAuthorizer()
        authorizer.add_user("user", "secret", root, perm="elr")
        authorizer.add_anonymous(root)
        RecordingHandler.authorizer = authorizer
        RecordingHandler.banner = "drav test server ready."
        RecordingHandler.permit_foreign_addresses = False
        # A thread per connection lets one connection's late answers leave
        # the others alone.
        kind = ThreadedFTPServer if RecordingHandler.delay else FTPServer
        server = kind(("::1" if ipv6 else "127.0.0.1", 0), RecordingHandler)
        server.max_cons = 64
        port = server.socket.getsockname()[1]
        thread = threading.Thread(target=server.serve_forever,
                                  kwargs={"timeout": 0.05, "blocking": True}, daemon=True)
        thread.start()
        sys.stdout.write("PORT %d\n" % port)
        sys.stdout.flush()
        sys.stdin.read()
        server.close_all()
        with lock:
            all_requests = [r for c in connections for r in c["requests"]]
            sys.stdout.write(json.dumps({"connections": connections,
                                         "requests": all_requests,
                                         "open_peak": sessions["peak"],
                                         "refused": sessions["refused"]}))
        sys.stdout.flush()
    finally:
        if not given_root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
