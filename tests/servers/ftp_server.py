#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the end-to-end cases.

    /usr/bin/python3 ftp_server.py TREE.json [NAME]
    /usr/bin/python3 ftp_server.py --root DIR      (serve DIR as it is)
    ... --ipv6                                   (listen on ::1, not 127.0.0.1)
    ... --no-mlsd                                (answer MLST and MLSD as unknown)
    ... --max-sessions N                         (a control connection beyond N open
                                                  at once is greeted with 421)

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
refused as beyond --max-sessions not counted) and M the refused ones.
"""

import json
import logging
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402

connections = []
lock = threading.Lock()
sessions = {"open": 0, "peak": 0, "refused": 0, "max": 0}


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
    counted = False

    def handle(self):
        with lock:
            full = sessions["max"] and sessions["open"] >= sessions["max"]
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
            self.counted = True
            sessions["open"] += 1
            sessions["peak"] = max(sessions["peak"], sessions["open"])

    def on_disconnect(self):
        with lock:
            if self.counted:
                self.counted = False
                sessions["open"] -= 1

    def pre_process_command(self, line, cmd, arg):
        shown = "PASS ***" if cmd == "PASS" else line
        with lock:
            self.record["requests"].append(request(shown))
        return super().pre_process_command(line, cmd, arg)


def main():
    ipv6 = "--ipv6" in sys.argv
    no_mlsd = "--no-mlsd" in sys.argv
    sys.argv = [a for a in sys.argv if a not in ("--ipv6", "--no-mlsd")]
    if "--max-sessions" in sys.argv:
        at = sys.argv.index("--max-sessions")
        sessions["max"] = int(sys.argv[at + 1])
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
        server = FTPServer(("::1" if ipv6 else "127.0.0.1", 0), RecordingHandler)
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
