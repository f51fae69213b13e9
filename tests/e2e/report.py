#!/usr/bin/env python3
"""The --report file, read back with Python's json module field by field.

    report.py --binary DRAV

Run 1, against one scripted server and a port nobody listens on: a plain
200, a 404, a refused connection, a redirection, a transfer cut short and
resumed on the second try, a name that is no UTF-8, and a URL with a
password. Run 2: the same name again under -nc (already there) and -N
against a Last-Modified older than the file (not modified). Run 3: a crawl
with a robots exclusion, a rejected suffix and a link to another host; every
URL the crawl met has exactly one record. Run 4: an FTP file and a missing
one.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import http_server  # noqa: E402

problems = []


def check(what, got, want):
    if got != want:
        problems.append("%s: got %r, want %r" % (what, got, want))


def reply(status, headers, body):
    head = "HTTP/1.0 %s\r\n" % status + "".join("%s: %s\r\n" % h for h in headers)
    return {"latin1": head + "\r\n" + body}


def serve(kind, config, base_dir="."):
    holder = {}
    cls = http_server.ScriptedServer if kind == "scripted" else http_server.StaticServer
    server = cls(config, lambda s: s.replace("{port}", str(holder["port"])), base_dir)
    holder["port"] = server.port
    server.start()
    return server, server.port


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(binary, cwd, args):
    env = {k: v for k, v in os.environ.items() if not k.endswith("_proxy")}
    env.update(HOME=cwd, LC_ALL="C")
    env.pop("DRAVRC", None)
    r = subprocess.run([binary] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    return r


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.decode("utf-8").split("\n")
    if lines[-1] != "":
        problems.append("report does not end with a line feed")
    return [json.loads(line) for line in lines[:-1]]


def by_url(recs):
    out = {}
    for r in recs:
        if r["url"] in out:
            problems.append("two records for %s" % r["url"])
        out[r["url"]] = r
    return out


def expect_fields(rec, **want):
    for k, v in want.items():
        check("%s %s" % (rec.get("url"), k), rec.get(k), v)


def one_run(binary, work):
    cut = "0123456789"
    conns = [
        [{"expect": "request", "line": "GET /ok HTTP/1.[01]"},
         {"send": reply("200 OK", [("Content-Length", "5")], "hello")}, {"close": True}],
        [{"expect": "request", "line": "GET /missing HTTP/1.[01]"},
         {"send": reply("404 Not Found", [("Content-Length", "3")], "no\n")}, {"close": True}],
        [{"expect": "request", "line": "GET /moved HTTP/1.[01]"},
         {"send": reply("301 Moved Permanently",
                        [("Location", "http://127.0.0.1:{port}/target"), ("Content-Length", "0")],
                        "")}, {"close": True}],
        [{"expect": "request", "line": "GET /target HTTP/1.[01]"},
         {"send": reply("200 OK", [("Content-Length", "2")], "ab")}, {"close": True}],
        [{"expect": "request", "line": "GET /flaky HTTP/1.[01]"},
         {"send": reply("200 OK", [("Content-Length", "10")], cut[:4])}, {"close": True}],
        [{"expect": "request", "line": "GET /flaky HTTP/1.[01]", "headers": {"Range": "bytes=4-"}},
         {"send": reply("206 Partial Content",
                        [("Content-Length", "6"), ("Content-Range", "bytes 4-9/10")], cut[4:])},
         {"close": True}],
        [{"expect": "request", "line": "GET /caf%E9 HTTP/1.[01]"},
         {"send": reply("200 OK", [("Content-Length", "1")], "x")}, {"close": True}],
        [{"expect": "request", "line": "GET /secret HTTP/1.[01]"},
         {"send": reply("200 OK", [("Content-Length", "1")], "s")}, {"close": True}],
    ]
    server, port = serve("scripted", {"connections": conns})
    base = "http://127.0.0.1:%d" % port
    refused = "http://127.0.0.1:%d/nothing" % closed_port()
    urls = [base + "/ok", base + "/missing", refused, base + "/moved", base + "/flaky",
            base + "/caf%E9", "http://user:hunter2@127.0.0.1:%d/secret" % port]
    r = run(binary, work, ["-t", "2", "--waitretry=0", "--report=rep.jsonl"] + urls)
    server.stop()
    check("run 1 status", r.returncode, 4)  # a refused connection is the worst
    raw = open(os.path.join(work, "rep.jsonl"), "rb").read()
    if b"hunter2" in raw:
        problems.append("the password reached the report")
    recs = records(os.path.join(work, "rep.jsonl"))
    check("run 1 record count", len(recs), len(urls))
    check("run 1 order", [x["url"] for x in recs][:6], urls[:6])
    got = by_url(recs)
    expect_fields(got[base + "/ok"], final_url=None, file="ok", result="retrieved", status=200,
                  bytes_received=5, bytes_saved=5, content_length=5, tries=1, error=None)
    m = got[base + "/missing"]
    expect_fields(m, file=None, result="error", status=404, bytes_received=0, bytes_saved=0,
                  tries=1)
    if not m["error"] or "404" not in m["error"]:
        problems.append("404 error text: %r" % m["error"])
    c = got[refused]
    expect_fields(c, status=None, result="error", tries=1, bytes_received=0, file=None)
    if not c["error"] or "refused" not in c["error"].lower():
        problems.append("refused error text: %r" % c["error"])
    expect_fields(got[base + "/moved"], final_url=base + "/target", file="moved",
                  result="retrieved", status=200, bytes_received=2, bytes_saved=2,
                  content_length=2, tries=1)
    expect_fields(got[base + "/flaky"], file="flaky", result="retrieved", status=206,
                  bytes_received=6, bytes_saved=10, content_length=10, tries=2, error=None)
    odd = got[base + "/caf%E9"]
    expect_fields(odd, file="caf%E9", escaped=["file"], result="retrieved")
    masked = "http://user:*password*@127.0.0.1:%d/secret" % port
    expect_fields(got.get(masked, {"url": masked}), result="retrieved", status=200)
    for rec in recs:
        if not isinstance(rec["elapsed"], float) or rec["elapsed"] < 0:
            problems.append("elapsed of %s: %r" % (rec["url"], rec["elapsed"]))
    return base


def skip_run(binary, work):
    # The file "ok" from run 1 is there: -nc leaves it, -N finds it current.
    conns = [
        [{"expect": "request", "line": "HEAD /ok HTTP/1.[01]"},
         {"send": reply("200 OK", [("Content-Length", "5"),
                                   ("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT")], "")},
         {"close": True}],
    ]
    nc_conns = [[{"expect": "request", "line": "GET /ok HTTP/1.[01]"},
                 {"send": reply("200 OK", [("Content-Length", "5")], "hello")}, {"close": True}]]
    server, port = serve("scripted", {"connections": nc_conns})
    r = run(binary, work, ["-nc", "--report=nc.jsonl", "http://127.0.0.1:%d/ok" % port])
    server.stop()
    check("run 2 -nc status", r.returncode, 0)
    server, port = serve("scripted", {"connections": conns})
    r = run(binary, work, ["-N", "--report=n.jsonl", "http://127.0.0.1:%d/ok" % port])
    server.stop()
    check("run 2 -N status", r.returncode, 0)
    nc = records(os.path.join(work, "nc.jsonl"))
    check("-nc records", len(nc), 1)
    if nc:
        expect_fields(nc[0], result="already-there", file="ok", bytes_received=0)
    n = records(os.path.join(work, "n.jsonl"))
    check("-N records", len(n), 1)
    if n:
        expect_fields(n[0], result="not-modified", file="ok", status=200, bytes_received=0)


def crawl_run(binary, work):
    files = {
        "robots.txt": "User-agent: *\nDisallow: /private/\n",
        "index.html": '<a href="a.html">a</a> <a href="notes.txt">t</a> '
                      '<a href="private/p.html">p</a> <a href="http://127.0.0.2:9/x.html">x</a>'
                      ' <a href="gone.html">g</a>',
        "a.html": '<a href="index.html">back</a> <a href="notes.txt">again</a>',
        "notes.txt": "text",
        "private/p.html": "hidden",
    }
    site = os.path.join(work, "..", "site")
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(site, name)), exist_ok=True)
        with open(os.path.join(site, name), "w") as f:
            f.write(text)
    server, port = serve("static", {"root": os.path.abspath(site)})
    base = "http://127.0.0.1:%d" % port
    r = run(binary, work, ["-r", "-nH", "-R", "txt", "--report=crawl.jsonl", base + "/index.html"])
    server.stop()
    check("crawl status", r.returncode, 7)  # a broken link in the crawl
    recs = records(os.path.join(work, "crawl.jsonl"))
    got = by_url(recs)
    want = {
        base + "/index.html": ("retrieved", None),
        base + "/a.html": ("retrieved", None),
        base + "/gone.html": ("error", None),
        base + "/notes.txt": ("rejected", "accept-reject"),
        base + "/private/p.html": ("robots", None),
        "http://127.0.0.2:9/x.html": ("rejected", "span-hosts"),
    }
    check("crawl URLs", sorted(got), sorted(want))
    for url, (result, detail) in want.items():
        if url in got:
            expect_fields(got[url], result=result)
            check("%s detail" % url, got[url].get("detail"), detail)
    if base + "/gone.html" in got:
        expect_fields(got[base + "/gone.html"], status=404)


def ftp_run(binary, work):
    root = os.path.join(work, "..", "ftproot")
    os.makedirs(os.path.join(root, "pub"))
    with open(os.path.join(root, "pub", "a.txt"), "w") as f:
        f.write("hello\n")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "servers", "ftp_server.py"),
                               "--root", os.path.abspath(root)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        base = "ftp://127.0.0.1:%d/pub/" % port
        r = run(binary, work, ["--report=ftp.jsonl", base + "a.txt", base + "none.txt"])
    finally:
        server.stdin.close()
        server.wait(10)
    check("ftp status", r.returncode, 7)
    got = by_url(records(os.path.join(work, "ftp.jsonl")))
    expect_fields(got.get(base + "a.txt", {}), file="a.txt", result="retrieved", status=226,
                  bytes_received=6, bytes_saved=6, tries=1, error=None)
    expect_fields(got.get(base + "none.txt", {}), file=None, result="error", status=550,
                  error="no such file")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        one_run(args.binary, work)
        skip_run(args.binary, work)
        crawl = os.path.join(tmp, "crawl")
        os.mkdir(crawl)
        crawl_run(args.binary, crawl)
        ftp = os.path.join(tmp, "ftp")
        os.mkdir(ftp)
        ftp_run(args.binary, ftp)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
