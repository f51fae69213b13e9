#!/usr/bin/env python3
"""One large file over TLS from a loopback nginx, Drav and curl alternating.

    bench/https.py BINARY [SIZE_MIB] [ROUNDS]

nginx (through tests/servers/real_server.py, which makes a certificate
authority and a server certificate with openssl) serves a sparse file of
SIZE_MIB (default 2048); each round downloads it once with each program to
/dev/null, both verifying the server against the test authority. Wall time,
CPU time (user + system) and peak resident size come from /usr/bin/time.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "servers", "real_server.py")


def run(argv, cwd):
    fd, out = tempfile.mkstemp(prefix="drav-bench-time-")
    os.close(fd)
    status = subprocess.call(["/usr/bin/time", "-f", "%e %U %S %M", "-o", out] + argv, cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fields = open(out).read().split()
    os.unlink(out)
    if status != 0:
        sys.exit("%s failed with status %d" % (argv[0], status))
    wall, user, system, rss = fields[-4:]
    return float(wall), float(user) + float(system), int(rss)


def report(name, results, size_mib):
    walls = sorted(r[0] for r in results)
    cpus = sorted(r[1] for r in results)
    rss = max(r[2] for r in results)
    print("%-5s wall best %.3f s median %.3f s (best %.0f MiB/s) | cpu median %.3f s | "
          "peak RSS %d KiB" % (name, walls[0], walls[len(walls) // 2], size_mib / walls[0],
                               cpus[len(cpus) // 2], rss))


def main():
    binary = os.path.abspath(sys.argv[1])
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    root = tempfile.mkdtemp(prefix="drav-bench-")
    os.chmod(root, 0o755)
    site = os.path.join(root, "site")
    os.mkdir(site)
    with open(os.path.join(site, "big.bin"), "wb") as f:
        f.truncate(size_mib << 20)
    pki = os.path.join(root, "pki")
    proc = subprocess.Popen([sys.executable, SERVER, "nginx-tls", site, pki, "good"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line.startswith(b"PORT "):
        sys.exit("nginx did not start")
    url = "https://127.0.0.1:%d/big.bin" % int(line.split()[1])
    ca = os.path.join(pki, "ca.pem")
    drav, curl = [], []
    try:
        for _ in range(rounds):
            drav.append(run([binary, "-q", "--ca-certificate=" + ca, "-O", "/dev/null", url], root))
            curl.append(run(["curl", "-s", "--cacert", ca, "-o", "/dev/null", url], root))
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("one file of %d MiB over TLS, %d rounds" % (size_mib, rounds))
    report("drav", drav, size_mib)
    report("curl", curl, size_mib)


if __name__ == "__main__":
    main()
