#!/bin/bash
# FTP throughput against curl and lftp on loopback, same server, same run:
#   1. one large file over passive FTP (SIZE_MB, default 1024), to /dev/null;
#   2. a tree of 2,000 small files in 50 directories, recursively (drav -r
#      against lftp's mirror), counting logins in the server's record.
# Usage: bench/ftp.sh [DRAV_BINARY]   (default build/release/drav)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/drav}
# The tree run changes directory, so a relative binary path must be made whole.
bin=$(realpath "$bin")
size_mb=${SIZE_MB:-1024}
tmp=$(mktemp -d)
chmod 755 "$tmp"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/root/tree"
head -c "$((size_mb * 1024 * 1024))" /dev/zero > "$tmp/root/big.bin"
for d in $(seq 1 50); do
  mkdir -p "$tmp/root/tree/d$d"
  for f in $(seq 1 40); do
    printf 'file %d of directory %d\n' "$f" "$d" > "$tmp/root/tree/d$d/f$f.txt"
  done
done

mkfifo "$tmp/in"
/usr/bin/python3 "$here/tests/servers/ftp_server.py" --root "$tmp/root" < "$tmp/in" > "$tmp/out" &
server_pid=$!
exec 3> "$tmp/in"
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$tmp/out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^PORT //p' "$tmp/out")
url=ftp://127.0.0.1:$port

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# Each client writes a real file (lftp will not write to /dev/null), removed
# after each run.
echo "one file of $size_mb MiB over passive FTP (seconds):"
echo "  drav $(seconds "$bin" -q -O "$tmp/got" "$url/big.bin")"; rm -f "$tmp/got"
echo "  curl $(seconds curl -s -o "$tmp/got" "$url/big.bin")"; rm -f "$tmp/got"
echo "  lftp $(seconds lftp -e "set net:max-retries 1; get big.bin -o $tmp/got; quit" "$url")"
rm -f "$tmp/got"

echo "tree of 2000 files in 50 directories (seconds):"
mkdir -p "$tmp/drav" "$tmp/lftp"
echo "  drav -r $(cd "$tmp/drav" && seconds "$bin" -q -r -l inf -nH "$url/tree/")"
echo "  lftp mirror $(cd "$tmp/lftp" && seconds lftp -e "mirror tree tree; quit" "$url")"
echo "  files: drav $(find "$tmp/drav" -type f | wc -l), lftp $(find "$tmp/lftp" -type f | wc -l)"

exec 3>&-
wait "$server_pid" || true
server_pid=
