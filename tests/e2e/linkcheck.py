#!/usr/bin/env python3
"""A converted mirror has no broken internal links.

    linkcheck.py --binary DRAV

Two sites, each served by the static test server and checked offline by
linkchecker once the server is stopped (so a link left pointing at the
server fails the check):
- the bundled site (tests/e2e/cases/recursive/site), mirrored with
  `-r -l inf -k -p -nH` (its two links out of the crawl are skipped);
- a generated site of some 400 pages under /site/ (relative, root-relative
  and full links, fragments, directory links, images, a style sheet, and
  links above /site/ and to another host), mirrored with
  `-r -l inf -k -p -np -nH`. Links outside the crawl must have become
  absolute URLs; linkchecker is told to skip only those.
Exits 77 (skipped) when linkchecker is not installed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "cases", "recursive", "site")
SERVER = os.path.join(HERE, "..", "servers", "http_server.py")

SECTIONS = 10
PER_SECTION = 40
IMAGES = 20
OTHER_HOST = "http://127.0.0.2:9/elsewhere.html"


def page(s, n):
    return "sec%d/p%d.html" % (s, n)


def generate(root, port):
    """Writes the generated site under ROOT/site, with full links to PORT."""
    top = os.path.join(root, "site")
    base = "http://127.0.0.1:%d" % port
    os.makedirs(os.path.join(top, "img"))
    os.makedirs(os.path.join(root, "outside"))
    with open(os.path.join(root, "outside", "o.html"), "w") as f:
        f.write("<html><body>outside the crawl</body></html>\n")
    for k in range(IMAGES):
        with open(os.path.join(top, "img", "i%d.png" % k), "wb") as f:
            f.write(b"\x89PNG image %d\n" % k)
    with open(os.path.join(top, "style.css"), "w") as f:
        f.write("body { background: url(img/i0.png); }\n")
    total = SECTIONS * PER_SECTION
    for s in range(SECTIONS):
        os.makedirs(os.path.join(top, "sec%d" % s))
        links = "".join('<a href="p%d.html">%d</a>\n' % (n, n) for n in range(PER_SECTION))
        with open(os.path.join(top, "sec%d" % s, "index.html"), "w") as f:
            f.write("<html><head><title>Section %d</title></head><body>\n%s</body></html>\n"
                    % (s, links))
    for i in range(total):
        s, n = divmod(i, PER_SECTION)
        others = [(i * 37 + j * 101 + 1) % total for j in range(6)]
        refs = []
        for j, t in enumerate(others):
            ts, tn = divmod(t, PER_SECTION)
            if j < 3:
                refs.append("../" + page(ts, tn))                  # relative
            elif j == 3:
                refs.append("/site/" + page(ts, tn) + "#top")      # root-relative, fragment
            elif j == 4:
                refs.append(base + "/site/" + page(ts, tn))        # full URL to the crawl
            else:
                refs.append("../sec%d/" % ts)                      # a directory
        if i % 50 == 0:
            refs.append("../../outside/o.html")                    # above the start
            refs.append(OTHER_HOST)                                # another host
        body = "".join('<a href="%s">link</a>\n' % r for r in refs)
        imgs = '<img src="../img/i%d.png"><img src="/site/img/i%d.png">\n' % (
            i % IMAGES, (i * 7) % IMAGES)
        with open(os.path.join(top, page(s, n)), "w") as f:
            f.write('<html><head><title>Page %d</title>'
                    '<link rel="stylesheet" href="../style.css"></head>\n'
                    '<body><a name="top"></a>\n%s%s</body></html>\n' % (i, imgs, body))
    sections = "".join('<a href="sec%d/">section %d</a>\n' % (s, s) for s in range(SECTIONS))
    with open(os.path.join(top, "index.html"), "w") as f:
        f.write('<html><head><link rel="stylesheet" href="style.css"></head><body>\n'
                '<img src="img/i1.png">\n%s<a href="%s">home</a></body></html>\n'
                % (sections, base + "/site/"))
    return total


class Server:
    def __init__(self, tmp, root):
        config = os.path.join(tmp, "server.json")
        with open(config, "w") as f:
            json.dump({"type": "static", "root": root}, f)
        self.proc = subprocess.Popen([sys.executable, SERVER, config], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.split()[1]) if line.startswith("PORT ") else None

    def stop(self):
        if self.proc.poll() is None:
            # It prints the record of every request on the way out; left
            # unread, a large crawl's record fills the pipe and it never ends.
            self.proc.communicate(timeout=30)


def mirror_and_check(name, binary, checker, tmp, server, args, start, ignore=()):
    """Mirrors with ARGS into TMP/NAME, stops SERVER and checks START offline.
    Returns the mirror's directory, or None after printing why it failed."""
    mirror = os.path.join(tmp, name)
    os.mkdir(mirror)
    try:
        status = subprocess.call([binary] + args, cwd=mirror, stdin=subprocess.DEVNULL,
                                 timeout=60)
    finally:
        server.stop()
    if status != 0:
        print("%s: drav exited with %d" % (name, status))
        return None
    subprocess.call(["chmod", "-R", "a+rX", mirror])
    # Without --check-extern linkchecker skips every link outside the start
    # directory, including one left pointing at the server or at "/...".
    argv = [checker, "--no-status", "--no-warnings", "--check-extern"]
    for pattern in ignore:
        argv.append("--ignore-url=" + pattern)
    try:
        # A good mirror checks in a few seconds; links left pointing at the
        # stopped server make it crawl through connection retries instead.
        result = subprocess.run(argv + [os.path.join(mirror, start)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=40)
    except subprocess.TimeoutExpired:
        print("%s: linkchecker did not finish in 40 s (links left pointing at the server?)"
              % name)
        return None
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace"))
        print("%s: linkchecker found broken links (status %d)" % (name, result.returncode))
        return None
    return mirror


def check_bundled(binary, checker, tmp):
    server = Server(tmp, SITE)
    if server.port is None:
        server.stop()
        print("the test server did not start")
        return False
    url = "http://127.0.0.1:%d/" % server.port
    # Outside the crawl: a page robots.txt forbids, and another host.
    outside = [url + "private/secret.html", "http://localhost:1/elsewhere.html"]
    if not mirror_and_check("bundled", binary, checker, tmp, server,
                            ["-r", "-l", "inf", "-k", "-p", "-nH", "-q", url], "index.html",
                            ["^" + re.escape(u) + "$" for u in outside]):
        return False
    print("bundled site: converted mirror has no broken links")
    return True


def check_generated(binary, checker, tmp):
    root = os.path.join(tmp, "gen-root")
    os.mkdir(root)
    server = Server(tmp, root)
    if server.port is None:
        server.stop()
        print("the test server did not start")
        return False
    # Pages carry full URLs with the port, so they are written once it is known.
    total = generate(root, server.port)
    base = "http://127.0.0.1:%d" % server.port
    outside = base + "/outside/o.html"
    mirror = mirror_and_check(
        "generated", binary, checker, tmp, server,
        ["-r", "-l", "inf", "-k", "-p", "-np", "-nH", "-q", base + "/site/"],
        os.path.join("site", "index.html"),
        ["^" + re.escape(outside) + "$", "^" + re.escape(OTHER_HOST) + "$"])
    if not mirror:
        return False
    pages = sum(len([f for f in files if re.fullmatch(r"p\d+\.html", f)])
                for _, _, files in os.walk(os.path.join(mirror, "site")))
    if pages != total:
        print("generated site: %d of %d pages mirrored" % (pages, total))
        return False
    if os.path.exists(os.path.join(mirror, "outside")):
        print("generated site: the page above the start was downloaded despite -np")
        return False
    with open(os.path.join(mirror, "site", page(0, 0))) as f:
        first = f.read()
    for want in ('href="%s"' % outside, 'href="%s"' % OTHER_HOST):
        if want not in first:
            print("generated site: %s missing from the converted %s:\n%s"
                  % (want, page(0, 0), first))
            return False
    print("generated site: %d pages, converted mirror has no broken links" % total)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    checker = shutil.which("linkchecker")
    if not checker:
        print("linkchecker is not installed; skipped")
        return 77
    tmp = tempfile.mkdtemp(prefix="drav-linkcheck-")
    # linkchecker run as root reads the files as an unprivileged user.
    os.chmod(tmp, 0o755)
    try:
        ok = check_bundled(binary, checker, tmp)
        ok = check_generated(binary, checker, tmp) and ok
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
