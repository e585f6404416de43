#!/usr/bin/env bash
# Benchmarks Torvel against nginx, h2o and HAProxy on this machine and prints
# one markdown table (also written to build/bench/results.md).
#
#   bash bench/run.sh
#
# Settings come from the environment: RUNS (3), DURATION (5 s), WARMUP (1 s),
# IDLE_CONNS (10000), SERVERS, WORKLOADS, QUIET_WAIT (20 s); see
# bench/README.md. Needs root for apt-get (or sudo), and two CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build/bench
run=$build/run

. bench/common.sh

# ---- packages: the server's build dependencies, the peers and the tools.
bench_install nginx h2o haproxy nghttp2-client python3 curl util-linux gcc

# ---- descriptors: idle-memory holds about N connections.
bench_raise_fd_limit

# ---- Torvel, built in Release with the benchmark's compiled-in settings,
# and the backend.
mkdir -p "$run"/{ssl,tree/static,cache/torvel,cache/nginx,conf,logs,nginx,h2o,h2load}
bench_build "$build" 127.0.0.1:9443 127.0.0.1:9080 "$run/tree/" "$run/cache/torvel"

# ---- one EC P-256 certificate for every server; the file tree: a 1 KiB
# index.html and a 64 KiB /static/big.bin.
bench_make_certificate "$run/ssl"
cat "$run/ssl/cert.pem" "$run/ssl/key.pem" >"$run/ssl/haproxy.pem"
bench_make_tree "$run/tree" Benchmark

# ---- the runs.
exec /usr/bin/python3 bench/harness.py
