#!/usr/bin/env python3
"""Run the latency workloads against the testbed (testbed.sh up; servers.sh start first).

  bench.py [--rounds N] [--label TEXT] [--only PROG-SUBSTRING] WORKLOAD...

WORKLOAD is a (200 MiB file), b (500 x 8 KiB by list), c (1,000-page crawl), d (FTP tree),
cdef (httrack with its shipped defaults on the crawl; about 1,050 s, run it once),
c1 (httrack -c1 on the crawl: one file a second, about 1,050 s as well, run it once),
bx (Drav on workload b with --no-http-keep-alive: a new connection per URL).
Every client runs inside the cli namespace.  Programs alternate within a round and the order
rotates from round to round.  Each run gets a fresh output directory, is checked for
completeness (file count, sizes, and byte-for-byte where the client does not rewrite files),
then deleted.  nginx's access log gives the number of TCP connections and requests per run
(FTP: pyftpdlib's log gives the control sessions and transfers).  Results are appended as
JSON lines to results/results.jsonl and a markdown table is printed.
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Data, logs and outputs stay out of the source tree.
WORK = os.environ.get("WORK", "/tmp/drav-latbench")
RUN = os.environ.get("RUN", os.path.join(WORK, "run"))
DATA = os.environ.get("DATA", os.path.join(WORK, "data"))
OUT = os.environ.get("OUT", os.path.join(WORK, "out"))
CLI_NS = os.environ.get("CLI_NS", "drav-lat-cli")
DRAV = os.environ.get("DRAV", os.path.join(HERE, "..", "..", "build", "release", "drav"))
SRV = "10.250.0.1"
RESULTS = os.environ.get("RESULTS", os.path.join(WORK, "results"))


def curl_config(path):
    with open(path, "w") as f:
        for i in range(500):
            f.write('url = "http://%s/small/f%03d.bin"\noutput = "f%03d.bin"\n' % (SRV, i, i))
    return path


def programs(w):
    big = "http://%s/big.bin" % SRV
    lst = os.path.join(DATA, "small-urls.txt")
    site = "http://%s/site/index.html" % SRV
    ftp = "ftp://%s/tree/" % SRV
    if w == "a":
        return [
            ("drav", [DRAV, "-q", big]),
            ("drav -j8", [DRAV, "-q", "-j", "8", big]),
            ("curl", ["curl", "-s", "-o", "big.bin", big]),
            ("aria2c -x1", ["aria2c", "-q", "-x1", "-s1", big]),
            ("aria2c -x8", ["aria2c", "-q", "-x8", "-s8", big]),
        ]
    if w == "b":
        conf = curl_config(os.path.join(RUN, "curl-small.conf"))
        return [
            ("drav -i", [DRAV, "-q", "-i", lst]),
            ("drav -j8 -i", [DRAV, "-q", "-j", "8", "-i", lst]),
            ("curl -K", ["curl", "-s", "-K", conf]),
            ("aria2c -j1", ["aria2c", "-q", "-i", lst, "-j1"]),
            ("aria2c -j8", ["aria2c", "-q", "-i", lst, "-j8"]),
        ]
    if w == "bx":  # what a server that ignores HTTP/1.0 keep-alive would cost
        return [("drav -i --no-http-keep-alive", [DRAV, "-q", "--no-http-keep-alive", "-i", lst])]
    tuned = ["--disable-security-limits", "-%c1000", "-A1000000000", "-%N0"]
    if w == "c":
        return [
            ("drav -r", [DRAV, "-r", "-l", "inf", "-np", "-nv", "-o", "drav.log", site]),
            ("drav -j8 -r", [DRAV, "-j", "8", "-r", "-l", "inf", "-np", "-nv", "-o", "drav.log", site]),
            ("httrack -c8 tuned", ["httrack", site, "-O", "ht", "-q", "-c8"] + tuned),
            ("httrack -c64 tuned", ["httrack", site, "-O", "ht", "-q", "-c64"] + tuned),
        ]
    if w == "c1":  # one connection: httrack's per-connection pace makes this ~1,050 s
        return [("httrack -c1 tuned", ["httrack", site, "-O", "ht", "-q", "-c1"] + tuned)]
    if w == "cdef":  # httrack as shipped (8 connections, security limits on): ~1 file/s
        return [("httrack default", ["httrack", site, "-O", "ht", "-q"])]
    if w == "d":
        return [
            ("drav -r", [DRAV, "-r", "-nv", "-o", "drav.log", ftp]),
            ("drav -j8 -r", [DRAV, "-j", "8", "-r", "-nv", "-o", "drav.log", ftp]),
            ("lftp mirror --parallel=1", ["lftp", "-e",
                                          "set cmd:fail-exit yes; mirror --parallel=1 tree tree; bye",
                             "ftp://%s/" % SRV]),
            ("lftp mirror --parallel=8", ["lftp", "-e",
                                          "set cmd:fail-exit yes; mirror --parallel=8 tree tree; bye",
                                          "ftp://%s/" % SRV]),
        ]
    raise SystemExit("unknown workload " + w)


def rel_files(root):
    out = []
    for d, _, files in os.walk(root):
        for f in files:
            out.append(os.path.relpath(os.path.join(d, f), root))
    return sorted(out)


def check(w, name, out):
    """Return (ok, note)."""
    if w == "a":
        p = os.path.join(out, "big.bin")
        if not os.path.exists(p):
            return False, "no big.bin: %s" % os.listdir(out)
        same = filecmp.cmp(p, os.path.join(DATA, "www", "big.bin"), shallow=False)
        return same, "size %d%s" % (os.path.getsize(p), "" if same else " DIFFERS")
    if w.startswith("b"):
        src = os.path.join(DATA, "www", "small")
        names = sorted(os.listdir(src))
        good = sum(1 for n in names if os.path.exists(os.path.join(out, n))
                   and filecmp.cmp(os.path.join(src, n), os.path.join(out, n), shallow=False))
        return good == len(names), "%d/%d files identical" % (good, len(names))
    if w.startswith("c"):
        src = os.path.join(DATA, "www", "site")
        base = os.path.join(out, "ht", SRV, "site") if name.startswith("httrack") else os.path.join(out, SRV, "site")
        want = rel_files(src)
        have = [r for r in want if os.path.exists(os.path.join(base, r))]
        imgs_ok = all(filecmp.cmp(os.path.join(src, r), os.path.join(base, r), shallow=False)
                      for r in have if r.endswith(".png"))
        extra = len(rel_files(base)) - len(have) if os.path.isdir(base) else 0
        return (len(have) == len(want) and imgs_ok), "%d/%d files (%d html), %d extra%s" % (
            len(have), len(want), sum(r.endswith(".html") for r in have), extra,
            "" if imgs_ok else ", images differ")
    if w == "d":
        src = os.path.join(DATA, "ftp", "tree")
        base = os.path.join(out, SRV, "tree") if name.startswith("drav") else os.path.join(out, "tree")
        want = rel_files(src)
        good = sum(1 for r in want if os.path.exists(os.path.join(base, r))
                   and filecmp.cmp(os.path.join(src, r), os.path.join(base, r), shallow=False))
        extra = len(rel_files(base)) - good if os.path.isdir(base) else 0
        return good == len(want), "%d/%d files identical, %d extra" % (good, len(want), extra)


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def server_counts(w, before_http, before_ftp):
    if w[0] in "abc":
        with open(os.path.join(RUN, "nginx-access.log")) as f:
            f.seek(before_http)
            lines = f.read().splitlines()
        conns = {l.split()[1] for l in lines if l.strip()}
        return "%d conn, %d req" % (len(conns), len(lines))
    with open(os.path.join(RUN, "ftpd.log"), errors="replace") as f:
        f.seek(before_ftp)
        text = f.read()
    return "%d ctrl sessions, %d RETR, %d CWD" % (
        text.count("FTP session opened"), text.count("] RETR "), text.count("] CWD "))


def one_run(w, name, cmd, rnd):
    out = os.path.join(OUT, w, "%s-%d" % (name.split()[0], rnd))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    # refresh ARP so no run pays for neighbour resolution
    subprocess.run(["ip", "netns", "exec", CLI_NS, "ping", "-c", "1", "-W", "1", SRV],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bh = log_size(os.path.join(RUN, "nginx-access.log"))
    bf = log_size(os.path.join(RUN, "ftpd.log"))
    load = os.getloadavg()[0]
    t0 = time.monotonic()
    p = subprocess.run(["ip", "netns", "exec", CLI_NS] + cmd, cwd=out, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
    wall = time.monotonic() - t0
    time.sleep(0.3)  # let the servers flush their logs
    ok, note = check(w, name, out)
    srv = server_counts(w, bh, bf)
    rec = dict(workload=w, program=name, round=rnd, wall=round(wall, 3), rc=p.returncode,
               complete=ok, check=note, server=srv, load1=round(load, 2),
               delay=open(os.path.join(RUN, "delay")).read().strip(),
               cmd=" ".join(cmd), time=time.strftime("%Y-%m-%d %H:%M:%S"))
    if p.returncode != 0 or not ok:
        rec["output_tail"] = p.stdout.decode(errors="replace")[-800:]
    shutil.rmtree(out, ignore_errors=True)
    return rec


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("workloads", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--label", default="")
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    os.makedirs(RESULTS, exist_ok=True)
    for w in a.workloads:
        progs = [p for p in programs(w) if a.only in p[0]]
        recs = []
        for r in range(a.rounds):
            k = r % len(progs)
            for name, cmd in progs[k:] + progs[:k]:
                rec = one_run(w, name, cmd, r)
                rec["label"] = a.label
                recs.append(rec)
                with open(os.path.join(RESULTS, "results.jsonl"), "a") as f:
                    f.write(json.dumps(rec) + "\n")
                print("%s r%d %-34s %8.3f s rc=%d %s | %s | %s" % (
                    w, r, name, rec["wall"], rec["rc"], "OK" if rec["complete"] else "INCOMPLETE",
                    rec["check"], rec["server"]), flush=True)
        print_table(w, progs, recs)


def print_table(w, progs, recs):
    med = {}
    for name, _ in progs:
        walls = [r["wall"] for r in recs if r["program"] == name]
        med[name] = statistics.median(walls)
    ref = next((m for n, m in med.items() if n.startswith("drav")), None)
    print("\n| program | median wall s | ratio vs Drav | runs (s) | notes |\n|---|---|---|---|---|")
    for name, _ in progs:
        rs = [r for r in recs if r["program"] == name]
        notes = "%s; %s" % (rs[-1]["check"], rs[-1]["server"])
        if not all(r["complete"] and r["rc"] == 0 for r in rs):
            notes += "; NOT ALL COMPLETE/rc0"
        print("| %s | %.2f | %.2f | %s | %s |" % (name, med[name], med[name] / ref if ref else 0,
                                                ", ".join("%.2f" % r["wall"] for r in rs), notes))
    print()


if __name__ == "__main__":
    main()
