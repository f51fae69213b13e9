#!/usr/bin/env python3
"""A mirror made with the README's command looks like the site it copies.

    mirror_render.py --binary DRAV bundled|sphinx|docbook

Serves a site with nginx (with the packaged media types, as a real site has),
mirrors it with `drav -r -l inf -k -p -np -nH -nv URL/`, and checks:
- completeness: the bundled site's list of files, or every page of a
  documentation tree, is in the copy; robots.txt is not;
- linkchecker, offline once the server is stopped, finds no broken link;
- headless Chromium renders chosen pages of the copy (file://) like the live
  site: the same computed styles and boxes for the marked elements (the
  bundled site's [data-check] elements, every element of a documentation
  page), the same font faces loaded, the same resources, and no failed
  request. Screenshots are kept for people when DRAV_RENDER_SHOTS names a
  directory; they are never compared.

bundled: tests/e2e/mirror-site (style sheets three imports deep, backgrounds,
inline styles, query-string sheets and pages, srcset, picture, poster, an
ISO-8859-1 page, <base>). sphinx and docbook: documentation trees from Debian
packages that tools/setup.sh test installs (python-sphinx-panels-doc, built
by Sphinx with its theme's fonts and images; docbook-xsl-doc-html, built by
the DocBook style sheets). Exits 77 (skipped) when nginx, Chromium,
linkchecker or the tree is missing.
"""

import argparse
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import browser  # noqa: E402

SERVER = os.path.join(HERE, "..", "servers", "real_server.py")

BUNDLED = os.path.join(HERE, "mirror-site")
BUNDLED_FILES = """
index.html frame.html latin.html q.html@x=1&y=2.html based/page.html lib/index.html
site.webmanifest favicon.png
css/main.css@v=3.css css/theme/base.css css/theme/deep/fonts.css css/theme/deep/last.css
css/element-import.css css/q.css@a=1&b=2.css
img/hero.png img/a-1x.png img/a-2x.png img/p.png img/p-wide.png img/poster.png
img/inline.png img/deep.png img/style-el.png img/svg-img.png img/café.png img/q.png
img/q.png@size=18.png img/base.png img/lib.png
""".split()
# (path on the live site, file in the copy)
BUNDLED_PAGES = [("", "index.html"), ("q.html?x=1&y=2", "q.html@x=1&y=2.html"),
                 ("latin.html", "latin.html"), ("based/page.html", "based/page.html"),
                 ("lib/", "lib/index.html"), ("frame.html", "frame.html")]

TREES = {
    "sphinx": "/usr/share/doc/python-sphinx-panels-doc/html",
    "docbook": "/usr/share/doc/docbook-xsl-doc-html/doc",
}


class Server:
    def __init__(self, root):
        self.proc = subprocess.Popen([sys.executable, SERVER, "nginx-site", root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.split()[1]) if line.startswith("PORT ") else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.communicate(timeout=30)


def mirror(binary, url, dest):
    """Returns the URLs the site itself links to but does not have (its own
    broken links, which drav reports), or None when the run failed."""
    os.mkdir(dest)
    started = time.monotonic()
    result = subprocess.run([binary, "-r", "-l", "inf", "-k", "-p", "-np", "-nH", "-nv", url],
                            cwd=dest, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    took = time.monotonic() - started
    # 7: some page of the site links to one it lacks; the crawl goes on.
    if result.returncode not in (0, 7):
        print(result.stdout.decode(errors="replace")[-4000:])
        print("drav exited with %d" % result.returncode)
        return None
    print("mirrored %s in %.2f s" % (url, took))
    lines = result.stdout.decode(errors="replace").splitlines()
    return [a[:-1] for a, b in zip(lines, lines[1:])
            if a.startswith("http") and a.endswith(":") and "ERROR 404" in b]


class LinkReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if not value:
                continue
            if name in ("href", "src", "poster", "data", "background"):
                self.links.append(value)
            elif name == "srcset":
                self.links += [c.split()[0] for c in value.split(",") if c.split()]
            elif name == "style":
                self.links += CSS_URL.findall(value)


CSS_URL = re.compile(r"""url\(\s*['"]?([^'")\s]+)""")


def reachable(root):
    """The files of the tree ROOT that links lead to from index.html, found by
    reading the files themselves (pages and sheets), independently of drav."""
    seen = set()
    todo = ["index.html"]
    while todo:
        rel = todo.pop()
        if rel in seen:
            continue
        seen.add(rel)
        path = os.path.join(root, rel)
        if rel.endswith(".html"):
            reader = LinkReader()
            reader.feed(open(path, encoding="utf-8", errors="replace").read())
            links = reader.links
        elif rel.endswith(".css"):
            links = CSS_URL.findall(open(path, encoding="utf-8", errors="replace").read())
        else:
            continue
        for link in links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme or parts.netloc or not parts.path:
                continue
            target = os.path.normpath(os.path.join(os.path.dirname(rel),
                                                   urllib.parse.unquote(parts.path)))
            if target.startswith(".."):
                continue
            if os.path.isdir(os.path.join(root, target)):
                target = os.path.join(target, "index.html")
            if os.path.isfile(os.path.join(root, target)):
                todo.append(target)
    return seen


def files_under(top):
    out = set()
    for d, _, names in os.walk(top):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), top))
    return out


# linkchecker decodes a percent-encoded link on a page that is not UTF-8 in
# the page's encoding (img/caf%C3%A9.png on the ISO-8859-1 page becomes
# cafÃ©.png) where a browser keeps the bytes; Chromium checks that link.
LINKCHECK_OWN_FAULTS = [r"caf%C3%83%C2%A9\.png$"]


def linkcheck(checker, mirror_dir, start, site_broken):
    subprocess.call(["chmod", "-R", "a+rX", mirror_dir])
    # Links to other sites stay unchecked: nothing may leave the machine. A
    # link left pointing at the stopped loopback server is checked, and fails.
    argv = [checker, "--no-status", "--no-warnings", "--check-extern", "--threads=4",
            r"--ignore-url=^(?!file:|https?://127\.0\.0\.1[:/])"]
    argv += ["--ignore-url=" + p for p in LINKCHECK_OWN_FAULTS]
    # Links the live site has broken too are not the mirror's fault.
    argv += ["--ignore-url=^%s$" % re.escape(u) for u in site_broken]
    argv.append(os.path.join(mirror_dir, start))
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=240)
    except subprocess.TimeoutExpired:
        print("linkchecker did not finish (links left pointing at the stopped server?)")
        return False
    # 7: some page of the site links to one it lacks; the crawl goes on.
    if result.returncode not in (0, 7):
        print(result.stdout.decode(errors="replace")[-6000:])
        print("linkchecker found broken links (status %d)" % result.returncode)
        return False
    return True


def resource_name(url):
    """The file a request names, without directories, query or the copy's
    «@query.suffix»: what the live site and the copy have in common."""
    path = urllib.parse.urlsplit(url).path
    name = urllib.parse.unquote(path.rsplit("/", 1)[-1]) or "index.html"
    return name.split("@", 1)[0]


def normalise(shot):
    elements = []
    for e in shot["elements"]:
        e = dict(e)
        e["background-image"] = re.sub(r'url\("([^"]*)"\)',
                                       lambda m: "url(%s)" % resource_name(m.group(1)),
                                       e["background-image"])
        elements.append(e)
    return elements


def compare(name, live, copy, copy_root):
    problems = []
    for r in live["requests"]:
        # The browser asks for /favicon.ico of a site on its own.
        if r["url"].endswith("/favicon.ico"):
            continue
        if r.get("failed") or (r.get("status") or 200) >= 400:
            problems.append("the live page itself failed to load %s" % r["url"])
    for r in copy["requests"]:
        url = r["url"]
        if url.startswith(("data:", "about:")):
            continue  # in the page itself
        if not url.startswith("file:"):
            problems.append("the copy loaded %s from outside the copy" % url)
        elif r.get("failed"):
            # A browser refuses some loads from file:// (a manifest needs
            # CORS); a file that is there is no fault of the mirror.
            local = urllib.parse.unquote(urllib.parse.urlsplit(url).path)
            if not os.path.isfile(local):
                problems.append("the copy failed to load %s (%s)" % (url, r["failed"]))
    # The browser fetches icons on its own time, so they are not compared.
    live_res = sorted(resource_name(r["url"]) for r in live["requests"] if r.get("type") != "Other")
    copy_res = sorted(resource_name(r["url"]) for r in copy["requests"] if r.get("type") != "Other")
    if live_res != copy_res:
        problems.append("resources differ: live %s, copy %s" % (live_res, copy_res))
    if live["title"] != copy["title"]:
        problems.append("titles differ: %r, %r" % (live["title"], copy["title"]))
    if live["fonts"] != copy["fonts"]:
        problems.append("font faces differ: live %s, copy %s" % (live["fonts"], copy["fonts"]))
    a, b = normalise(live), normalise(copy)
    if len(a) != len(b):
        problems.append("%d marked elements live, %d in the copy" % (len(a), len(b)))
    for x, y in zip(a, b):
        diff = {k: (x[k], y.get(k)) for k in x if x[k] != y.get(k)}
        if diff:
            problems.append("element %s %s differs: %s" % (x["n"], x["key"] or x["tag"],
                                                           json.dumps(diff)[:400]))
            if len(problems) > 12:
                break
    if problems:
        print("%s renders differently:\n  %s" % (name, "\n  ".join(problems)))
        return False
    print("%s: %d elements, %d resources, %d font faces alike" % (
        name, len(a), len(copy_res), len(copy["fonts"])))
    return True


def run(binary, which, tmp):
    checker = shutil.which("linkchecker")
    site_broken = []
    nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")
    if not (checker and nginx and browser.find_chromium()):
        print("linkchecker, nginx or chromium is not installed; skipped")
        return 77
    if which == "bundled":
        root = BUNDLED
    else:
        root = TREES[which]
        if not os.path.isfile(os.path.join(root, "index.html")):
            print("%s is not installed; skipped" % root)
            return 77
    server = Server(root)
    if server.port is None:
        server.stop()
        print("nginx did not start")
        return 1
    base = "http://127.0.0.1:%d/" % server.port
    copy_dir = os.path.join(tmp, "copy")
    ok = True
    shots = os.environ.get("DRAV_RENDER_SHOTS")
    try:
        site_broken = mirror(binary, base, copy_dir)
        if site_broken is None:
            return 1
        have = files_under(copy_dir)
        if which == "bundled":
            pages = BUNDLED_PAGES
            selector = "[data-check]"
            missing = sorted(set(BUNDLED_FILES) - have)
            extra = sorted(have - set(BUNDLED_FILES))
            if missing or extra:
                print("the copy lacks %s and has %s beyond the site" % (missing, extra))
                ok = False
        else:
            served = files_under(root)
            pages_all = sorted(f for f in served if f.endswith(".html"))
            wanted = reachable(root)
            # A file fetched with a query is in the copy under «name@query.suffix».
            named = have | {f.split("@", 1)[0] for f in have}
            missing = sorted(f for f in wanted if f not in named)
            if missing:
                print("%d of %d reachable files missing from the copy: %s" % (
                    len(missing), len(wanted), missing[:20]))
                ok = False
            if "robots.txt" in have:
                print("robots.txt was left in the copy")
                ok = False
            # The start page and a page a level down, which uses the same
            # theme through other relative paths.
            deeper = [f for f in pages_all if "/" in f]
            second = deeper[0] if deeper else [f for f in pages_all if f != "index.html"][0]
            pages = [("", "index.html"), (second, second)]
            selector = "body, body *"
            print("%s: %d files served, %d reachable, %d pages; the copy has %d files" % (
                which, len(served), len(wanted), len(pages_all), len(have)))
        with browser.Browser() as b:
            live = []
            for live_path, _ in pages:
                live.append(b.render(base + urllib.parse.quote(live_path, safe="/?&="),
                                     selector, shots=shots and os.path.join(
                                         shots, "%s-live-%s.png" % (which, len(live)))))
            server.stop()
            for (live_path, copy_path), shot in zip(pages, live):
                url = "file://" + urllib.parse.quote(os.path.join(copy_dir, copy_path))
                copy = b.render(url, selector, shots=shots and os.path.join(
                    shots, "%s-copy-%s.png" % (which, copy_path.replace("/", "_"))))
                ok = compare("%s %s" % (which, copy_path), shot, copy, copy_dir) and ok
    finally:
        server.stop()
    if not linkcheck(checker, copy_dir, "index.html", site_broken):
        ok = False
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("site", choices=["bundled", "sphinx", "docbook"])
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="drav-render-")
    os.chmod(tmp, 0o755)
    try:
        return run(os.path.abspath(args.binary), args.site, tmp)
    finally:
        if os.environ.get("DRAV_E2E_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
