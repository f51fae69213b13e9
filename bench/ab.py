#!/usr/bin/env python3
"""Two builds of Drav side by side on the loopback workloads, alternating.

    bench/ab.py BEFORE AFTER crawl PAGES [ROUNDS]   recursive crawl of the generated site
    bench/ab.py BEFORE AFTER many COUNT [ROUNDS]    COUNT files of 100 bytes from an input file
    bench/ab.py BEFORE AFTER big SIZE_MIB [ROUNDS]  one sparse file to /dev/null
    bench/ab.py BEFORE AFTER ftptree FILES [ROUNDS] an FTP tree of FILES small files, -r

One nginx serves every run (bench/http.py's, with bench/crawl.py's site for
"crawl"); "ftptree" is served by the tests' pyftpdlib server instead, laid out
as the latency testbed's workload d (ten files of 1-4 KiB a directory, five
directories in each of the top ones), or by vsftpd with FTPD=vsftpd in the
environment (a process per session, where pyftpdlib serves every session on
one thread). To compare options rather than builds,
give a script that adds them, for example one that runs `drav -j 8 "$@"`. Each round runs both builds once, the order swapped from round to
round so neither always follows the other into a warm cache; every run gets a
fresh output directory. Prints each run (wall and CPU seconds from
/usr/bin/time, the one-minute load average when it started), then per build
the median, the spread (lowest to highest) and the median CPU, the ratio
of the medians and the median of the rounds' own ratios. A shared machine swings from round to round: take the ratio
as within noise unless it is outside both builds' spreads.
"""

import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from http import start_nginx, stop_nginx, run  # noqa: E402  (bench/http.py)
from crawl import generate  # noqa: E402


def start_ftp(root):
    server = os.path.join(HERE, "..", "tests", "servers", "ftp_server.py")
    proc = subprocess.Popen(["/usr/bin/python3", server, "--root", root], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line.startswith(b"PORT "):
        sys.exit("the FTP server did not start")
    return proc, int(line.split()[1])


def start_vsftpd(root, top):
    """vsftpd for ROOT, anonymous and passive, on a free loopback port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    empty = os.path.join(top, "empty")
    os.makedirs(empty, exist_ok=True)
    conf = os.path.join(top, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                "anonymous_enable=YES\nanon_root=%s\nno_anon_password=YES\nlocal_enable=NO\n"
                "write_enable=NO\npasv_enable=YES\npasv_min_port=%d\npasv_max_port=%d\n"
                "seccomp_sandbox=NO\nrun_as_launching_user=YES\nsecure_chroot_dir=%s\n"
                "xferlog_enable=NO\nmax_clients=64\nmax_per_ip=64\n"
                % (port, root, port + 1, port + 400, empty))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, port


def setup(case, size, root):
    """Return (served directory, argv after the binary, expected file count or None)."""
    if case == "crawl":
        generate(root, size)
        return root, lambda url: ["-r", "-l", "inf", "-nH", "-q", url], size + 51
    if case == "many":
        for i in range(size):
            with open(os.path.join(root, "f%05d" % i), "wb") as f:
                f.write(b"x" * 100)
        return root, None, size
    if case == "ftptree":
        rnd = random.Random(42)
        for k in range(size):
            d = os.path.join(root, "tree", "a%d" % (k // 50), "b%d" % (k // 10 % 5))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "file%03d.dat" % k), "wb") as f:
                f.write(rnd.randbytes(rnd.randint(1024, 4096)))
        return root, lambda url: ["-r", "-nv", "-o", "drav.log", url + "tree/"], size + 1
    if case == "big":
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(size << 20)
        return root, lambda url: ["-q", "-O", "/dev/null", url + "big.bin"], None
    sys.exit("unknown case " + case)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    builds = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
    case, size = sys.argv[3], int(sys.argv[4])
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    top = tempfile.mkdtemp(prefix="drav-ab-")
    site = os.path.join(top, "site")
    os.makedirs(site)
    served, args, expect = setup(case, size, site)
    subprocess.call(["chmod", "-R", "a+rX", top])
    vsftpd = case == "ftptree" and os.environ.get("FTPD") == "vsftpd"
    if vsftpd:
        proc, port = start_vsftpd(served, top)
        url = "ftp://127.0.0.1:%d/" % port
    elif case == "ftptree":
        proc, port = start_ftp(served)
        url = "ftp://127.0.0.1:%d/" % port
    else:
        proc, port = start_nginx(served)
        url = "http://127.0.0.1:%d/" % port
    if case == "many":
        urls = os.path.join(top, "urls")
        with open(urls, "w") as f:
            f.write("".join("%sf%05d\n" % (url, i) for i in range(size)))
        args = lambda _url: ["-q", "-i", urls]  # noqa: E731
    results = {b: [] for b in builds}
    print("%s %d, %d rounds; before %s, after %s" % (case, size, rounds, builds[0], builds[1]))
    try:
        for r in range(rounds):
            for b in (builds if r % 2 == 0 else builds[::-1]):
                out = os.path.join(top, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                load = os.getloadavg()[0]
                wall, cpu, rss = run([b] + args(url), out)
                got = sum(len(files) for _, _, files in os.walk(out))
                if expect is not None and got != expect:
                    sys.exit("%s took %d files of %d" % (b, got, expect))
                results[b].append((wall, cpu, load))
                print("round %d %-6s wall %.3f s cpu %.3f s load %.1f rss %d KiB" % (
                    r, "before" if b == builds[0] else "after", wall, cpu, load, rss), flush=True)
    finally:
        if vsftpd:
            proc.terminate()
            proc.wait()
        rec = {} if vsftpd else stop_nginx(proc)
        if case == "ftptree" and not vsftpd:
            print("server: %d control connections, %d commands" % (
                len(rec.get("connections", [])), len(rec.get("requests", []))))
        shutil.rmtree(top, ignore_errors=True)
    med = {}
    for name, b in (("before", builds[0]), ("after", builds[1])):
        walls = [x[0] for x in results[b]]
        med[b] = statistics.median(walls)
        print("%-6s wall median %.3f s (%.3f-%.3f) cpu median %.3f s load %.0f-%.0f" % (
            name, med[b], min(walls), max(walls), statistics.median(x[1] for x in results[b]),
            min(x[2] for x in results[b]), max(x[2] for x in results[b])))
    # Each round's two runs are neighbours in time, so their ratio is spared
    # the load swings between rounds that move both.
    pairs = sorted(a[0] / b[0] for a, b in zip(results[builds[1]], results[builds[0]]))
    print("after / before: %.3f of the medians; per round %.3f median (%.3f-%.3f)" % (
        med[builds[1]] / med[builds[0]], statistics.median(pairs), pairs[0], pairs[-1]))


if __name__ == "__main__":
    main()
