#!/usr/bin/env bash
# Installs what the server and its demo need, from Debian 12 packages only;
# with --tests also what the tests need (the browser test's Chromium, and
# clang with libFuzzer for scripts/fuzz.sh).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev
  libssl-dev openssl
  libnghttp2-dev nghttp2-client
  libre2-dev
  libgoogle-perftools-dev
  libgtest-dev
  curl python3
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(chromium fonts-liberation clang-14 libclang-rt-14-dev libfuzzer-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
