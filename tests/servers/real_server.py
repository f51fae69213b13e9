#!/usr/bin/env python3
"""Runs a packaged server (nginx or squid) on a free loopback port for one case.

    real_server.py nginx ROOT      static files from ROOT (relative to the cwd)
    real_server.py squid           a non-caching HTTP proxy
    real_server.py lighttpd ROOT   files from ROOT behind Digest authentication
                                   (user "alice", password "wonder", realm "drav")

Prints "PORT n", serves until standard input closes, then stops the server and
prints a JSON record {"connections": [...], "requests": [...]} built from the
server's access log, so that cases can count TCP connections and check the
request lines and headers the server saw. Exits 77 (skip) when the server
program is not installed.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SEP = "\x1f"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def nginx_config(tmp, root, port):
    # Fields: connection serial, request line, then the request headers cases check.
    return f"""
user root;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    log_format rec '$connection{SEP}$request{SEP}$http_range{SEP}$http_connection{SEP}$http_host{SEP}$http_proxy_authorization';
    types {{ text/html html; text/plain txt; application/octet-stream bin; }}
    server {{
        listen 127.0.0.1:{port};
        root {root};
        keepalive_timeout 30;
        keepalive_requests 1000000;
        access_log {tmp}/access.log rec;
    }}
}}
"""


# Squid keeps no connections to the origin: an idle kept connection would hold
# the scripted test servers open until their read time-out.
def squid_config(tmp, port):
    return f"""
http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 8 MB
dns_nameservers 127.0.0.1
pid_filename {tmp}/squid.pid
cache_log {tmp}/cache.log
logformat rec %>p{SEP}%rm %ru HTTP/%rv{SEP}%{{Range}}>h{SEP}%{{Connection}}>h{SEP}%{{Host}}>h{SEP}%{{Proxy-Authorization}}>h
access_log {tmp}/access.log rec
shutdown_lifetime 0 seconds
coredump_dir {tmp}
netdb_filename none
server_persistent_connections off
"""


def lighttpd_config(tmp, root, port):
    import hashlib
    ha1 = hashlib.md5(b"alice:drav:wonder").hexdigest()
    open(os.path.join(tmp, "htdigest"), "w").write("alice:drav:%s\n" % ha1)
    return f"""
server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog")
server.bind = "127.0.0.1"
server.port = {port}
server.document-root = "{root}"
server.errorlog = "{tmp}/error.log"
server.pid-file = "{tmp}/lighttpd.pid"
mimetype.assign = (".txt" => "text/plain")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{tmp}/htdigest"
auth.require = ("/" => ("method" => "digest", "realm" => "drav", "require" => "valid-user"))
accesslog.filename = "{tmp}/access.log"
accesslog.format = "%{{remote_port}}e{SEP}%r{SEP}%{{Range}}i{SEP}%{{Connection}}i{SEP}%{{Host}}i{SEP}%{{Authorization}}i"
"""


def record_from_log(path):
    connections, requests = [], []
    seen = {}
    try:
        lines = open(path, encoding="latin-1").read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split(SEP)
        if len(fields) < 6:
            continue
        conn, request, rng, connection, host, pauth = fields[:6]
        if request.startswith("- "):  # the readiness probe, which sent nothing
            continue
        if conn not in seen:
            seen[conn] = len(connections)
            connections.append({"received": "", "requests": []})
        headers = []
        # The last field is Proxy-Authorization for squid and nginx,
        # Authorization for lighttpd.
        for name, value in (("Range", rng), ("Connection", connection), ("Host", host),
                            ("Proxy-Authorization", pauth), ("Authorization", pauth)):
            if value not in ("", "-"):
                # Squid escapes like a URL, lighttpd puts a backslash before quotes.
                headers.append([name, urllib.parse.unquote(value).replace('\\"', '"')])
        req = {"line": request, "headers": headers, "raw": "", "body": ""}
        requests.append(req)
    return {"connections": connections, "requests": requests}


def main():
    kind = sys.argv[1]
    program = shutil.which(kind) or shutil.which(kind, path="/usr/sbin:/usr/bin")
    if not program:
        print("%s is not installed" % kind, file=sys.stderr)
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="drav-%s-" % kind)
    # Squid drops to its own user, which must be able to write its logs here.
    os.chmod(tmp, 0o777 if kind == "squid" else 0o755)
    conf = os.path.join(tmp, kind + ".conf")
    for attempt in range(5):
        port = free_port()
        if kind == "lighttpd":
            root = os.path.abspath(sys.argv[2])
            open(conf, "w").write(lighttpd_config(tmp, root, port))
            argv = [program, "-D", "-f", conf]
        elif kind == "nginx":
            root = os.path.abspath(sys.argv[2])
            open(conf, "w").write(nginx_config(tmp, root, port))
            argv = [program, "-c", conf, "-e", os.path.join(tmp, "error.log"),
                    "-g", "daemon off;"]
        else:
            open(conf, "w").write(squid_config(tmp, port))
            # A service name of our own keeps its shared-memory segments apart
            # from any other squid on the machine.
            argv = [program, "-N", "-n", "drav%d" % os.getpid(), "-f", conf]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(tmp, "stderr"), "w"))
        if wait_listening(port, proc, 20):
            break
        proc.kill()
        proc.wait()
    else:
        sys.stderr.write(open(os.path.join(tmp, "stderr")).read())
        sys.exit(1)
    print("PORT %d" % port, flush=True)
    sys.stdin.read()
    # Squid writes its log lines when it shuts down; nginx at once.
    proc.send_signal(signal.SIGINT if kind == "squid" else signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    print(json.dumps(record_from_log(os.path.join(tmp, "access.log"))), flush=True)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
