#!/usr/bin/env python3
"""The README's mirror command on a site, two builds of Drav and httrack side by side.

    bench/mirror.py BASE NEW SITE [ROUNDS] [httrack]

SITE is a number of pages (the generated site of bench/crawl.py), or
"sphinx" or "docbook" (the documentation trees that tools/setup.sh test
installs: python-sphinx-panels-doc and docbook-xsl-doc-html). The site is
served by nginx with the packaged media types (text/css, fonts), and each
round mirrors it with

    BINARY -r -l inf -k -p -np -nH -q http://127.0.0.1:PORT/

for BASE, then NEW (two builds to compare, such as before and after a
change), then, with "httrack", httrack with the options bench/crawl.py uses
plus its own link rewriting. Prints wall and CPU time, HTML pages a second
and peak resident size of each run.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from http import run  # noqa: E402  (bench/http.py)
from crawl import generate, HTTRACK_OPTS  # noqa: E402

SERVER = os.path.join(HERE, "..", "tests", "servers", "real_server.py")
TREES = {"sphinx": "/usr/share/doc/python-sphinx-panels-doc/html",
         "docbook": "/usr/share/doc/docbook-xsl-doc-html/doc"}


def main():
    base, new, site = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    with_httrack = "httrack" in sys.argv[5:]
    tmp = tempfile.mkdtemp(prefix="drav-mirror-bench-")
    os.chmod(tmp, 0o755)
    if site in TREES:
        root = TREES[site]
    else:
        root = os.path.join(tmp, "site")
        os.mkdir(root)
        generate(root, int(site))
        subprocess.call(["chmod", "-R", "a+rX", root])
    proc = subprocess.Popen([sys.executable, SERVER, "nginx-site", root], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line.startswith(b"PORT "):
        sys.exit("nginx did not start")
    port = int(line.split()[1])
    url = "http://127.0.0.1:%d/" % port
    runs = [("base", [base, "-r", "-l", "inf", "-k", "-p", "-np", "-nH", "-q", url]),
            ("new", [new, "-r", "-l", "inf", "-k", "-p", "-np", "-nH", "-q", url])]
    if with_httrack:
        runs.append(("httrack", ["httrack", url, "-O", None] + HTTRACK_OPTS.split()))
    try:
        for _ in range(rounds):
            for name, argv in runs:
                out = tempfile.mkdtemp(prefix="drav-mirror-out-", dir=tmp)
                argv = [out if a is None else a for a in argv]
                wall, cpu, rss = run(argv, out)
                mirror = os.path.join(out, "127.0.0.1_%d" % port) if name == "httrack" else out
                files = sum(len(f) for _, _, f in os.walk(mirror))
                html = sum(len([n for n in f if n.endswith(".html")]) for _, _, f in os.walk(mirror))
                print("%-8s %s files %d html %d wall %.2f s cpu %.2f s %.0f pages/s "
                      "peak RSS %d KiB" % (name, site, files, html, wall, cpu, html / wall, rss),
                      flush=True)
                shutil.rmtree(out, ignore_errors=True)
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
