#!/usr/bin/env python3
"""HTTP benchmarks against a loopback nginx, Drav and curl alternating.

    bench/http.py BINARY big [SIZE_MIB] [ROUNDS]     one large file
    bench/http.py BINARY many [COUNT] [ROUNDS]       many small files, one run each
    bench/http.py BINARY pages [COUNT] [ROUNDS]      many 4 KiB pages, nginx gzip on

"big" serves a sparse file of SIZE_MIB (default 2048) and downloads it to
/dev/null; "many" serves COUNT (default 5000) files of 100 bytes, Drav reading
the URLs from an input file and curl getting them all in one invocation; both
store each file. Each
round runs both programs once; wall time, CPU time (user + system) and peak
resident size come from /usr/bin/time. The nginx access log gives the number of TCP
connections each program opened in the "many" runs.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "servers", "real_server.py")


def start_nginx(root, kind="nginx"):
    proc = subprocess.Popen([sys.executable, SERVER, kind, root], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line.startswith(b"PORT "):
        sys.exit("nginx did not start")
    return proc, int(line.split()[1])


def stop_nginx(proc):
    proc.stdin.close()
    rec = json.loads(proc.stdout.read() or b"{}")
    proc.wait()
    return rec


def run(argv, cwd):
    # /usr/bin/time measures from a small parent, so the peak resident size is
    # the program's own and not inherited from this interpreter.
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


def report(name, results):
    walls = sorted(r[0] for r in results)
    cpus = sorted(r[1] for r in results)
    rss = max(r[2] for r in results)
    print("%-5s wall best %.3f s median %.3f s | cpu best %.3f s median %.3f s | peak RSS %d KiB"
          % (name, walls[0], walls[len(walls) // 2], cpus[0], cpus[len(cpus) // 2], rss))


def bench_big(binary, size_mib, rounds):
    root = tempfile.mkdtemp(prefix="drav-bench-")
    os.chmod(root, 0o755)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(size_mib << 20)
    proc, port = start_nginx(root)
    url = "http://127.0.0.1:%d/big.bin" % port
    drav, curl = [], []
    try:
        for _ in range(rounds):
            drav.append(run([binary, "-q", "-O", "/dev/null", url], root))
            curl.append(run(["curl", "-s", "-o", "/dev/null", url], root))
    finally:
        stop_nginx(proc)
        shutil.rmtree(root, ignore_errors=True)
    print("one file of %d MiB, %d rounds" % (size_mib, rounds))
    report("drav", drav)
    report("curl", curl)


def bench_many(binary, count, rounds):
    root = tempfile.mkdtemp(prefix="drav-bench-")
    os.chmod(root, 0o755)
    site = os.path.join(root, "site")
    os.mkdir(site)
    for i in range(count):
        with open(os.path.join(site, "f%05d" % i), "wb") as f:
            f.write(b"x" * 100)
    proc, port = start_nginx(site)
    urls = ["http://127.0.0.1:%d/f%05d" % (port, i) for i in range(count)]
    with open(os.path.join(root, "urls"), "w") as f:
        f.write("\n".join(urls) + "\n")
    # Both programs store every file in the output directory.
    curl_argv = ["curl", "-s", "--remote-name-all"] + urls
    drav, curl = [], []
    out = os.path.join(root, "out")
    try:
        for _ in range(rounds):
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            drav.append(run([binary, "-q", "-i", os.path.join(root, "urls")], out))
            curl.append(run(curl_argv, out))
    finally:
        rec = stop_nginx(proc)
        shutil.rmtree(root, ignore_errors=True)
    print("%d files of 100 bytes, %d rounds; nginx saw %d connections for %d requests"
          % (count, rounds, len(rec.get("connections", [])), len(rec.get("requests", []))))
    for name, results in (("drav", drav), ("curl", curl)):
        report(name, results)
        print("      best %.0f requests/s" % (count / min(r[0] for r in results)))


def wire_bytes(rec):
    return sum(r.get("bytes_sent", 0) for r in rec.get("requests", []))


def page_text(i):
    # A page of a few KiB that compresses as real pages do, not as one
    # repeated byte does.
    words = ["the", "page", "link", "index", "of", "style", "section", "news", "item", "date"]
    out, seed = [], i + 1
    while sum(len(w) + 1 for w in out) < 4000:
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(words[(seed >> 16) % len(words)])
        if (seed >> 8) % 13 == 0:
            out.append('<a href="p%05d.html">%d</a>\n' % ((seed >> 4) % 5000, seed % 977))
    return "<html><head><title>Page %d</title></head><body>\n%s\n</body></html>\n" % (
        i, " ".join(out))


def bench_pages(binary, count, rounds):
    """COUNT pages of about 4 KiB from nginx with gzip on: Drav asking for
    compression on every URL of its input file (--compression=gzip), curl
    with --compressed, and Drav without compression; each run gets a fresh
    server, so its access log gives that run's bytes on the wire."""
    root = tempfile.mkdtemp(prefix="drav-bench-")
    os.chmod(root, 0o755)
    site = os.path.join(root, "site")
    os.mkdir(site)
    for i in range(count):
        with open(os.path.join(site, "p%05d.html" % i), "w") as f:
            f.write(page_text(i))
    plain = sum(os.path.getsize(os.path.join(site, n)) for n in os.listdir(site))
    out = os.path.join(root, "out")
    results = {"drav-gzip": [], "curl": [], "drav-none": []}
    wire = {k: 0 for k in results}
    try:
        for _ in range(rounds):
            for name in results:
                proc, port = start_nginx(site, "nginx-gzip")
                urls = ["http://127.0.0.1:%d/p%05d.html" % (port, i) for i in range(count)]
                with open(os.path.join(root, "urls"), "w") as f:
                    f.write("\n".join(urls) + "\n")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                if name == "curl":
                    argv = ["curl", "-s", "--compressed", "--remote-name-all"] + urls
                else:
                    argv = [binary, "-q", "--compression=" + name.split("-")[1], "-i",
                            os.path.join(root, "urls")]
                try:
                    results[name].append(run(argv, out))
                finally:
                    rec = stop_nginx(proc)
                wire[name] = wire_bytes(rec)
                saved = sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out))
                if saved != plain:
                    sys.exit("%s saved %d bytes, the pages hold %d" % (name, saved, plain))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d pages, %d bytes in all, %d rounds, nginx gzip on" % (count, plain, rounds))
    for name, res in results.items():
        report(name[:9], res)
        print("      best %.0f requests/s, %d bytes on the wire (%.1f %% of the pages)"
              % (count / min(r[0] for r in res), wire[name], 100.0 * wire[name] / plain))


def main():
    binary = os.path.abspath(sys.argv[1])
    mode = sys.argv[2]
    if mode == "pages":
        bench_pages(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 5000,
                    int(sys.argv[4]) if len(sys.argv) > 4 else 3)
        return
    if mode == "big":
        bench_big(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 2048,
                  int(sys.argv[4]) if len(sys.argv) > 4 else 5)
    else:
        bench_many(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 5000,
                   int(sys.argv[4]) if len(sys.argv) > 4 else 3)


if __name__ == "__main__":
    main()
