#!/usr/bin/env python3
"""A scripted FTP server for what a real server will not do on demand.

    python3 ftp_scripted.py SCRIPTS.json NAME

SCRIPTS.json maps names to scripts; the N-th control connection follows
script["connections"][N] (the last one again for later connections), or the
script itself when it has no "connections". A connection script:

  "greeting": "220 ready"      null: accept and never say anything; a DATA
                               object (datagen.py) for generated text
  "replies": {COMMAND or "COMMAND ARG": REPLY, ...}
      REPLY is a text (CR LF added; put "\r\n" inside for multi-line replies),
      a list of texts (one per use, the last one repeated), null (close the
      connection instead of replying), or for RETR/LIST a transfer:
      {"mark": "150 here", "data": DATA, "drop_after": N, "final": "226 done"}
      ("final": null sends no final reply and closes the control connection;
      "endless": DATA instead of "data" sends DATA again and again until the
      client stops reading).
      An accepted REST offset cuts that many bytes off the next transfer.
  PASV with the reply "auto" opens a data listener on 127.0.0.1 and names it;
  {"auto": "127.0.0.2"} names that address instead (with the right port).
  EPSV with the reply "auto" does the same and answers «229 (|||port|)».
  PORT and EPRT are accepted with "200 ok" unless "replies" say otherwise;
  the data connection then goes to the address the client named. MLSD is a
  transfer like LIST.
Defaults for USER, PASS, SYST, PWD, TYPE, CWD, PASV, REST, QUIT are plain
successes; SIZE answers 550; unknown commands 502.

A tree of several directories, answered over any number of sessions:
  "dirs": {"/pub": {"LIST": REPLY, "RETR a.txt": REPLY, ...}, ...}
      replies for the directory the last CWD named (absolute, as the client
      sends it), looked up before "replies".
  "delay": [MIN, MAX], "seed": S   every reply waits a random time in that
      range (one generator per connection, seeded by S and its number), so
      that parallel sessions answer in an order of their own.
  "shared_uses": true              the lists of replies count their uses over
      all connections together instead of per connection.

Prints "PORT n" first; when standard input closes it prints the record
{"connections": [{"requests": [...]}], "requests": [...], "open_peak": N}
with PASS masked, N the most connections open at once.
"""

import json
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402

DEFAULTS = {
    "USER": "331 Password please.",
    "PASS": "230 Logged in.",
    "SYST": "215 UNIX Type: L8",
    "PWD": "257 \"/\" is the current directory.",
    "TYPE": "200 Type set.",
    "CWD": "250 Directory changed.",
    "PASV": "auto",
    "PORT": "200 PORT ok.",
    "EPRT": "200 EPRT ok.",
    "REST": "350 Restarting.",
    "SIZE": "550 Could not get file size.",
    "QUIT": "221 Bye.",
    "LIST": {"mark": "150 Here comes the listing.", "data": "", "final": "226 Done."},
    "RETR": "550 No such file.",
}

lock = threading.Lock()
connections = []
shared_uses = {}
opened = {"now": 0, "peak": 0}


def request(line):
    return {"line": line, "raw": "", "headers": [], "body": ""}


class Session:
    def __init__(self, sock, script, record, index=0):
        self.sock = sock
        self.script = script
        self.record = record
        self.uses = shared_uses if script.get("shared_uses") else {}
        self.cwd = None
        delay = script.get("delay")
        self.delay = delay
        self.draw = random.Random("%s-%d" % (script.get("seed", 0), index))
        self.buf = b""
        self.pasv = None
        self.port_addr = None
        self.rest = 0

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def read_line(self):
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def reply_for(self, line):
        cmd = line.split(" ", 1)[0].upper()
        tables = [self.script.get("dirs", {}).get(self.cwd, {}), self.script.get("replies", {})]
        for key, table in ((k, t) for t in tables for k in (line, cmd)):
            if key in table:
                value = table[key]
                break
        else:
            key = cmd
            value = DEFAULTS.get(cmd, "502 Command not implemented.")
        if isinstance(value, list):
            tree = "dirs" in self.script or self.script.get("shared_uses")
            use = (self.cwd, key) if tree else cmd
            with lock:
                n = self.uses.get(use, 0)
                self.uses[use] = n + 1
            value = value[min(n, len(value) - 1)]
        if cmd == "CWD" and isinstance(value, str) and value.startswith("2"):
            self.cwd = line.split(" ", 1)[1] if " " in line else None
        if self.delay:
            time.sleep(self.draw.uniform(self.delay[0], self.delay[1]))
        return cmd, value

    def open_pasv(self, value, extended=False):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        if self.pasv:
            self.pasv.close()
        self.pasv = listener
        port = listener.getsockname()[1]
        if extended:
            self.send("229 Entering Extended Passive Mode (|||%d|)" % port)
            return
        host = value["auto"] if isinstance(value, dict) else "127.0.0.1"
        self.send("227 Entering Passive Mode (%s,%d,%d)."
                  % (host.replace(".", ","), port // 256, port % 256))

    def data_connection(self):
        if self.pasv:
            conn, _ = self.pasv.accept()
            self.pasv.close()
            self.pasv = None
            return conn
        if self.port_addr:
            return socket.create_connection(self.port_addr, timeout=10)
        return None

    def transfer(self, value):
        if isinstance(value, str) or value is None:
            return self.plain(value)
        self.send(value.get("mark", "150 Opening data connection."))
        data = datagen.to_bytes(value.get("data", ""), lambda s: s, os.getcwd())
        conn = self.data_connection()
        if conn is None:
            self.send("425 No data connection.")
            return True
        # REST applies to the next transfer only, as real servers do.
        data = data[self.rest:]
        self.rest = 0
        if "drop_after" in value:
            data = data[:value["drop_after"]]
        try:
            conn.sendall(data)
            if "endless" in value:
                piece = datagen.to_bytes(value["endless"], lambda s: s, os.getcwd())
                while True:
                    conn.sendall(piece)
        except OSError:
            if "endless" not in value:
                raise
        finally:
            conn.close()
        final = value.get("final", "226 Transfer complete.")
        if final is None:
            return False
        self.send(final)
        return True

    def plain(self, value):
        if value is None:
            return False
        if isinstance(value, dict):
            # Generated text (a line of megabytes), CR LF added as for texts.
            data = datagen.to_bytes(value, lambda s: s, os.getcwd())
            try:
                self.sock.sendall(data + b"\r\n")
            except OSError:
                return False
            return True
        self.send(value)
        return True

    def run(self):
        greeting = self.script.get("greeting", "220 Scripted server ready.")
        if greeting is None:
            # A server that accepts and then says nothing at all.
            while self.read_line() is not None:
                pass
            return
        if not self.plain(greeting):
            return
        while True:
            line = self.read_line()
            if line is None:
                return
            cmd, value = self.reply_for(line)
            with lock:
                self.record["requests"].append(
                    request("PASS ***" if cmd == "PASS" else line))
            if cmd == "PASV" and (value == "auto" or isinstance(value, dict)):
                self.open_pasv(value)
                continue
            if cmd == "EPSV" and value == "auto":
                self.open_pasv(value, extended=True)
                continue
            if cmd == "EPRT" and isinstance(value, str) and value.startswith("2"):
                arg = line.split(" ", 1)[1]
                parts = arg[1:].split(arg[0])
                self.port_addr = (parts[1], int(parts[2]))
            if cmd == "PORT" and isinstance(value, str) and value.startswith("2"):
                nums = [int(x) for x in line.split(" ", 1)[1].split(",")]
                self.port_addr = ("%d.%d.%d.%d" % tuple(nums[:4]), nums[4] * 256 + nums[5])
            if cmd == "REST" and isinstance(value, str) and value.startswith("3"):
                self.rest = int(line.split(" ", 1)[1])
            if cmd in ("RETR", "LIST", "MLSD"):
                if not self.transfer(value):
                    return
            elif not self.plain(value):
                return
            if cmd == "QUIT":
                return


def serve(listener, scripts):
    index = 0
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        conns = scripts.get("connections", [scripts])
        script = conns[min(index, len(conns) - 1)]
        index += 1
        record = {"requests": []}
        with lock:
            connections.append(record)
            opened["now"] += 1
            opened["peak"] = max(opened["peak"], opened["now"])

        def run(s=sock, sc=script, rec=record, n=index):
            try:
                Session(s, sc, rec, n).run()
            except OSError:
                pass
            finally:
                s.close()
                with lock:
                    opened["now"] -= 1
        threading.Thread(target=run, daemon=True).start()


def main():
    scripts = json.load(open(sys.argv[1]))[sys.argv[2]]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    threading.Thread(target=serve, args=(listener, scripts), daemon=True).start()
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    sys.stdin.read()
    listener.close()
    with lock:
        sys.stdout.write(json.dumps({"connections": connections,
                                     "requests": [r for c in connections for r in c["requests"]],
                                     "open_peak": opened["peak"]}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
