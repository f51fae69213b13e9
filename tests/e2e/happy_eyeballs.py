#!/usr/bin/env python3
"""Connecting to a dual-stack name whose IPv6 address never answers.

    happy_eyeballs.py --binary DRAV

Needs root (exits 77, skipped, otherwise or when a network namespace, an
nftables rule or a private mount cannot be had). The test makes a network
namespace of its own with 2001:db8::dead on its loopback and an nftables
rule that drops every packet to it, so a connect there neither succeeds nor
fails. Names are mapped by a private hosts file bind-mounted over /etc/hosts
in a mount namespace of the child alone; the machine's own file is never
touched. A web server listens on both families inside the namespace.

Checked: with the dead address tried first the download still starts within
a fraction of the connect time-out; -4 never tries it; -6 has only it and
fails after the connect time-out (bounded without signals); a name mapped to
::1 and the literal [::1] download over IPv6; -4 with a name that has only
an IPv6 address fails at once.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

DEAD = "2001:db8::dead"
BODY = b"both families\n" * 64
HOSTS = ("127.0.0.1 localhost\n"
         "%s dual.test\n"
         "127.0.0.1 dual.test\n"
         "::1 six.test\n"
         "%s dead.test\n") % (DEAD, DEAD)

SERVER = r"""
import socket, sys
body = sys.stdin.buffer.read()
l = socket.socket(socket.AF_INET6)
l.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("::", 0))
l.listen(16)
print("PORT", l.getsockname()[1], flush=True)
while True:
    c, _ = l.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        got = c.recv(4096)
        if not got:
            break
        data += got
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
              % len(body) + body)
    c.close()
"""


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=60, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if os.geteuid() != 0:
        skip("not root")
    for tool in ("ip", "nft", "unshare", "mount"):
        if not shutil.which(tool):
            skip(tool + " missing")

    ns = "drav-he-%d" % os.getpid()
    if run(["ip", "netns", "add", ns]).returncode != 0:
        skip("no network namespaces here")
    server = None
    tmp = tempfile.mkdtemp(prefix="drav-he-")
    problems = []
    try:
        setup = [
            ["ip", "-n", ns, "link", "set", "lo", "up"],
            ["ip", "-n", ns, "addr", "add", DEAD + "/128", "dev", "lo", "nodad"],
            ["ip", "netns", "exec", ns, "nft", "add", "table", "inet", "drav_he"],
            ["ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "drav_he", "out",
             "{ type filter hook output priority 0 ; }"],
            ["ip", "netns", "exec", ns, "nft", "add", "rule", "inet", "drav_he", "out",
             "ip6", "daddr", DEAD, "drop"],
        ]
        for argv in setup:
            r = run(argv)
            if r.returncode != 0:
                skip("%s: %s" % (" ".join(argv), r.stderr.decode(errors="replace").strip()))

        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write(HOSTS)
        server = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", SERVER],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        server.stdin.write(BODY)
        server.stdin.close()
        line = server.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("server did not start: %r" % line)
        port = int(line.split()[1])

        # Inside the namespace, in a mount namespace of its own where the
        # private hosts file stands in for /etc/hosts.
        wrapper = ["ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c",
                   'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        probe = run(wrapper + ["getent", "ahosts", "dual.test"])
        if probe.returncode != 0 or DEAD not in probe.stdout.decode():
            skip("the private hosts file is not read: %s" % probe.stderr.decode().strip())

        home = os.path.join(tmp, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and k not in ("DRAVRC", "TERM", "COLUMNS")}
        env.update(HOME=home, LC_ALL="C")

        def drav(name, extra, url, want_status, max_seconds, min_seconds=0.0,
                 contains=(), absent=()):
            cwd = os.path.join(tmp, name)
            os.mkdir(cwd)
            start = time.monotonic()
            r = run(wrapper + [args.binary, "-v", "-t", "1", "-O", "out"] + extra + [url],
                    cwd=cwd, env=env, stdin=subprocess.DEVNULL)
            took = time.monotonic() - start
            err = r.stderr.decode("utf-8", "replace")
            label = "%s (%.2f s)" % (name, took)
            if r.returncode != want_status:
                problems.append("%s: status %d, wanted %d\n%s" % (label, r.returncode,
                                                                  want_status, err))
                return
            if not min_seconds <= took <= max_seconds:
                problems.append("%s: took outside %.1f..%.1f s\n%s" % (label, min_seconds,
                                                                      max_seconds, err))
            for text in contains:
                if text not in err:
                    problems.append("%s: no %r in\n%s" % (label, text, err))
            for text in absent:
                if text in err:
                    problems.append("%s: %r in\n%s" % (label, text, err))
            if want_status == 0:
                with open(os.path.join(cwd, "out"), "rb") as f:
                    if f.read() != BODY:
                        problems.append(label + ": wrong body")

        url = "http://dual.test:%d/f" % port
        # The dead address leads: its attempt gets a quarter of a second,
        # then IPv4 starts beside it and wins.
        drav("ipv6-first", ["--prefer-family=IPv6", "--connect-timeout=30"], url, 0, 3.0,
             contains=["Connecting to dual.test|%s|:%d... no answer yet." % (DEAD, port),
                       "Connecting to dual.test|127.0.0.1|:%d... connected." % port])
        # The system's order, whichever family it puts first.
        drav("system-order", ["--connect-timeout=30"], url, 0, 3.0)
        drav("inet4-only", ["-4", "--connect-timeout=30"], url, 0, 3.0,
             absent=["|%s|" % DEAD])
        # Only the dead address is left: the connect time-out ends the try.
        drav("inet6-only", ["-6", "--connect-timeout=1"], url, 4, 6.0, min_seconds=1.0,
             contains=["Connecting to dual.test|%s|:%d... failed: Connection timed out."
                       % (DEAD, port)])
        drav("ipv6-loopback", [], "http://six.test:%d/f" % port, 0, 3.0,
             contains=["Connecting to six.test|::1|:%d... connected." % port])
        drav("ipv6-literal", [], "http://[::1]:%d/f" % port, 0, 3.0,
             contains=["Connecting to [::1]:%d... connected." % port])
        # A name with no address of the family asked for fails at once.
        drav("inet4-only-without-ipv4", ["-4"], "http://six.test:%d/f" % port, 4, 3.0,
             contains=["six.test has no address of the family asked for."])
    finally:
        if server:
            server.kill()
            server.wait()
        run(["ip", "netns", "del", ns])
        shutil.rmtree(tmp, ignore_errors=True)

    for p in problems:
        print("FAIL: " + p)
    if problems:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
