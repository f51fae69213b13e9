#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One-step set-up for a Debian 12 machine. Run it as yourself: it asks sudo
# for the package installation only, so that build/ stays yours.
#   tools/setup.sh build   install build dependencies, build, run the demo
#   tools/setup.sh test    install test dependencies, build, run every test
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-build}
case "$mode" in
  build | test) ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)

build_packages=(g++ cmake make pkg-config libmd-dev libidn2-dev libssl-dev zlib1g-dev libbrotli-dev
                libzstd-dev libpsl-dev libpsl5 publicsuffix ca-certificates python3)
test_packages=(libgtest-dev libgmock-dev python3 nginx lighttpd python3-pyftpdlib linkchecker
               squid tmux curl gettext clang libclang-rt-14-dev openssl valgrind
               python3-brotli zstd iproute2 nftables util-linux chromium
               python-sphinx-panels-doc docbook-xsl-doc-html zsh fish
               build-essential debhelper dpkg-dev fakeroot lintian
               lighttpd-mod-deflate clang-format clang-tidy)

sudo=""
policy_created=""

# Leaves the machine as it was apart from the packages: the policy file that
# kept their daemons from starting goes again, however the script ends.
remove_policy() {
  [ -n "$policy_created" ] || return 0
  $sudo rm -f /usr/sbin/policy-rc.d
  policy_created=""
}
trap remove_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$0: installing ${missing[*]} needs root; run this as root or install sudo" >&2
      exit 1
    fi
    sudo=sudo
  fi
  # Packaged daemons must not start on their default ports when installed.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy_created=yes
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
  fi
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  remove_policy
}

if [ "$mode" = build ]; then
  install_missing "${build_packages[@]}"
else
  install_missing "${build_packages[@]}" "${test_packages[@]}"
fi

# Started through sudo after all: build as the user who asked, so that no
# root-owned build/ is left behind in their tree.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
  trap - EXIT
  exec setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}" --init-groups \
    env HOME="$(getent passwd "$SUDO_UID" | cut -d: -f6)" "$0" "$mode"
fi

case "$mode" in
  build)
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DDRAV_TESTS=OFF >/dev/null
    cmake --build build/release -j "$jobs"
    if [ -x tools/demo.sh ]; then
      tools/demo.sh build/release/drav
    else
      build/release/drav --version
    fi
    ;;
  test)
    status=0
    for preset in ci asan tsan fuzz; do
      echo "== $preset build"
      cmake --preset "$preset" >/dev/null
      cmake --build --preset "$preset" -j "$jobs"
      echo "== $preset tests"
      ctest --preset "$preset" -j "$jobs" || status=1
    done
    echo "== Debian package"
    tools/package-check.sh "$jobs" || status=1
    exit $status
    ;;
esac
