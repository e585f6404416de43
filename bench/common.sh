# Pieces the benchmark scripts share; sourced by the scripts in bench/ from
# the repository's top directory.

# Installs the server's build dependencies and then the Debian packages named
# that are missing. Their services are not started: the benchmarks run their
# own instances (a policy-rc.d already in place is left alone).
bench_install() {
  bash scripts/install-deps.sh
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo="" made_policy=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  [ -n "$made_policy" ] && $sudo rm -f /usr/sbin/policy-rc.d
  return 0
}

# Builds Torvel in Release into BUILD with the settings compiled in (LISTEN,
# PROXY_PASS, ROOT, CACHE_ROOT), and the benchmark backend into BUILD/bin.
bench_build() {
  local build=$1 listen=$2 proxy_pass=$3 root=$4 cache_root=$5
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
    -DLISTEN="$listen" -DPROXY_PASS="$proxy_pass" -DROOT="$root" -DCACHE_ROOT="$cache_root" \
    >/dev/null
  cmake --build "$build" -j "$(nproc)"
  mkdir -p "$build/bin"
  gcc -O2 -Wall -Wextra -o "$build/bin/backend" bench/backend.c
}

# Raises the descriptor limit to the hard limit: holding N idle connections
# takes about N descriptors.
bench_raise_fd_limit() {
  local hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] && hard=1048576
  ulimit -n "$hard"
}

# DIR/cert.pem and DIR/key.pem: one EC P-256 certificate for localhost and
# 127.0.0.1, made once and then kept.
bench_make_certificate() {
  local dir=$1
  mkdir -p "$dir"
  if [ ! -f "$dir/cert.pem" ] || [ ! -f "$dir/key.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
      -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  fi
}

# The file tree under DIR: a 1 KiB index.html whose title is NAME, and a
# 64 KiB static/big.bin (the same bytes every time).
bench_make_tree() {
  mkdir -p "$1/static"
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, random, sys
tree, name = sys.argv[1], sys.argv[2]
head = (f'<!doctype html>\n<html><head><meta charset="utf-8"><title>{name} page</title></head>\n'
        f'<body>\n<h1>{name} page</h1>\n')
tail = '</body></html>\n'
body, i = '', 0
while len(head) + len(body) + len(tail) < 1024 - 60:
    body += f'<p>Line {i} of the {name.lower()} page.</p>\n'
    i += 1
page = head + body
page += '<!-- ' + 'x' * (1024 - len(page) - len(tail) - 10) + ' -->\n' + tail
assert len(page.encode()) == 1024, len(page)
with open(os.path.join(tree, 'index.html'), 'w') as f:
    f.write(page)
rng = random.Random(64)
with open(os.path.join(tree, 'static', 'big.bin'), 'wb') as f:
    f.write(bytes(rng.getrandbits(8) for _ in range(64 * 1024)))
PY
}

# Waits up to SECONDS for Torvel (bench build, 127.0.0.1:9443) to answer,
# then asks for URL once, which fills the cache for the cache-hit workload.
bench_await_torvel() {
  local seconds=$1 url=$2
  local end=$((SECONDS + seconds))
  until curl -sk -o /dev/null "https://127.0.0.1:9443/"; do
    if [ $SECONDS -ge "$end" ]; then
      echo "the server did not answer within $seconds s" >&2
      return 1
    fi
    sleep 0.1
  done
  curl -sk -o /dev/null "$url"
}
