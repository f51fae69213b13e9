#!/usr/bin/env python3
"""A converted mirror of the bundled site has no broken internal links.

    linkcheck.py --binary DRAV

Serves tests/e2e/cases/recursive/site from the static test server, mirrors
it with `-r -l inf -k -p -nH`, and runs linkchecker offline over the local
copy. Exits 77 (skipped) when linkchecker is not installed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "cases", "recursive", "site")
SERVER = os.path.join(HERE, "..", "servers", "http_server.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    checker = shutil.which("linkchecker")
    if not checker:
        print("linkchecker is not installed; skipped")
        return 77
    tmp = tempfile.mkdtemp(prefix="drav-linkcheck-")
    # linkchecker run as root reads the files as an unprivileged user.
    os.chmod(tmp, 0o755)
    config = os.path.join(tmp, "server.json")
    with open(config, "w") as f:
        json.dump({"type": "static", "root": SITE}, f)
    server = subprocess.Popen([sys.executable, SERVER, config], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        if not line.startswith("PORT "):
            print("the test server did not start")
            return 1
        port = int(line.split()[1])
        mirror = os.path.join(tmp, "mirror")
        os.mkdir(mirror)
        status = subprocess.call([binary, "-r", "-l", "inf", "-k", "-p", "-nH", "-q",
                                  "http://127.0.0.1:%d/" % port], cwd=mirror,
                                 stdin=subprocess.DEVNULL, timeout=60)
        if status != 0:
            print("drav exited with %d" % status)
            return 1
        subprocess.call(["chmod", "-R", "a+rX", mirror])
        # The mirror must not point back at the server: stop it first, so a
        # link left absolute to a downloaded file fails the check.
        server.stdin.close()
        server.wait(timeout=10)
        result = subprocess.run([checker, "--no-status", "--no-warnings",
                                 os.path.join(mirror, "index.html")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120)
        if result.returncode != 0:
            print(result.stdout.decode(errors="replace"))
            print("linkchecker found broken links (status %d)" % result.returncode)
            return 1
        print("converted mirror has no broken links")
        return 0
    finally:
        if server.poll() is None:
            server.stdin.close()
            server.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
