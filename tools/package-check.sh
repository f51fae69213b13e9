#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from a copy of this tree, checks it with lintian
# (errors and warnings fail), installs it, runs the installed program once
# against a loopback web server and purges it again.
#   tools/package-check.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-$(nproc 2>/dev/null || echo 2)}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

work=$(mktemp -d /tmp/drav-package.XXXXXX)
chmod 755 "$work"  # apt reads the package as its own unprivileged user
server=""
installed=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  [ -z "$installed" ] || $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq drav >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg-buildpackage writes beside the source tree: build in a copy, so that
# nothing lands next to the user's checkout.
mkdir "$work/drav"
tar --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -xf - -C "$work/drav"
(cd "$work/drav" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
  tail -40 "$work/build.log"
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
}
deb=$(ls "$work"/drav_*_amd64.deb)
echo "package: built $(basename "$deb")"

if ! lintian --fail-on error,warning "$work"/drav_*_amd64.changes >"$work/lintian.log" 2>&1; then
  grep -v 'running with root privileges' "$work/lintian.log" >&2 || true
  echo "package: lintian found errors or warnings" >&2
  exit 1
fi
grep -v 'running with root privileges' "$work/lintian.log" || true
echo "package: lintian found no errors or warnings"

installed=yes
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
/usr/bin/drav --version | head -1

mkdir "$work/site" "$work/got"
printf 'packaged drav fetched this\n' >"$work/site/hello.txt"
python3 -u -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(s.server_address[1], flush=True)
s.serve_forever()' "$work/site" >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
(cd "$work/got" && /usr/bin/drav -nv "http://127.0.0.1:$(cat "$work/port")/hello.txt")
cmp "$work/site/hello.txt" "$work/got/hello.txt"
echo "package: installed drav downloaded over loopback"

$sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq drav >/dev/null
installed=""
if dpkg-query -W -f='${Status}' drav 2>/dev/null | grep -q 'install ok installed' || [ -e /etc/dravrc ]; then
  echo "package: drav or its /etc/dravrc is still there after the purge" >&2
  exit 1
fi
echo "package: purged"
