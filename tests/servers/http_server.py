"""Loopback HTTP servers for the end-to-end tests (standard library only).

Two kinds, both bound to 127.0.0.1 on port 0 and run in threads:

ScriptedServer: the N-th TCP connection accepted runs the N-th list of steps
(connections beyond the script are accepted, counted and closed). Steps:
  {"expect": "request"}           read one request head (and a body announced by
                                  Content-Length); optional "line": regex and
                                  "headers": {name: regex} are checked and a
                                  mismatch is reported as a failure
  {"send": DATA}                  send bytes (see datagen.py for DATA)
  {"send": DATA, "pieces": N}     send in pieces of N bytes, "gap": S seconds between
  {"send": DATA, "times": N}      send DATA N times over (big bodies, never built whole)
  {"pause": S}                    sleep S seconds
  {"close": true}                 close normally (FIN)
  {"reset": true}                 close with RST (SO_LINGER 0)
  {"shutdown_write": true}        half-close: the client sees end of input
  {"drain": S}                    read and record whatever comes for S seconds
A connection whose steps run out is closed after its remaining input is read
for a short moment. Every byte received is recorded per connection.

StaticServer: serves a directory (and fixed "routes") for any number of
connections; GET and HEAD, Range (one "bytes=A-B" / "A-" / "-N" range),
If-Modified-Since, Last-Modified from the file's mtime, keep-alive when the
request asks for it. Routes map a path (with query) to a raw response DATA
or {"status": N, "reason": "...", "headers": {...}, "body": DATA, "pause": S}
("pause": S seconds of silence before the answer: a stalled URL).
"delay": S waits S seconds before each answer (a distant server); "delay":
[MIN, MAX] a random time in that range (seeded by "seed"), so that answers on
parallel connections come back in an order of their own. A route's "pause"
without a "status" closes the connection unanswered afterwards. "cut":
{"/path": N} drops the connection after N bytes of the body of every answer
for that path to a request without a Range (the head announces the whole
length): a connection lost mid-body on each first try, while the retry that
resumes gets the rest. "site": {...} generates a site (see generated_site).

Every server records the most connections it held open at once
("open_peak") and each request's place in the order of arrival over all
connections ("arrival").

Run as a program (`http_server.py CONFIG.json`) it prints "PORT n" and serves
until stdin closes; the runner normally imports it instead.
"""

import email.utils
import gzip
import json
import os
import random
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402

READ_TIMEOUT = 15.0
MAX_HEAD = 1 << 20


class Connection:
    def __init__(self, sock, index, arrivals=None):
        self.sock = sock
        self.index = index
        self.arrivals = arrivals  # itertools-like counter shared by the server
        self.received = bytearray()
        self.requests = []   # parsed heads: {"line", "headers", "raw", "body"}
        self.pending = b""   # bytes read past the last request

    def read_more(self, timeout=READ_TIMEOUT):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, OSError):
            return None
        if data:
            self.received += data
        return data

    def read_request(self):
        """Returns the parsed request, or None when the peer closed first."""
        buf = self.pending
        while True:
            m = re.search(rb"\r?\n\r?\n", buf)
            if m:
                break
            if len(buf) > MAX_HEAD:
                return None
            data = self.read_more()
            if not data:
                self.pending = b""
                if buf:
                    self.requests.append(parse_head(buf, b""))
                return None
            buf += data
        head, rest = buf[: m.end()], buf[m.end():]
        req = parse_head(head, b"")
        length = header_value(req, "content-length")
        if length is not None and length.isdigit():
            need = int(length)
            while len(rest) < need:
                data = self.read_more()
                if not data:
                    break
                rest += data
            req["body"] = rest[:need]
            rest = rest[need:]
        self.pending = rest
        if self.arrivals is not None:
            req["arrival"] = self.arrivals()
        self.requests.append(req)
        return req

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            data = self.read_more(left)
            if not data:
                return

    def send(self, data, pieces=0, gap=0.0):
        try:
            if pieces and pieces > 0:
                for i in range(0, len(data), pieces):
                    self.sock.sendall(data[i:i + pieces])
                    if gap:
                        time.sleep(gap)
            else:
                self.sock.sendall(data)
            return True
        except OSError:
            return False

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def record(self):
        return {
            "received": bytes(self.received),
            "requests": self.requests,
        }


def parse_head(raw, body):
    text = raw.decode("latin-1")
    lines = re.split(r"\r?\n", text)
    line = lines[0] if lines else ""
    headers = []
    for l in lines[1:]:
        if not l:
            continue
        name, _, value = l.partition(":")
        headers.append((name.strip(), value.strip()))
    return {"line": line, "headers": headers, "raw": raw, "body": body}


def header_value(req, name):
    for n, v in req["headers"]:
        if n.lower() == name.lower():
            return v
    return None


class ServerBase:
    def __init__(self, config, subst=lambda s: s, base_dir="."):
        self.config = config
        self.subst = subst
        self.base_dir = base_dir
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.failures = []
        self.stopping = threading.Event()
        self.threads = []
        self.lock = threading.Lock()
        self.open_now = 0
        self.max_open = 0
        self.arrived = 0

    def next_arrival(self):
        with self.lock:
            self.arrived += 1
            return self.arrived - 1

    def data(self, value):
        return datagen.to_bytes(value, self.subst, self.base_dir)

    def start(self):
        t = threading.Thread(target=self.accept_loop, daemon=True)
        t.start()
        self.accept_thread = t
        return self.port

    def accept_loop(self):
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                conn = Connection(sock, len(self.connections), self.next_arrival)
                self.connections.append(conn)
                self.open_now += 1
                self.max_open = max(self.max_open, self.open_now)
            t = threading.Thread(target=self.serve_guarded, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def serve_guarded(self, conn):
        try:
            self.serve(conn)
        except Exception as e:  # a broken script must show, not hang the case
            self.failures.append("connection %d: server error %r" % (conn.index, e))
            conn.close()
        finally:
            # Counted closed once the server is done with it: the client
            # closing first frees the slot only when the server notices.
            with self.lock:
                self.open_now -= 1

    def stop(self):
        self.stopping.set()
        self.accept_thread.join(5)
        self.listener.close()
        for t in self.threads:
            t.join(READ_TIMEOUT + 5)

    def record(self):
        conns = [c.record() for c in self.connections]
        return {
            "port": self.port,
            "connections": conns,
            "requests": [r for c in conns for r in c["requests"]],
            "failures": list(self.failures),
            "open_peak": self.max_open,
        }


class ScriptedServer(ServerBase):
    def serve(self, conn):
        script = self.config.get("connections", [])
        steps = script[conn.index] if conn.index < len(script) else []
        for step in steps:
            if "expect" in step:
                req = conn.read_request()
                if req is None:
                    return conn.close()
                self.check_request(conn, req, step)
            elif "send" in step:
                data = self.data(step["send"])
                for _ in range(int(step.get("times", 1))):
                    if not conn.send(data, step.get("pieces", 0), step.get("gap", 0.0)):
                        return conn.close()
            elif "pause" in step:
                time.sleep(float(step["pause"]))
            elif "drain" in step:
                conn.drain(float(step["drain"]))
            elif step.get("close"):
                return conn.close()
            elif step.get("reset"):
                return conn.reset()
            elif step.get("shutdown_write"):
                try:
                    conn.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            else:
                self.failures.append("unknown step %r" % (step,))
        conn.drain(0.2)
        conn.close()

    def check_request(self, conn, req, step):
        where = "connection %d request %r" % (conn.index, req["line"])
        if "line" in step and not re.fullmatch(self.subst(step["line"]), req["line"]):
            self.failures.append("%s: line does not match %r" % (where, step["line"]))
        for name, pattern in step.get("headers", {}).items():
            value = header_value(req, name)
            if value is None or not re.fullmatch(self.subst(pattern), value):
                self.failures.append("%s: header %s is %r, wanted %r"
                                     % (where, name, value, pattern))


class StaticServer(ServerBase):
    def __init__(self, config, subst=lambda s: s, base_dir="."):
        super().__init__(config, subst, base_dir)
        self.root = config.get("root")
        if self.root and not os.path.isabs(self.root):
            self.root = os.path.join(base_dir, self.root)
        self.routes = dict(config.get("routes", {}))
        self.files = {}
        if "site" in config:
            self.files = generated_site(config["site"])
        self.delay = config.get("delay")
        self.random = random.Random(config.get("seed", 1))
        self.cut = dict(config.get("cut", {}))

    def serve(self, conn):
        while not self.stopping.is_set():
            req = conn.read_request()
            if req is None:
                break
            keep = self.respond(conn, req)
            if not keep:
                break
        conn.close()

    def respond(self, conn, req):
        parts = req["line"].split(" ")
        if len(parts) != 3:
            conn.send(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return False
        method, target, version = parts
        connection = (header_value(req, "connection") or "").lower()
        # HTTP/1.1 keeps the connection unless told otherwise; 1.0 only on request.
        keep = connection == "keep-alive" or (version == "HTTP/1.1" and connection != "close")
        conn.accept_encoding = header_value(req, "accept-encoding") or ""
        if self.delay:
            if isinstance(self.delay, list):
                with self.lock:
                    pause = self.random.uniform(float(self.delay[0]), float(self.delay[1]))
            else:
                pause = float(self.delay)
            time.sleep(pause)
        route = self.routes.get(target)
        if route is not None:
            return self.send_route(conn, route, method, keep)
        path = target.split("?", 1)[0]
        if path in self.cut and not header_value(req, "range"):
            conn.cut = int(self.cut[path])
        key = path + "index.html" if path.endswith("/") else path
        if key in self.files:
            return self.send_reply(conn, method, 200, "OK",
                                   [("Content-Type", content_type(key))], self.files[key], keep)
        local = self.local_path(path)
        if local is None or not os.path.isfile(local):
            body = b"<html><body>Not found</body></html>\n"
            return self.send_reply(conn, method, 404, "Not Found",
                                   [("Content-Type", "text/html")], body, keep)
        return self.send_file(conn, req, method, local, keep)

    def local_path(self, path):
        if not self.root:
            return None
        parts = [p for p in unquote(path).split("/") if p]
        if any(p in (".", "..") for p in parts):
            return None
        local = os.path.join(self.root, *parts)
        if os.path.isdir(local):
            local = os.path.join(local, "index.html")
        return local

    def send_route(self, conn, route, method, keep):
        if isinstance(route, dict) and "pause" in route:
            self.stopping.wait(float(route["pause"]))
            if "status" not in route:
                conn.close()  # stalled, then gone without an answer
                return False
        if not isinstance(route, dict) or "status" not in route:
            conn.send(self.data(route))
            return False
        body = self.data(route.get("body", ""))
        headers = [(k, self.subst(str(v))) for k, v in route.get("headers", {}).items()]
        return self.send_reply(conn, method, int(route["status"]),
                               route.get("reason", "OK"), headers, body, keep)

    def send_reply(self, conn, method, status, reason, headers, body, keep):
        head = ["HTTP/1.1 %d %s" % (status, reason)]
        names = {k.lower() for k, _ in headers}
        # "gzip": [content types] compresses those bodies for a client that
        # asks, as a web server with compression on does; "chunked": true
        # sends every body in the chunked coding instead of with a length.
        ctype = dict((k.lower(), v) for k, v in headers).get("content-type", "")
        if (status == 200 and ctype.split(";")[0] in self.config.get("gzip", [])
                and "gzip" in getattr(conn, "accept_encoding", "") and "content-encoding" not in names):
            body = gzip.compress(body, mtime=0)
            headers = headers + [("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")]
            names.add("content-encoding")
        head += ["%s: %s" % (k, v) for k, v in headers]
        if self.config.get("chunked") and "content-length" not in names and status != 304:
            head.append("Transfer-Encoding: chunked")
            body = datagen.chunked_bytes(body, 1000)
        elif "content-length" not in names:
            head.append("Content-Length: %d" % len(body))
        head.append("Connection: %s" % ("Keep-Alive" if keep else "close"))
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        cut = getattr(conn, "cut", None)
        if cut is not None and method != "HEAD":
            conn.cut = None
            conn.send(data + body[:cut])
            return False  # closed by serve() with the rest unsent
        if method != "HEAD":
            data += body
        conn.send(data)
        return keep

    def send_file(self, conn, req, method, local, keep):
        st = os.stat(local)
        with open(local, "rb") as f:
            content = f.read()
        mtime = int(st.st_mtime)
        headers = [("Last-Modified", email.utils.formatdate(mtime, usegmt=True)),
                   ("Content-Type", content_type(local))]
        ims = header_value(req, "if-modified-since")
        if ims:
            try:
                since = email.utils.parsedate_to_datetime(ims).timestamp()
            except (TypeError, ValueError):
                since = None
            if since is not None and mtime <= since:
                return self.send_reply(conn, "HEAD", 304, "Not Modified", headers, b"", keep)
        rng = header_value(req, "range")
        if rng:
            span = parse_range(rng, len(content))
            if span is None:
                headers.append(("Content-Range", "bytes */%d" % len(content)))
                return self.send_reply(conn, method, 416, "Requested Range Not Satisfiable",
                                       headers, b"", keep)
            first, last = span
            headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(content))))
            return self.send_reply(conn, method, 206, "Partial Content", headers,
                                   content[first:last + 1], keep)
        return self.send_reply(conn, method, 200, "OK", headers, content, keep)


def generated_site(shape):
    """A site of linked pages made from a seed, with the traps a crawl meets:
    {"pages": N, "links": L, "images": M, "seed": S}. Page p{i} links to
    L pages chosen at random (so most are found at several depths), to one
    image, and through a style sheet to another; pages are reached as
    "/dir{k}/p{i}.html", a few also as a directory ("/dir{k}/" with its
    index.html) next to another directory's index.html (one name without the
    directories), and through a query string twice under names that differ
    only after the query. Returns {path: bytes}."""
    rng = random.Random(shape.get("seed", 1))
    pages = int(shape.get("pages", 100))
    links = int(shape.get("links", 4))
    images = max(1, int(shape.get("images", 10)))
    files = {}

    def page_path(i):
        return "/d%d/p%d.html" % (i % 7, i)

    for i in range(pages):
        out = ['<html><head><title>p%d</title>' % i,
               '<link rel="stylesheet" href="/css/s%d.css">' % (i % 5), '</head><body>']
        for _ in range(links):
            j = rng.randrange(pages)
            out.append('<a href="%s">to %d</a>' % (page_path(j), j))
        out.append('<img src="/img/i%d.png">' % rng.randrange(images))
        if i % 11 == 0:
            out.append('<a href="/d%d/">dir</a>' % (i % 7))
            out.append('<a href="/d%d/index.html">next dir</a>' % ((i + 1) % 7))
        if i % 13 == 0:
            out.append('<a href="/q.html?p=%d">query</a>' % (i % 3))
            out.append('<a href="/q.html?p=%d&amp;x">query too</a>' % (i % 3))
        out.append('</body></html>\n')
        files[page_path(i)] = "\n".join(out).encode()
    for k in range(7):
        files["/d%d/index.html" % k] = (
            '<html><body><a href="p%d.html">first</a></body></html>\n' % k).encode()
    for k in range(5):
        files["/css/s%d.css" % k] = ('body { background: url("../img/i%d.png") }\n'
                                     % ((k * 3) % images)).encode()
    for k in range(images):
        files["/img/i%d.png" % k] = bytes(rng.randrange(256) for _ in range(200 + 37 * k))
    files["/q.html"] = b'<html><body><a href="/d0/p0.html">back</a></body></html>\n'
    files["/index.html"] = ('<html><body>' + "".join(
        '<a href="%s">start %d</a>' % (page_path(i), i) for i in range(min(pages, 3)))
        + '</body></html>\n').encode()
    return files


def unquote(path):
    # Escapes stand for bytes of the file name, which is UTF-8 like the
    # names the case files give.
    raw = re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                 path.encode("utf-8", "surrogateescape"))
    return raw.decode("utf-8", "surrogateescape")


def parse_range(value, size):
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", value)
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):
        n = int(m.group(2))
        return (max(size - n, 0), size - 1) if n and size else None
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if first >= size:
        return None
    return first, min(last, size - 1)


def content_type(path):
    ext = os.path.splitext(path)[1].lower()
    return {".html": "text/html", ".htm": "text/html", ".css": "text/css",
            ".png": "image/png", ".gif": "image/gif", ".jpg": "image/jpeg",
            ".txt": "text/plain", ".js": "application/javascript"}.get(
                ext, "application/octet-stream")


def make_server(config, subst=lambda s: s, base_dir="."):
    kind = config.get("type", "http")
    if kind == "http":
        return ScriptedServer(config, subst, base_dir)
    if kind == "static":
        return StaticServer(config, subst, base_dir)
    raise ValueError("unknown server type %r" % kind)


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    server = make_server(config, base_dir=os.path.dirname(os.path.abspath(sys.argv[1])))
    print("PORT %d" % server.start(), flush=True)
    sys.stdin.read()
    server.stop()
    print(json.dumps(record_as_json(server.record())), flush=True)


def record_as_json(record):
    """The record with its bytes as Latin-1 text, as the runner reads it back."""
    def conv(value):
        if isinstance(value, bytes):
            return value.decode("latin-1")
        if isinstance(value, dict):
            return {k: conv(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return [conv(v) for v in value]
        return value
    return conv(record)


if __name__ == "__main__":
    main()
