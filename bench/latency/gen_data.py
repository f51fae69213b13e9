#!/usr/bin/env python3
"""Generate the benchmark data under DATA (default: $WORK/data, WORK=/tmp/drav-latbench).

  www/big.bin            200 MiB of random bytes               (workload a)
  www/small/fNNN.bin     500 files of 8 KiB                    (workload b)
  www/site/              1,000 HTML pages + 50 images          (workload c)
                         page i links to pages (5i+k) mod 1000, k=1..5, and to image i mod 50;
                         pages 0..199 form a tree that covers every page from index.html (page 0)
  ftp/tree/              200 small files (1-4 KiB) in a 3-level tree of 20 directories (workload d)
"""
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Data, logs and outputs stay out of the source tree.
WORK = os.environ.get("WORK", "/tmp/drav-latbench")
DATA = sys.argv[1] if len(sys.argv) > 1 else os.path.join(WORK, "data")
rnd = random.Random(42)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def big():
    path = os.path.join(DATA, "www", "big.bin")
    if os.path.exists(path) and os.path.getsize(path) == 200 << 20:
        return
    with open("/dev/urandom", "rb") as src:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for _ in range(200):
                f.write(src.read(1 << 20))


def small():
    for i in range(500):
        write(os.path.join(DATA, "www", "small", "f%03d.bin" % i), os.urandom(8192))
    with open(os.path.join(DATA, "small-urls.txt"), "w") as f:
        for i in range(500):
            f.write("http://10.250.0.1/small/f%03d.bin\n" % i)


def page_path(i):
    return "index.html" if i == 0 else "d%d/p%04d.html" % (i // 100, i)


def site():
    n = 1000
    for k in range(50):
        # small fake PNG: signature + random bytes, ~1.5 KiB
        write(os.path.join(DATA, "www", "site", "img", "i%02d.png" % k),
              b"\x89PNG\r\n\x1a\n" + os.urandom(1500))
    for i in range(n):
        here = page_path(i)
        up = "" if i == 0 else "../"
        links = ["%s%s" % (up, page_path((5 * i + k) % n)) for k in range(1, 6)]
        filler = " ".join(rnd.choice(["lorem", "ipsum", "dolor", "sit", "amet", "latency"])
                          for _ in range(120))
        body = ["<!DOCTYPE html>", "<html><head><title>Page %d</title></head><body>" % i,
                "<h1>Page %d</h1>" % i, '<img src="%simg/i%02d.png" alt="img">' % (up, i % 50),
                "<p>%s</p>" % filler, "<ul>"]
        body += ['<li><a href="%s">link %d</a></li>' % (l, j) for j, l in enumerate(links)]
        body += ["</ul></body></html>", ""]
        write(os.path.join(DATA, "www", "site", here), "\n".join(body).encode())


def ftp():
    k = 0
    for a in range(4):
        for b in range(5):
            d = os.path.join(DATA, "ftp", "tree", "a%d" % a, "b%d" % b)
            for _ in range(10):
                write(os.path.join(d, "file%03d.dat" % k), os.urandom(rnd.randint(1024, 4096)))
                k += 1


if __name__ == "__main__":
    big()
    small()
    site()
    ftp()
    print("data in", DATA)
