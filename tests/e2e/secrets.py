#!/usr/bin/env python3
"""A canary password never leaves the requests it was given for.

    secrets.py --binary DRAV

The password is given every way a user can give it (the user-info of the
URL, --http-password, --password, -e httppassword=..., --ftp-password, the
user-info of an FTP URL) to runs that go through Basic challenges, a
same-origin redirection, a crawl with link conversion and backups, a broken
link, cookies and the report file, a server echoing the credentials in a
Location, at every log level. After each run the
canary (and its Base64 and percent-escaped forms) must appear in no output
and in no file the run left: downloads, backups, the log file, the report,
the saved cookies. While a request stalls, /proc/PID/cmdline must show the
options but not the secret.
"""

import argparse
import base64
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

CANARY = "Cnry7xQz9"
USER = "alice"
AUTH = "Basic " + base64.b64encode(("%s:%s" % (USER, CANARY)).encode()).decode()
FORMS = [CANARY.encode(), base64.b64encode(("%s:%s" % (USER, CANARY)).encode()),
         AUTH.split()[1].encode()]

stall_seen = threading.Event()
stall_release = threading.Event()


class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    port = 0

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        # As a proxy it is asked for absolute URLs of itself.
        if self.path.startswith("http://"):
            self.path = "/" + self.path.split("/", 3)[3]
        if self.headers.get("Authorization") != AUTH:
            self.reply(401, b"", [("WWW-Authenticate", 'Basic realm="canary"')])
            return
        base = "http://127.0.0.1:%d" % self.port
        pages = {
            "/": ('<html><body><a href="sub/a.html">a</a> <a href="missing.html">m</a>'
                  ' <a href="/go">go</a> <a href="%s/abs.txt">abs</a>'
                  ' <a href="http://localhost:%d/elsewhere.zip">far</a>'
                  ' <img src="p.png"></body></html>' % (base, self.port)),
            "/sub/a.html": '<a href="../index.html">up</a> <a href="b.txt">b</a>',
            "/sub/b.txt": "b\n",
            "/abs.txt": "abs\n",
            "/p.png": "png\n",
            "/index.html": '<a href="sub/a.html">a</a>',
        }
        if self.path == "/go":
            self.reply(302, b"", [("Location", base + "/sub/b.txt")])
        elif self.path == "/echo":
            # A server that sends the credentials it was given back in a URL.
            echoed = "http://%s:%s@127.0.0.1:%d/sub/b.txt" % (USER, CANARY, self.port)
            self.reply(302, b"", [("Location", echoed), ("Content-Location", echoed)])
        elif self.path == "/stall":
            stall_seen.set()
            stall_release.wait(20)
            self.reply(200, b"late\n")
        elif self.path in pages:
            kind = "text/html" if self.path.endswith(("/", ".html")) else "text/plain"
            self.reply(200, pages[self.path].encode(),
                       [("Content-Type", kind), ("Set-Cookie", "sid=abc; Path=/")])
        else:
            self.reply(404, b"not here\n")


FTP_SERVER = r"""
import logging, sys, threading
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
auth = DummyAuthorizer()
auth.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm="elr")
handler = type("Handler", (FTPHandler,), {"authorizer": auth})
server = FTPServer(("127.0.0.1", 0), handler)
print("PORT %d" % server.address[1], flush=True)
threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
sys.stdin.read()
"""


def start_ftp(root):
    """pyftpdlib (Debian's, hence /usr/bin/python3) with the canary as the
    password of USER; no port without it."""
    try:
        proc = subprocess.Popen(["/usr/bin/python3", "-c", FTP_SERVER, root, USER, CANARY],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    except OSError:
        return None, None
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        proc.stdin.close()
        proc.wait(timeout=10)
        return None, None
    return proc, int(line[1])


def leaks(data):
    return [f.decode() for f in FORMS if f in data]


def files_under(path):
    for dirpath, _, names in os.walk(path):
        for n in names:
            yield os.path.join(dirpath, n)


def run_case(binary, top, name, args, failures, home_files=None, expect=(), env_add=None):
    work = os.path.join(top, name)
    home = os.path.join(work, "home")
    os.makedirs(home)
    for rel, text in (home_files or {}).items():
        with open(os.path.join(home, rel), "w") as f:
            f.write(text)
        os.chmod(os.path.join(home, rel), 0o600)
    env = dict(os.environ, LC_ALL="C", HOME=home)
    env.pop("DRAVRC", None)
    for var in ("http_proxy", "https_proxy", "ftp_proxy"):
        env.pop(var, None)
    env.update(env_add or {})
    args = [a.replace("{home}", home) for a in args]
    cmd = [binary, "--tries=1", "-T", "10", "--report=report.json",
           "--save-cookies=cookies.txt", "--keep-session-cookies"] + args
    try:
        run = subprocess.run(cmd, cwd=work, env=env, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        failures.append("%s: no end within 60 s" % name)
        return
    for stream, data in (("stdout", run.stdout), ("stderr", run.stderr)):
        found = leaks(data)
        if found:
            failures.append("%s: %s shows %s" % (name, stream, found))
    for path in files_under(work):
        if path.startswith(home + os.sep):
            continue  # the user's own startup files
        with open(path, "rb") as f:
            found = leaks(f.read())
        if found:
            failures.append("%s: %s holds %s" % (name, os.path.relpath(path, work), found))
    # The runs must have done what they were for, or their silence proves nothing.
    for rel in ("report.json",) + tuple(expect):
        if not os.path.exists(os.path.join(work, rel)):
            failures.append("%s: no %s (status %d)\n%s"
                            % (name, rel, run.returncode, run.stderr.decode(errors="replace")))


def check_cmdline(binary, top, port, failures):
    """Reads the process list entry while a request stalls."""
    work = os.path.join(top, "cmdline")
    os.makedirs(work)
    env = dict(os.environ, LC_ALL="C", HOME=work)
    env.pop("DRAVRC", None)
    url = "http://%s:%s@127.0.0.1:%d/stall" % (USER, CANARY, port)
    cmd = [binary, "-q", "--tries=1", "--http-user=" + USER, "--http-password=" + CANARY,
           "--password", CANARY, "--proxy-password=" + CANARY, "-e", "ftp_password = " + CANARY,
           "--header=Authorization: " + AUTH, url]
    stall_seen.clear()
    stall_release.clear()
    proc = subprocess.Popen(cmd, cwd=work, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not stall_seen.wait(20):
            failures.append("cmdline: the stalling request never came")
            return
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            shown = f.read()
        found = leaks(shown)
        if found:
            failures.append("cmdline: /proc/PID/cmdline shows %s: %r" % (found, shown))
        for option in (b"--http-password=", b"--password\0", b"--proxy-password=",
                       b"ftp_password = ", b"--header=Authorization:", b"127.0.0.1"):
            if option not in shown:
                failures.append("cmdline: %r is no longer visible: %r" % (option, shown))
    finally:
        stall_release.set()
        proc.wait(timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    binary = os.path.abspath(ap.parse_args().binary)
    top = tempfile.mkdtemp(prefix="drav-secrets-")
    httpd = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Site)
    httpd.daemon_threads = True
    port = Site.port = httpd.server_address[1]
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    ftp_root = os.path.join(top, "ftp-root")
    os.makedirs(os.path.join(ftp_root, "dir", "sub"))
    for rel in ("dir/f.txt", "dir/sub/g.txt"):
        with open(os.path.join(ftp_root, rel), "w") as f:
            f.write("ftp file\n")
    ftp, ftp_port = start_ftp(ftp_root)

    crawl = ["-r", "-l", "3", "-k", "-K", "-p", "-e", "robots=off"]
    in_url = "http://%s:%s@127.0.0.1:%d/" % (USER, CANARY, port)
    plain = "http://127.0.0.1:%d/" % port
    given = {
        "url": ([], in_url),
        "http-password": (["--http-user=" + USER, "--http-password=" + CANARY], plain),
        "password": (["--user=" + USER, "--password=" + CANARY], plain),
        "execute": (["-e", "http_user=" + USER, "-e", "httppassword = " + CANARY], plain),
    }
    levels = {"quiet": ["-q"], "brief": ["-nv"], "normal": [], "verbose": ["-v", "-S"],
              "debug": ["-d", "-S"]}
    site = "127.0.0.1:%d/" % port
    crawled = (site + "sub/b.txt", site + "index.html.orig", site + "abs.txt", "cookies.txt")
    failures = []
    runs = 0
    for how, (opts, url) in given.items():
        for level, level_opts in levels.items():
            run_case(binary, top, "%s-%s" % (how, level), level_opts + opts + crawl + [url],
                     failures, expect=crawled)
            runs += 1
    # The log file at -d, and spider mode with its broken-link list.
    run_case(binary, top, "logfile-debug", ["-d", "-o", "log.txt"] + crawl + [in_url], failures,
             expect=crawled + ("log.txt",))
    run_case(binary, top, "spider", ["-d", "--spider", "-r", "-e", "robots=off", in_url], failures)
    run_case(binary, top, "startup-file", ["-d"] + crawl + [plain], failures,
             {".dravrc": "http_user = %s\nhttp_password = %s\n" % (USER, CANARY)}, crawled)
    # The user's own input file names the URL; the proxy has a password too.
    run_case(binary, top, "input-file", ["-d", "-i", "{home}/urls"] + crawl, failures,
             {"urls": in_url + "\n"}, crawled)
    run_case(binary, top, "proxy", ["-d", "-S"] + crawl + [in_url], failures, expect=crawled,
             env_add={"http_proxy": "http://proxy:%s@127.0.0.1:%d/" % (CANARY, port)})
    # -S and -d show the server's own head with the echoed Location.
    run_case(binary, top, "echoed-location", ["-d", "-S", in_url + "echo"], failures,
             expect=("echo",))
    runs += 6
    if ftp_port:
        ftp_url = "ftp://%s:%s@127.0.0.1:%d/dir/" % (USER, CANARY, ftp_port)
        ftp_site = "127.0.0.1:%d/dir/" % ftp_port
        got = (ftp_site + "f.txt", ftp_site + "sub/g.txt")
        run_case(binary, top, "ftp-url-debug", ["-d", "-S", "-r", ftp_url], failures,
                 expect=got)
        run_case(binary, top, "ftp-option-debug",
                 ["-d", "-r", "--ftp-user=" + USER, "--ftp-password=" + CANARY,
                  "ftp://127.0.0.1:%d/dir/" % ftp_port], failures, expect=got)
        runs += 2
    else:
        print("skip FTP: no pyftpdlib")
    check_cmdline(binary, top, port, failures)
    runs += 1

    httpd.shutdown()
    if ftp:
        ftp.stdin.close()
        ftp.wait(timeout=10)
    shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("%d runs, %d failures" % (runs, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
