#!/usr/bin/env bash
# One-step set-up for a Debian 12 machine (run as root or through sudo).
#   tools/setup.sh build   install build dependencies, build, run the demo
#   tools/setup.sh test    install test dependencies, build, run every test
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

build_packages=(g++ cmake make pkg-config libmd-dev libidn2-dev libssl-dev zlib1g-dev libbrotli-dev
                libzstd-dev libpsl-dev libpsl5 publicsuffix ca-certificates python3)
test_packages=(libgtest-dev libgmock-dev python3 nginx lighttpd python3-pyftpdlib linkchecker
               squid tmux curl gettext clang libclang-rt-14-dev openssl valgrind
               python3-brotli zstd iproute2 nftables util-linux chromium python-sphinx-panels-doc
               docbook-xsl-doc-html)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  # Packaged daemons must not start on their default ports when installed.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

case "$mode" in
  build)
    install_missing "${build_packages[@]}"
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DDRAV_TESTS=OFF >/dev/null
    cmake --build build/release -j "$jobs"
    if [ -x tools/demo.sh ]; then
      tools/demo.sh build/release/drav
    else
      build/release/drav --version
    fi
    ;;
  test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    status=0
    for preset in ci asan fuzz; do
      echo "== $preset build"
      cmake --preset "$preset" >/dev/null
      cmake --build --preset "$preset" -j "$jobs"
      echo "== $preset tests"
      ctest --preset "$preset" -j "$jobs" || status=1
    done
    exit $status
    ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac
