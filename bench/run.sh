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

# ---- packages: the server's build dependencies, the peers and the tools.
bash scripts/install-deps.sh
packages=(nginx h2o haproxy nghttp2-client python3 curl util-linux gcc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # The packages' services are not started: the benchmark runs its own
  # instances. A policy-rc.d already in place is left alone.
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  [ -n "$made_policy" ] && $sudo rm -f /usr/sbin/policy-rc.d
fi

# ---- descriptors: as many as the hard limit allows (idle-memory needs ~N).
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=1048576
ulimit -n "$hard"

# ---- Torvel, built in Release with the benchmark's compiled-in settings.
mkdir -p "$run"/{ssl,tree/static,cache/torvel,cache/nginx,conf,logs,nginx,h2o,h2load}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DLISTEN=127.0.0.1:9443 -DPROXY_PASS=127.0.0.1:9080 \
  -DROOT="$run/tree/" -DCACHE_ROOT="$run/cache/torvel" >/dev/null
cmake --build "$build" -j "$(nproc)"

# ---- the backend.
mkdir -p "$build/bin"
gcc -O2 -Wall -Wextra -o "$build/bin/backend" bench/backend.c

# ---- one EC P-256 certificate for every server.
if [ ! -f "$run/ssl/cert.pem" ] || [ ! -f "$run/ssl/key.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run/ssl/key.pem" -out "$run/ssl/cert.pem" 2>/dev/null
fi
cat "$run/ssl/cert.pem" "$run/ssl/key.pem" >"$run/ssl/haproxy.pem"

# ---- the file tree: a 1 KiB index.html and a 64 KiB /static/big.bin.
/usr/bin/python3 - "$run/tree" <<'EOF'
import os, random, sys
tree = sys.argv[1]
head = '<!doctype html>\n<html><head><meta charset="utf-8"><title>Benchmark page</title></head>\n<body>\n<h1>Benchmark page</h1>\n'
tail = '</body></html>\n'
body, i = '', 0
while len(head) + len(body) + len(tail) < 1024 - 60:
    body += f'<p>Line {i} of the benchmark page.</p>\n'
    i += 1
page = head + body
page += '<!-- ' + 'x' * (1024 - len(page) - len(tail) - 10) + ' -->\n' + tail
assert len(page.encode()) == 1024, len(page)
with open(os.path.join(tree, 'index.html'), 'w') as f:
    f.write(page)
rng = random.Random(64)
with open(os.path.join(tree, 'static', 'big.bin'), 'wb') as f:
    f.write(bytes(rng.getrandbits(8) for _ in range(64 * 1024)))
EOF

# ---- the runs.
exec /usr/bin/python3 bench/harness.py
