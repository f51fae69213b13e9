#!/usr/bin/env python3
"""Runs a packaged server (nginx or squid) on a free loopback port for one case.

    real_server.py nginx ROOT      static files from ROOT (relative to the cwd)
    real_server.py nginx-tls ROOT PKI KIND
                                   the same over TLS, with a certificate authority
                                   and certificates made by openssl in PKI: ca.pem
                                   (the authority, also in the hashed directory
                                   cadir) and the server certificate of
                                   KIND: good, selfsigned, expired, wrongname,
                                   clientauth (good, and the server asks for a
                                   client certificate: client.pem, client.key)
                                   tls11 (good, offering TLS 1.1 only) or idn
                                   (for the name xn--bcher-kva.example only)
    real_server.py nginx-site ROOT as nginx, with the packaged table of media types
                                   (text/css, images, fonts) as a real site has
    real_server.py nginx-gzip ROOT the same with compression on (gzip on, and
                                   gzip_static for ROOT's index.html, of which
                                   a compressed copy is made beside the others)
    real_server.py squid           a non-caching HTTP proxy
    real_server.py lighttpd ROOT   files from ROOT behind Digest authentication
                                   (user "alice", password "wonder", realm "drav"),
                                   pages, style sheets and text compressed for
                                   clients that ask (mod_deflate)

With --ipv6 (anywhere among the arguments) the server listens on [::1]
instead of 127.0.0.1; the TLS certificates name both addresses.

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

IPV6 = "--ipv6" in sys.argv
if IPV6:
    sys.argv.remove("--ipv6")
HOST = "::1" if IPV6 else "127.0.0.1"
LISTEN_HOST = "[::1]" if IPV6 else "127.0.0.1"


def free_port():
    s = socket.socket(socket.AF_INET6 if IPV6 else socket.AF_INET)
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection((HOST, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_pki(pki, kind):
    """Writes ca.pem/ca.key, server.pem/server.key of KIND and, for clientauth,
    client.pem/client.key signed by the same authority."""
    os.makedirs(pki, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(pki, name)
    openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "30",
            "-subj", "/CN=Drav Test Authority")
    # The authority once more in a hashed directory, for --ca-directory.
    os.makedirs(p("cadir"), exist_ok=True)
    shutil.copy(p("ca.pem"), p("cadir/ca.pem"))
    openssl("rehash", p("cadir"))
    names = {"wrongname": "DNS:wrong.example",
             "idn": "DNS:xn--bcher-kva.example"}.get(kind, "IP:127.0.0.1,IP:::1,DNS:localhost")
    open(p("server.ext"), "w").write("subjectAltName=%s\n" % names)
    if kind == "selfsigned":
        openssl("req", "-x509", *ec, "-keyout", p("server.key"), "-out", p("server.pem"),
                "-days", "30", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=" + names)
    else:
        openssl("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"),
                "-subj", "/CN=127.0.0.1")
        # -days -1 ends the validity a day before now.
        openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p("server.pem"),
                "-days", "-1" if kind == "expired" else "30", "-extfile", p("server.ext"))
    if kind == "clientauth":
        openssl("req", *ec, "-keyout", p("client.key"), "-out", p("client.csr"),
                "-subj", "/CN=drav client")
        openssl("x509", "-req", "-in", p("client.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p("client.pem"), "-days", "30")


def nginx_config(tmp, root, port, tls=None, site_types=False, gzip=False):
    # Fields: connection serial, request line, then the request headers cases check.
    listen = f"listen {LISTEN_HOST}:{port};"
    if tls:
        pki, kind = tls
        listen = f"""listen {LISTEN_HOST}:{port} ssl;
        ssl_certificate {pki}/server.pem;
        ssl_certificate_key {pki}/server.key;
        ssl_protocols {"TLSv1.1" if kind == "tls11" else "TLSv1.2 TLSv1.3"};"""
        if kind == "tls11":
            listen += """
        ssl_ciphers DEFAULT:@SECLEVEL=0;"""
        if kind == "clientauth":
            listen += f"""
        ssl_client_certificate {pki}/ca.pem;
        ssl_verify_client on;"""
    compression = ""
    if gzip:
        compression = ("gzip on; gzip_static on; gzip_min_length 1; gzip_comp_level 6; "
                       "gzip_types text/css text/plain;")
    return f"""
user root;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
# Room for a crawler's many parallel connections in the benchmarks.
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    log_format rec '$connection{SEP}$request{SEP}$http_range{SEP}$http_connection{SEP}$http_host{SEP}$http_proxy_authorization{SEP}$http_cookie{SEP}$http_accept_encoding{SEP}$bytes_sent';
    {"include /etc/nginx/mime.types;" if site_types else
     "types { text/html html; text/plain txt; application/octet-stream bin; }"}
    {compression}
    server {{
        {listen}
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
logformat rec %>p{SEP}%rm %ru HTTP/%rv{SEP}%{{Range}}>h{SEP}%{{Connection}}>h{SEP}%{{Host}}>h{SEP}%{{Proxy-Authorization}}>h{SEP}-{SEP}%{{Accept-Encoding}}>h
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
server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog", "mod_deflate")
server.bind = "127.0.0.1"
server.port = {port}
server.document-root = "{root}"
index-file.names = ("index.html")
server.errorlog = "{tmp}/error.log"
server.pid-file = "{tmp}/lighttpd.pid"
mimetype.assign = (".txt" => "text/plain", ".html" => "text/html", ".css" => "text/css",
                   ".png" => "image/png", ".jpg" => "image/jpeg")
deflate.mimetypes = ("text/html", "text/css", "text/plain")
deflate.allowed-encodings = ("br", "zstd", "gzip", "deflate")
deflate.min-compress-size = 1
deflate.cache-dir = "{tmp}/deflate"
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{tmp}/htdigest"
auth.require = ("/" => ("method" => "digest", "realm" => "drav", "require" => "valid-user"))
accesslog.filename = "{tmp}/access.log"
accesslog.format = "%{{remote_port}}e{SEP}%r{SEP}%{{Range}}i{SEP}%{{Connection}}i{SEP}%{{Host}}i{SEP}%{{Authorization}}i{SEP}-{SEP}%{{Accept-Encoding}}i"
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
        cookie = fields[6] if len(fields) > 6 else ""
        accept_encoding = fields[7] if len(fields) > 7 else ""
        sent = fields[8] if len(fields) > 8 else ""
        if request.startswith("- "):  # the readiness probe, which sent nothing
            continue
        if conn not in seen:
            seen[conn] = len(connections)
            connections.append({"received": "", "requests": []})
        headers = []
        # The sixth field is Proxy-Authorization for squid and nginx,
        # Authorization for lighttpd; nginx adds Cookie as a seventh.
        for name, value in (("Range", rng), ("Connection", connection), ("Host", host),
                            ("Proxy-Authorization", pauth), ("Authorization", pauth),
                            ("Cookie", cookie), ("Accept-Encoding", accept_encoding)):
            if value not in ("", "-"):
                # Squid escapes like a URL, lighttpd puts a backslash before quotes.
                headers.append([name, urllib.parse.unquote(value).replace('\\"', '"')])
        req = {"line": request, "headers": headers, "raw": "", "body": ""}
        if sent.isdigit():
            req["bytes_sent"] = int(sent)  # nginx: the answer's bytes on the wire
        requests.append(req)
    return {"connections": connections, "requests": requests}


def main():
    kind = sys.argv[1]
    tls = None
    site_types = kind in ("nginx-site", "nginx-gzip")
    gzip_on = kind == "nginx-gzip"
    if site_types:
        kind = "nginx"
    if kind == "nginx-tls":
        kind = "nginx"
        pki = os.path.abspath(sys.argv[3])
        tls = (pki, sys.argv[4])
        if not shutil.which("openssl"):
            print("openssl is not installed", file=sys.stderr)
            sys.exit(77)
        make_pki(pki, sys.argv[4])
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
            if gzip_on and attempt == 0:
                # gzip_static serves a file's ".gz" copy to a client that asks.
                served = os.path.join(tmp, "root")
                shutil.copytree(root, served)
                index = os.path.join(served, "index.html")
                if os.path.exists(index):
                    import gzip
                    with open(index, "rb") as f, open(index + ".gz", "wb") as out:
                        out.write(gzip.compress(f.read(), mtime=0))
                    shutil.copystat(index, index + ".gz")
            if gzip_on:
                root = os.path.join(tmp, "root")
            open(conf, "w").write(nginx_config(tmp, root, port, tls, site_types, gzip_on))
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
