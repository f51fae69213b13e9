#!/usr/bin/env python3
"""Connect time to a dual-stack name whose IPv6 address never answers.

    sudo bench/connect.py DRAV [RUNS]

In a network namespace of its own (root), 2001:db8::dead sits on the
loopback behind an nftables rule that drops every packet to it, and a
private hosts file (bind-mounted over /etc/hosts in a mount namespace of the
child alone) maps dual.test to it and to 127.0.0.1. A server on both
families answers a 1 KiB file. Each client fetches it RUNS times (default 9),
interleaved; the table shows the median and worst wall time of a whole
fetch. curl runs with its defaults (it races the families too).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DEAD = "2001:db8::dead"
SERVER = r"""
import socket
l = socket.socket(socket.AF_INET6)
l.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
l.bind(("::", 0))
l.listen(64)
print("PORT", l.getsockname()[1], flush=True)
body = b"x" * 1024
while True:
    c, _ = l.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        got = c.recv(4096)
        if not got:
            break
        data += got
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" + body)
    c.close()
"""


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    ns = "drav-bench-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    tmp = tempfile.mkdtemp()
    server = None
    try:
        for argv in (["ip", "-n", ns, "link", "set", "lo", "up"],
                     ["ip", "-n", ns, "addr", "add", DEAD + "/128", "dev", "lo", "nodad"],
                     ["ip", "netns", "exec", ns, "nft", "add", "table", "inet", "b"],
                     ["ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "b", "out",
                      "{ type filter hook output priority 0 ; }"],
                     ["ip", "netns", "exec", ns, "nft", "add", "rule", "inet", "b", "out",
                      "ip6", "daddr", DEAD, "drop"]):
            subprocess.run(argv, check=True)
        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s dual.test\n127.0.0.1 dual.test\n" % DEAD)
        server = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", SERVER],
                                  stdout=subprocess.PIPE)
        port = int(server.stdout.readline().split()[1])
        url = "http://dual.test:%d/f" % port
        wrap = ["ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c",
                'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        order = subprocess.run(wrap + ["getent", "ahosts", "dual.test"],
                               capture_output=True, text=True).stdout.split()[0]
        clients = {
            "drav": [binary, "-q", "-O", "/dev/null", "--connect-timeout=30", url],
            "drav --prefer-family=IPv6": [binary, "-q", "-O", "/dev/null",
                                          "--prefer-family=IPv6", "--connect-timeout=30", url],
            "curl": ["curl", "-s", "-o", "/dev/null", "--connect-timeout", "30", url],
            "drav -4 (no IPv6 attempt)": [binary, "-q", "-O", "/dev/null", "-4", url],
            "curl -4 (no IPv6 attempt)": ["curl", "-s", "-o", "/dev/null", "-4", url],
        }
        times = {name: [] for name in clients}
        env = dict(os.environ, HOME=tmp)
        env.pop("DRAVRC", None)
        for _ in range(runs):
            for name, argv in clients.items():
                start = time.monotonic()
                r = subprocess.run(wrap + argv, env=env, cwd=tmp)
                took = time.monotonic() - start
                if r.returncode != 0:
                    print("%s failed (status %d)" % (name, r.returncode))
                times[name].append(took)
        print("system order puts %s first; %d runs each" % (order, runs))
        print("| client | median | worst |")
        print("|---|---|---|")
        for name, t in times.items():
            print("| %s | %.3f s | %.3f s |" % (name, statistics.median(t), max(t)))
    finally:
        if server:
            server.kill()
        subprocess.run(["ip", "netns", "del", ns])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
