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

# ---- packages: the server's build dependencies and the tools.
bash scripts/install-deps.sh
packages=(nghttp2-client python3 gcc)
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

# ---- descriptors: as many as the hard limit allows (IDLE needs ~IDLE in the
# server and as many in the idle client).
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=1048576
ulimit -n "$hard"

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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DLISTEN=127.0.0.1:9643 -DPROXY_PASS=127.0.0.1:9280 \
  -DROOT="$run/tree/" -DCACHE_ROOT="$run/cache" >/dev/null
cmake --build "$build" -j "$(nproc)"

# ---- the backend.
mkdir -p "$build/bin"
gcc -O2 -Wall -Wextra -o "$build/bin/backend" bench/backend.c

# ---- an EC P-256 certificate; the server reads ssl/ under its working dir.
if [ ! -f "$run/ssl/cert.pem" ] || [ ! -f "$run/ssl/key.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run/ssl/key.pem" -out "$run/ssl/cert.pem" 2>/dev/null
fi

# ---- the file tree: a 1 KiB index.html and a 64 KiB /static/big.bin.
/usr/bin/python3 - "$run/tree" <<'EOF'
import os, random, sys
tree = sys.argv[1]
head = '<!doctype html>\n<html><head><meta charset="utf-8"><title>Soak page</title></head>\n<body>\n<h1>Soak page</h1>\n'
tail = '</body></html>\n'
body, i = '', 0
while len(head) + len(body) + len(tail) < 1024 - 60:
    body += f'<p>Line {i} of the soak page.</p>\n'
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
