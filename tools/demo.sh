#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Downloads the bundled sample from a loopback web server with the binary
# given as $1, then shows what arrived. Called by tools/setup.sh build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
drav=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$(mktemp -d /tmp/drav-demo.XXXXXX)

# A web server on a free loopback port, serving tools/demo/; it reports the
# port it was given on its first line.
python3 -u - "$here/demo" >"$out/server.log" 2>&1 <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
PY
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out/server.log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "demo: the loopback server did not start" >&2; exit 1; }

echo "== $drav http://127.0.0.1:$port/sample.txt   (in $out)"
(cd "$out" && "$drav" "http://127.0.0.1:$port/sample.txt")
cmp -s "$here/demo/sample.txt" "$out/sample.txt"
echo "== $out/sample.txt:"
cat "$out/sample.txt"

# The main job: mirror the bundled sample site, with its images and style
# sheet, and convert its links so the copy works from the disk.
echo "== $drav -r -k -p -np -nH -nv http://127.0.0.1:$port/site/   (in $out)"
(cd "$out" && "$drav" -r -k -p -np -nH -nv "http://127.0.0.1:$port/site/")
echo "== the local copy: open $out/site/index.html in a browser"
(cd "$out" && find site -type f | sort)
