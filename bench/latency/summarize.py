#!/usr/bin/env python3
"""Summarise results/results.jsonl: one markdown table per (label, workload).

  summarize.py [LABEL...]      default: every label found
"""
import collections
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Data, logs and outputs stay out of the source tree.
WORK = os.environ.get("WORK", "/tmp/drav-latbench")
RESULTS = os.environ.get("RESULTS", os.path.join(WORK, "results"))
rows = [json.loads(l) for l in open(os.path.join(RESULTS, "results.jsonl")) if l.strip()]
labels = sys.argv[1:] or sorted({r["label"] for r in rows})
groups = collections.OrderedDict()
for r in rows:
    if r["label"] in labels:
        groups.setdefault((r["label"], r["workload"]), collections.OrderedDict()).setdefault(
            r["program"], []).append(r)

drav_median = {}
for (label, w), progs in groups.items():
    for name, rs in progs.items():
        if name.startswith("drav") and len(w) == 1:  # base workloads a b c d are the reference
            drav_median[(label, w)] = statistics.median(x["wall"] for x in rs)

for (label, w), progs in groups.items():
    delay = next(iter(progs.values()))[0]["delay"]
    print("### %s, workload %s (wirefilter one-way delay %s ms)\n" % (label, w, delay))
    print("| program | median wall s | ratio vs Drav | runs s | complete | server side |")
    print("|---|---|---|---|---|---|")
    ref = drav_median.get((label, w[0]))
    for name, rs in progs.items():
        m = statistics.median(x["wall"] for x in rs)
        ok = all(x["complete"] and x["rc"] == 0 for x in rs)
        print("| %s | %.2f | %s | %s | %s | %s |" % (
            name, m, "%.2f" % (m / ref) if ref else "-", ", ".join("%.2f" % x["wall"] for x in rs),
            ("yes: " if ok else "NO: ") + rs[-1]["check"], rs[-1]["server"]))
    print()
