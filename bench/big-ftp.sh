#!/bin/bash
# One large file over passive FTP from vsftpd, drav against lftp and curl in
# the same run, rounds interleaved; wall and CPU seconds from /usr/bin/time.
# Each client writes a real file in the same directory (lftp will not write
# to /dev/null), removed after each run; drav also once more to /dev/null,
# the sink of the HTTP benchmark, for CPU per byte against the HTTP path.
# Usage: bench/big-ftp.sh [DRAV_BINARY] [ROUNDS]   (SIZE_MB, default 1024;
#        FAMILY=6 serves on ::1 instead of 127.0.0.1)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$here/build/release/drav}")
rounds=${2:-3}
size_mb=${SIZE_MB:-1024}
family=${FAMILY:-4}
vsftpd=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$vsftpd" ] || { echo "vsftpd is not installed" >&2; exit 77; }
tmp=$(mktemp -d)
chmod 755 "$tmp"
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/root" "$tmp/empty" "$tmp/out"
chmod 755 "$tmp/root"
truncate -s "${size_mb}M" "$tmp/root/big.bin"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if [ "$family" = 6 ]; then
  listen="listen=NO
listen_ipv6=YES"
  host="[::1]"
else
  listen="listen=YES
listen_address=127.0.0.1"
  host=127.0.0.1
fi
cat > "$tmp/vsftpd.conf" <<CONF
$listen
listen_port=$port
background=NO
anonymous_enable=YES
anon_root=$tmp/root
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_min_port=$((port + 1))
pasv_max_port=$((port + 50))
seccomp_sandbox=NO
run_as_launching_user=YES
secure_chroot_dir=$tmp/empty
xferlog_enable=NO
CONF
"$vsftpd" "$tmp/vsftpd.conf" &
pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/${host//[\[\]]/}/$port") 2>/dev/null && break
  sleep 0.05
done
url=ftp://$host:$port/big.bin

timed() {
  local label=$1
  shift
  /usr/bin/time -f "$label %e s wall, %U+%S s CPU" "$@" > /dev/null 2>> "$tmp/times"
}
cd "$tmp/out"
# The first read of the file fills the page cache and takes seconds longer
# (whoever comes first); one untimed transfer keeps that out of the rounds.
curl -s -o /dev/null "$url" || true
for r in $(seq 1 "$rounds"); do
  timed drav "$bin" -q -O got "$url"; rm -f got
  timed curl curl -s -o got "$url"; rm -f got
  timed lftp lftp -e "set net:max-retries 1; get big.bin -o got; quit" "ftp://$host:$port"; rm -f got
  timed drav-to-null "$bin" -q -O /dev/null "$url"
done
echo "$size_mb MiB over passive FTP from vsftpd on $host, $rounds rounds:"
sort -s -k1,1 "$tmp/times" | grep -v "^Command" | sed 's/^/  /'
