#!/usr/bin/env python3
"""A stand-in for the binary in the harness's own tests: a minimal HTTP/1.0
client. usage: fake_client.py [--keep] [--range N] [--sleep S] [--chatter] URL...
Each URL's body goes into the file named after its last path segment."""
import os
import socket
import sys
import time

args = sys.argv[1:]
keep = "--keep" in args
chatter = "--chatter" in args
rng = None
sleep = 0.0
urls = []
i = 0
while i < len(args):
    a = args[i]
    if a == "--range":
        rng = args[i + 1]
        i += 1
    elif a == "--sleep":
        sleep = float(args[i + 1])
        i += 1
    elif not a.startswith("--"):
        urls.append(a)
    i += 1

if chatter:
    sys.stderr.write("line one\n")
    sys.stderr.flush()
    if not os.isatty(2):
        sys.stderr.write("not a terminal\n")
    elif "--size" in args:
        cols, rows = os.get_terminal_size(2)
        sys.stderr.write("%dx%d %s\n" % (rows, cols, os.environ.get("TERM")))
    sys.stderr.flush()
    time.sleep(sleep)
    sys.stderr.write("line two\n")
    sys.exit(3)

sock = None
status = 0
for url in urls:
    hostport, _, path = url[len("http://"):].partition("/")
    host, _, port = hostport.partition(":")
    if sock is None or not keep:
        sock = socket.create_connection((host, int(port)))
    head = "GET /%s HTTP/1.0\r\nHost: %s\r\n" % (path, hostport)
    if keep:
        head += "Connection: Keep-Alive\r\n"
    if rng:
        head += "Range: bytes=%s-\r\n" % rng
    sock.sendall((head + "\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    headpart, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in headpart.split(b"\r\n")[1:]:
        n, _, v = line.partition(b":")
        if n.strip().lower() == b"content-length":
            length = int(v)
    while length is None or len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    print(headpart.split(b"\r\n")[0].decode())
    name = path.rsplit("/", 1)[-1] or "index.html"
    with open(name, "wb") as f:
        f.write(body)
    if length is not None and len(body) < length:
        status = 4
sys.exit(status)
