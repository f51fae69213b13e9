#!/usr/bin/env python3
"""Recursive crawl of a generated site from a loopback nginx.

    bench/crawl.py BINARY PAGES [convert]
    bench/crawl.py BINARY PAGES httrack [ROUNDS]

Generates PAGES pages in directories of 1000, each linking to ten other
pages and two of fifty shared images, serves them with nginx and mirrors the
site with `BINARY -r -l inf -nH -q`. Prints wall time, pages per second and
peak resident size. With "convert", the mirror is made with -k and the
time of the conversion pass is read from the log. WRAP (environment) is put
in front of the command, for example a profiler.

With "httrack", the same site is mirrored ROUNDS times (default 1) by Drav
(plain, then with -k, since httrack always rewrites links) and by httrack,
alternately against the same server. httrack is tuned for a local server:
HTTRACK_OPTS (environment) replaces the options below, to try others.
With GZIP=1 (environment) nginx compresses pages (gzip on) and every run gets
a server of its own, whose access log gives that run's bytes on the wire.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from http import start_nginx, stop_nginx, run, wire_bytes  # noqa: E402  (bench/http.py)


def page_path(i):
    return "d%d/p%d.html" % (i // 1000, i)


def generate(root, pages):
    for d in range((pages + 999) // 1000):
        os.makedirs(os.path.join(root, "d%d" % d), exist_ok=True)
    os.makedirs(os.path.join(root, "img"), exist_ok=True)
    for k in range(50):
        with open(os.path.join(root, "img", "i%d.png" % k), "wb") as f:
            f.write(b"image %d\n" % k)
    for i in range(pages):
        targets = [(i + 1) % pages] + [(i * 7919 + j * 104729) % pages for j in range(1, 10)]
        links = "".join('<a href="/%s">page %d</a>\n' % (page_path(t), t) for t in targets)
        imgs = '<img src="/img/i%d.png"><img src="/img/i%d.png">\n' % (i % 50, (i * 3 + 1) % 50)
        body = "<html><head><title>Page %d</title></head><body>\n%s%s</body></html>\n" % (
            i, imgs, links)
        with open(os.path.join(root, page_path(i)), "w") as f:
            f.write(body)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write('<a href="/%s">start</a>\n' % page_path(0))


# httrack sends about one request per connection per second here whatever
# its rate options say, so only many connections make it fast; -%N0 stops it
# holding each link back until it has seen the type.
HTTRACK_OPTS = ("-q -%v0 -c256 -%c1000 -A1000000000 --disable-security-limits -r99999 "
                "-#L100000000 -%N0 -C0 -I0 -o0")


def count_files(top, skip=()):
    return sum(len([f for f in files if f not in skip]) for _, _, files in os.walk(top))


def compare(binary, pages, rounds):
    root = tempfile.mkdtemp(prefix="drav-crawl-site-")
    os.chmod(root, 0o755)
    generate(root, pages)
    subprocess.call(["chmod", "-R", "a+rX", root])
    gzip = os.environ.get("GZIP") == "1"
    kind = "nginx-gzip" if gzip else "nginx"
    proc, port = start_nginx(root, kind)
    url = "http://127.0.0.1:%d/" % port
    opts = os.environ.get("HTTRACK_OPTS", HTTRACK_OPTS).split()
    print("httrack %s -O OUT %s" % (url, " ".join(opts)))
    runs = [("drav", ["-r", "-l", "inf", "-nH", "-q"]),
            ("drav-k", ["-r", "-l", "inf", "-nH", "-k", "-q"]),
            ("httrack", None)]
    if gzip:
        runs.insert(1, ("drav-none", ["-r", "-l", "inf", "-nH", "-q", "--compression=none"]))
    try:
        for _ in range(rounds):
            for name, args in runs:
                if gzip:
                    stop_nginx(proc)
                    proc, port = start_nginx(root, kind)
                    url = "http://127.0.0.1:%d/" % port
                out = tempfile.mkdtemp(prefix="drav-crawl-out-")
                argv = ["httrack", url, "-O", out] + opts if args is None else \
                    [binary] + args + [url]
                wall, cpu, rss = run(argv, out)
                run_port = port
                sent = ""
                if gzip:
                    rec = stop_nginx(proc)
                    sent = " wire %d bytes in %d requests" % (wire_bytes(rec),
                                                              len(rec.get("requests", [])))
                    proc, port = start_nginx(root, kind)
                mirror = os.path.join(out, "127.0.0.1_%d" % run_port) if name == "httrack" else out
                got = count_files(mirror)
                # A time cap (-E) may stop httrack early: rate by what it fetched.
                html = sum(len([f for f in files if f.endswith(".html")])
                           for _, _, files in os.walk(mirror))
                print("%-8s pages %d files %d html %d wall %.2f s cpu %.2f s %.0f pages/s "
                      "peak RSS %d KiB%s" % (name, pages, got, html, wall, cpu, html / wall, rss,
                                             sent), flush=True)
                shutil.rmtree(out, ignore_errors=True)
    finally:
        stop_nginx(proc)
        shutil.rmtree(root, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    pages = int(sys.argv[2])
    if len(sys.argv) > 3 and sys.argv[3] == "httrack":
        compare(binary, pages, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
        return
    convert = len(sys.argv) > 3 and sys.argv[3] == "convert"
    root = tempfile.mkdtemp(prefix="drav-crawl-site-")
    out = tempfile.mkdtemp(prefix="drav-crawl-out-")
    os.chmod(root, 0o755)
    generate(root, pages)
    subprocess.call(["chmod", "-R", "a+rX", root])
    proc, port = start_nginx(root)
    url = "http://127.0.0.1:%d/" % port
    try:
        extra = ["-k", "-o", os.path.join(root, "drav.log")] if convert else ["-q"]
        wall, cpu, rss = run(os.environ.get("WRAP", "").split() +
                             [binary, "-r", "-l", "inf", "-nH"] + extra + [url], out)
        got = sum(len(files) for _, _, files in os.walk(out))
        if convert:
            with open(os.path.join(root, "drav.log")) as f:
                lines = [l for l in f if l.startswith("Converted ")]
            print("drav    " + (lines[-1].strip() if lines else "no conversion line"))
        print("drav    pages %d files %d wall %.2f s cpu %.2f s %.0f pages/s peak RSS %d KiB"
              % (pages, got, wall, cpu, pages / wall, rss))
    finally:
        stop_nginx(proc)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
