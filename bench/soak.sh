#!/usr/bin/env bash
# A bounded soak of Torvel: thousands of idle HTTP/2 connections held open
# while mixed load (static files, cache hits, forwarded requests) and a steady
# churn of short connections run for DURATION seconds; then everything closes
# and the server's descriptors must come back to where they started.
#
#   bash bench/soak.sh
#   DURATION=30 IDLE=1000 bash bench/soak.sh      # a quick shake-out
#
# Settings come from the environment: DURATION (300 s), IDLE (10000),
# CONNS (64), STREAMS (16); see bench/README.md. Prints a report (also written
# to build/soak/report.md) and exits non-zero when the soak fails. Needs root
# for apt-get (or sudo), and two CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build/soak
run=$build/run

. bench/common.sh

# ---- packages: the server's build dependencies and the tools.
bench_install nghttp2-client python3 gcc

# ---- descriptors: IDLE connections take about IDLE descriptors in the
# server and as many in the idle client.
bench_raise_fd_limit

# ---- Torvel, built in Release into its own directory, with its own ports.
mkdir -p "$run"/{ssl,tree/static,logs,h2load}
# What is built, for the report: the commit and any uncommitted change to the
# server's sources (the soak measures the working tree as it is).
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  { git rev-parse --short HEAD; git status --porcelain -- src CMakeLists.txt; } >"$build/source.txt"
else
  echo "not a git checkout" >"$build/source.txt"
fi
rm -rf "$run/cache" && mkdir -p "$run/cache"  # every soak starts with an empty cache
bench_build "$build" 127.0.0.1:9643 127.0.0.1:9280 "$run/tree/" "$run/cache"

# ---- an EC P-256 certificate (the server reads ssl/ under its working
# dir); the file tree: a 1 KiB index.html and a 64 KiB /static/big.bin.
bench_make_certificate "$run/ssl"
bench_make_tree "$run/tree" Soak

# ---- the soak. soak.py owns the backend, the server and every client; it
# stops them all when it ends. It runs in the background so that this shell
# can pass Ctrl-C or a kill on to it (the children ignore SIGINT: they are
# stopped by soak.py, never left behind).
soak_pid=""
stop_soak() {
  if [ -n "$soak_pid" ] && kill -0 "$soak_pid" 2>/dev/null; then
    kill -TERM "$soak_pid" 2>/dev/null || true
    wait "$soak_pid" 2>/dev/null || true
  fi
}
trap 'stop_soak; exit 130' INT
trap 'stop_soak; exit 143' TERM HUP
trap 'stop_soak' EXIT

/usr/bin/python3 bench/soak.py &
soak_pid=$!
status=0
wait "$soak_pid" || status=$?
soak_pid=""
exit "$status"
