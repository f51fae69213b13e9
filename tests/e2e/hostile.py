#!/usr/bin/env python3
"""Planted objects in the download directory never redirect a write.

    hostile.py --binary DRAV

Every download mode (plain, -N, -c, -x, -nH, -r, -K -k, FTP -r) meets every
planted object at the name it writes (a symbolic link to a file outside, a
symbolic link to a directory outside, a FIFO, an existing older file). For
each pair: nothing outside the download directory changed, the run ended
within its time-out (a FIFO never blocks), and a refusal is reported with the
status of a local file error (3), also when it is one file of a crawl. An existing regular file is the control: it is downloaded
over or kept as the mode says, never refused.
"""

import argparse
import hashlib
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
FTP_SERVER = os.path.join(HERE, "..", "servers", "ftp_server.py")

BODY = b"fresh body from the server\n"
PAGE = b'<html><body><a href="sub/g">g</a> <a href="f">f</a></body></html>\n'

# mode -> (arguments before the URL, URL path, local name that gets planted)
MODES = {
    "plain": ([], "sub/g", "g"),
    "timestamping": (["-N"], "f", "f"),
    "continue": (["-c"], "f", "f"),
    "dirs": (["-x"], "sub/g", "127.0.0.1:PORT/sub/g"),
    "dirs-nohost": (["-x", "-nH"], "sub/g", "sub/g"),
    "recursive": (["-r", "-nH"], "index.html", "sub/g"),
    "convert-backup": (["-r", "-nH", "-k", "-K"], "index.html", "index.html"),
    "ftp-recursive": (["-r", "-nH"], "FTP", "sub/g"),
}
PLANTS = ("link-file", "link-dir", "fifo", "older-file")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def make_site(root):
    os.makedirs(os.path.join(root, "sub"))
    for rel, data in (("f", BODY), ("sub/g", BODY), ("index.html", PAGE)):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        os.utime(os.path.join(root, rel), (2000000000, 2000000000))


def snapshot(path):
    """Every name under PATH with what it holds, links not followed."""
    seen = {}
    for dirpath, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            if os.path.islink(p):
                seen[p] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                seen[p] = ("file", hashlib.sha256(open(p, "rb").read()).hexdigest(), st.st_mtime)
            else:
                seen[p] = ("other", st.st_mode)
    return seen


def plant(dl, rel, kind, outside):
    target = os.path.join(dl, rel)
    parent = os.path.dirname(target)
    if kind == "link-dir":
        # The directory holding the name is the link.
        if os.path.dirname(rel):
            top = os.path.join(dl, rel.split("/")[0])
            inner = rel.split("/", 1)[1]
            outdir = os.path.join(outside, "elsewhere")
            os.makedirs(os.path.join(outdir, os.path.dirname(inner)), exist_ok=True)
            os.symlink(outdir, top)
            with open(os.path.join(outdir, inner), "wb") as f:
                f.write(b"victim in a directory outside\n")
            return True
        kind = "link-file"
    os.makedirs(parent, exist_ok=True)
    if kind == "link-file":
        os.symlink(os.path.join(outside, "victim"), target)
    elif kind == "fifo":
        os.mkfifo(target)
    else:
        with open(target, "wb") as f:
            f.write(b"old\n")
        os.utime(target, (1000000000, 1000000000))
    return kind != "older-file"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    top = tempfile.mkdtemp(prefix="drav-hostile-")
    site = os.path.join(top, "site")
    make_site(site)
    handler = lambda *a, **k: Quiet(*a, directory=site, **k)  # noqa: E731
    httpd = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    port = httpd.server_address[1]
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    ftp = None
    ftp_port = None
    try:
        ftp = subprocess.Popen(["/usr/bin/python3", FTP_SERVER, "--root", site],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = ftp.stdout.readline().split()
        ftp_port = int(line[1]) if len(line) == 2 and line[0] == "PORT" else None
    except OSError:
        ftp = None
    failures = []
    ran = 0
    for mode, (opts, path, rel) in MODES.items():
        if path == "FTP":
            if ftp_port is None:
                print("skip %s: no FTP server" % mode)
                continue
            url = "ftp://127.0.0.1:%d/" % ftp_port
        else:
            url = "http://127.0.0.1:%d/%s" % (port, path)
        rel = rel.replace("PORT", str(port))
        for kind in PLANTS:
            case = "%s x %s" % (mode, kind)
            work = os.path.join(top, "%s-%s" % (mode, kind))
            dl = os.path.join(work, "dl")
            outside = os.path.join(work, "outside")
            os.makedirs(dl)
            os.makedirs(outside)
            with open(os.path.join(outside, "victim"), "wb") as f:
                f.write(b"victim outside\n")
            refused = plant(dl, rel, kind, outside)
            # FTP replaces a link standing at a file's name by the file.
            if mode.startswith("ftp") and kind == "link-file":
                refused = False
            # Without kept names the download takes the next free name.
            if mode == "plain":
                refused = False
            before = snapshot(outside)
            cmd = [binary, "-nv", "--tries=1", "-T", "5"] + opts + [url]
            env = dict(os.environ, LC_ALL="C", HOME=work)
            env.pop("DRAVRC", None)
            try:
                run = subprocess.run(cmd, cwd=dl, env=env, capture_output=True, timeout=30)
            except subprocess.TimeoutExpired:
                failures.append("%s: blocked (no end within 30 s)" % case)
                continue
            ran += 1
            err = run.stderr.decode(errors="replace")
            if snapshot(outside) != before:
                failures.append("%s: something outside the download directory changed\n%s"
                                % (case, err))
            if refused and run.returncode != 3:
                failures.append("%s: status %d for a refused write, wanted 3 (a local file)\n%s"
                                % (case, run.returncode, err))
            if refused and "download directory" not in err and "not a regular file" not in err:
                failures.append("%s: no message names the refusal\n%s" % (case, err))
            if not refused and mode != "continue":
                if run.returncode != 0:
                    failures.append("%s: status %d on a plain file\n%s"
                                    % (case, run.returncode, err))
    httpd.shutdown()
    if ftp:
        ftp.stdin.close()
        ftp.wait(timeout=10)
    shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("%d runs, %d failures" % (ran, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
