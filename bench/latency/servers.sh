#!/bin/bash
# Start/stop nginx (HTTP, port 80) and pyftpdlib (FTP, port 21) inside the srv namespace.
#   servers.sh start | stop | status
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
RUN=${RUN:-${WORK:-/tmp/drav-latbench}/run}
DATA=${DATA:-${WORK:-/tmp/drav-latbench}/data}
SRV_NS=${SRV_NS:-drav-lat-srv}
PY=/usr/bin/python3            # Debian's python3 has python3-pyftpdlib
mkdir -p "$RUN/nginx-tmp"
# pyftpdlib resolves CWD through its own working directory: keep that one out of
# a source tree that a checkout may remove and recreate under it.
cd "$RUN" || exit 1

start() {
    sed -e "s#@RUN@#$RUN#g" -e "s#@DATA@#$DATA#g" "$HERE/nginx.conf.in" > "$RUN/nginx.conf"
    ip netns exec "$SRV_NS" nginx -c "$RUN/nginx.conf" -e "$RUN/nginx-error.log"
    ip netns exec "$SRV_NS" setsid -f sh -c "echo \$\$ > '$RUN/ftpd.pid'; exec $PY -c '
import logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.INFO)
a = DummyAuthorizer(); a.add_anonymous(\"$DATA/ftp\")
FTPHandler.authorizer = a
FTPHandler.passive_ports = range(30000, 30200)
s = FTPServer((\"10.250.0.1\", 21), FTPHandler); s.max_cons = 256; s.max_cons_per_ip = 64
s.serve_forever()'" </dev/null >"$RUN/ftpd.log" 2>&1
    sleep 1
    status
}

stop() {
    [ -f "$RUN/nginx.pid" ] && kill "$(cat "$RUN/nginx.pid")" 2>/dev/null && rm -f "$RUN/nginx.pid"
    [ -f "$RUN/ftpd.pid" ] && kill "$(cat "$RUN/ftpd.pid")" 2>/dev/null && rm -f "$RUN/ftpd.pid"
    echo "servers stopped"
}

status() {
    [ -f "$RUN/nginx.pid" ] && kill -0 "$(cat "$RUN/nginx.pid")" 2>/dev/null && echo "nginx pid $(cat "$RUN/nginx.pid")"
    [ -f "$RUN/ftpd.pid" ] && kill -0 "$(cat "$RUN/ftpd.pid")" 2>/dev/null && echo "ftpd pid $(cat "$RUN/ftpd.pid")"
}

case "${1:-}" in start) start ;; stop) stop ;; status) status ;; *) echo "usage: $0 start|stop|status"; exit 2 ;; esac
