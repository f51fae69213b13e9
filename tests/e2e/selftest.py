#!/usr/bin/env python3
"""The harness's own test: runs selftest/cases.json against a stand-in client
and checks that each case yields exactly the problems it lists (none, or
one per expectation that is meant to fail)."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import runner  # noqa: E402


def main():
    base = os.path.join(HERE, "selftest")
    with open(os.path.join(base, "cases.json")) as f:
        cases = json.load(f)
    binary = os.path.join(base, "fake_client.py")
    failed = 0
    for case in cases:
        problems = runner.run_case(case, binary, "0", base)
        wanted = case["selftest_problems"]
        missing = [w for w in wanted if not any(w in p for p in problems)]
        unexpected = [p for p in problems if not any(w in p for w in wanted)]
        if missing or unexpected:
            failed += 1
            print("FAIL %s" % case["name"])
            for w in missing:
                print("  not reported: %s" % w)
            for p in unexpected:
                print("  reported: %s" % p.replace("\n", "\n    "))
        else:
            print("ok   %s" % case["name"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
