#!/usr/bin/env bash
# Counts the instructions Torvel executes per request (per connection for
# handshake) under one benchmark workload, with callgrind: a figure that,
# unlike CPU time, repeats to within a fraction of a percent from run to run
# and from machine to machine, so two commits can be compared.
#
#   bash bench/instructions.sh [WORKLOAD] [REQUESTS]
#
# WORKLOAD: static-root (default), static-big, cache-hit, forward-m1,
# forward-m16, handshake. REQUESTS: how many are counted (default 5000;
# handshake: connections, default 320). Run bench/run.sh once first: it
# builds the server, the backend, the certificate and the tree used here.
# The load is lighter than the benchmark's (4 connections) because the
# server runs about 50 times slower under callgrind. Valgrind hides the
# CPU's AVX-512 and SHA instructions from OpenSSL, so TLS counts are those of
# its AVX2 code.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build=$PWD/build/bench
run=$build/run
workload=${1:-static-root}

command -v valgrind >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends valgrind
}
[ -x "$build/server" ] && [ -x "$build/bin/backend" ] || {
  echo "run bench/run.sh first" >&2
  exit 1
}

case $workload in
  static-root) path=/; load=(-c 4 -m 32) ;;
  static-big) path=/static/big.bin; load=(-c 4 -m 16) ;;
  cache-hit) path=/static/backend-asset.js; load=(-c 4 -m 32) ;;
  forward-m1) path=/api/hello; load=(-c 4 -m 1) ;;
  forward-m16) path=/api/hello; load=(-c 4 -m 16) ;;
  handshake) path=/; load=() ;;
  *) echo "unknown workload $workload" >&2; exit 2 ;;
esac
if [ "$workload" = handshake ]; then
  count=${2:-320}
  batches=$(((count + 31) / 32))
  count=$((batches * 32))
else
  count=${2:-5000}
fi

rm -rf "$run/cache/torvel" && mkdir -p "$run/cache/torvel" "$run/logs"
out=$build/callgrind-$workload.out
rm -f "$out" "$out".*
taskset -c 1 "$build/bin/backend" 9080 >>"$run/logs/backend.log" 2>&1 &
backend=$!
(cd "$run" && exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
  "$build/server") >>"$run/logs/torvel-callgrind.log" 2>&1 &
server=$!
trap 'kill $server $backend 2>/dev/null; wait $server $backend 2>/dev/null' EXIT
url=https://127.0.0.1:9443$path
bench_await_torvel 30 "$url"

# Warm-up, not counted: first connections, the thread's first allocations.
h2load -n 500 -c 4 -m 4 "$url" >/dev/null
callgrind_control -i on "$server" >/dev/null 2>&1
if [ "$workload" = handshake ]; then
  # 4 requests on each connection, 32 connections at a time.
  for _ in $(seq "$batches"); do
    h2load -n 128 -c 32 "$url" | grep -E '^requests:' | grep -v ' 128 succeeded' || true
  done
else
  h2load -n "$count" "${load[@]}" "$url" | grep -E '^requests:'
fi
callgrind_control -i off "$server" >/dev/null 2>&1
callgrind_control -d "$server" >/dev/null 2>&1
sleep 1

total=$(callgrind_annotate "$out".1 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
unit=request
[ "$workload" = handshake ] && unit=connection
echo "$workload: $((total / count)) instructions per $unit ($count counted; profile in $out.1)"
