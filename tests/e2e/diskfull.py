#!/usr/bin/env python3
"""A download onto a full file system fails plainly and claims nothing.

    diskfull.py --binary DRAV

Mounts a small tmpfs (needs root; exits 77, skipped, otherwise or when the
mount is refused), then fetches a file larger than it over HTTP and over
FTP. Each run must end with status 3 (a local file error) and the write-error message, print no
"saved" line, and leave no file that looks complete: shorter than the
original and without the server's modification time.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "servers")
sys.path.insert(0, SERVERS)
import datagen  # noqa: E402

SIZE = 2000000
MTIME = 1000000000
FS_SIZE = "256k"


def start(argv):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if not line.startswith("PORT "):
        proc.kill()
        raise RuntimeError("server did not start: %r" % line)
    return proc, int(line.split()[1])


def stop(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def check_run(binary, url, cwd, home, message, problems):
    for name in os.listdir(cwd):
        os.unlink(os.path.join(cwd, name))
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("DRAVRC", "TERM", "COLUMNS")}
    env.update(HOME=home, LC_ALL="C")
    run = subprocess.run([binary, "-t", "2", url], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60)
    err = run.stderr.decode("utf-8", "replace")
    label = url.split(":", 1)[0]
    if run.returncode != 3:
        problems.append("%s: exit status %d, wanted 3" % (label, run.returncode))
    if message not in err:
        problems.append("%s: no %r in:\n%s" % (label, message, err))
    if " saved " in err or "Downloaded: 1 files" in err:
        problems.append("%s: success claimed:\n%s" % (label, err))
    path = os.path.join(cwd, "big.bin")
    if os.path.exists(path):
        st = os.stat(path)
        if st.st_size >= SIZE:
            problems.append("%s: the file has its full size" % label)
        if int(st.st_mtime) == MTIME:
            problems.append("%s: the partial file carries the server's time" % label)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if os.geteuid() != 0:
        print("not running as root; skipped")
        return 77
    top = tempfile.mkdtemp(prefix="drav-diskfull-")
    mnt = os.path.join(top, "mnt")
    home = os.path.join(top, "home")
    site = os.path.join(top, "site")
    for d in (mnt, home, site):
        os.mkdir(d)
    if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=" + FS_SIZE, "tmpfs", mnt],
                       stderr=subprocess.DEVNULL) != 0:
        print("cannot mount a tmpfs; skipped")
        os.rmdir(mnt)
        return 77
    problems = []
    servers = []
    try:
        with open(os.path.join(site, "big.bin"), "wb") as f:
            f.write(datagen.pattern_bytes(SIZE))
        os.utime(os.path.join(site, "big.bin"), (MTIME, MTIME))
        config = os.path.join(top, "web.json")
        with open(config, "w") as f:
            json.dump({"type": "static", "root": site}, f)
        web, web_port = start([sys.executable, os.path.join(SERVERS, "http_server.py"), config])
        servers.append(web)
        ftp, ftp_port = start([sys.executable, os.path.join(SERVERS, "ftp_scripted.py"),
                               os.path.join(HERE, "ftp-data", "hostile.json"), "big-file"])
        servers.append(ftp)
        check_run(binary, "http://127.0.0.1:%d/big.bin" % web_port, mnt, home,
                  "Cannot write to `big.bin' (No space left on device).", problems)
        check_run(binary, "ftp://127.0.0.1:%d/big.bin" % ftp_port, mnt, home,
                  "big.bin: No space left on device, closing control connection.", problems)
    finally:
        for proc in servers:
            stop(proc)
        subprocess.call(["umount", mnt])
        subprocess.call(["rm", "-rf", top])
    for p in problems:
        print("FAIL " + p.replace("\n", "\n    "))
    if not problems:
        print("ok   disk full over HTTP and FTP")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
