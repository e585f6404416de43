#!/usr/bin/env bash
# Runs the server on a working demo: its own certificate, static tree and
# backend. Open https://localhost:8443/ (accept the self-signed certificate).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
run=$top/demo/run

bash scripts/install-deps.sh

# The settings are compiled in, so the demo has a build of its own.
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DLISTEN=127.0.0.1:8443 -DPROXY_PASS=127.0.0.1:8080 \
  -DROOT="$top/demo/public/" -DCACHE_ROOT="$run/cache" >/dev/null
cmake --build build/demo -j "$(nproc)"

mkdir -p "$run/ssl"
if [ ! -f "$run/ssl/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run/ssl/key.pem" -out "$run/ssl/cert.pem" 2>/dev/null
fi

python3 scripts/demo_backend.py 127.0.0.1:8080 &
backend=$!
trap 'kill $backend 2>/dev/null' EXIT
# Serve only once the backend listens, so the first page load is complete.
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.1
done

echo "Serving https://localhost:8443/ (backend on 127.0.0.1:8080)."
echo "Open it in a browser (accept the self-signed certificate), or try:"
echo "  curl -k --http2 -i https://localhost:8443/                          # static tree"
echo "  curl -k --http2 -i https://localhost:8443/static/backend-only.css   # backend, then cache"
echo "  curl -k --http2 -i https://localhost:8443/api/hello                 # forwarded"
echo "  curl -k --http1.1 -i https://localhost:8443/   # answered 505"
cd "$run"
"$top/build/demo/server"
