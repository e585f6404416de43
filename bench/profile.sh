#!/usr/bin/env bash
# Profiles Torvel under one benchmark workload with perf (cpu-clock samples,
# so it works in VMs without hardware counters) and prints where its CPU
# time goes: by shared object, then the hottest functions.
#
#   bash bench/profile.sh [WORKLOAD] [SECONDS]
#
# WORKLOAD: static-root (default), static-big, cache-hit, forward-m1,
# forward-m16, handshake. Run bench/run.sh once first: it builds the server,
# the backend, the certificate and the tree this script uses.
# Output also goes to build/bench/profile-WORKLOAD.txt. PRIORITY (nice, rt or
# none) as for run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build=$PWD/build/bench
run=$build/run
workload=${1:-static-root}
seconds=${2:-10}

command -v perf >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends linux-perf
}
[ -x "$build/server" ] && [ -x "$build/bin/backend" ] || {
  echo "run bench/run.sh first" >&2
  exit 1
}

case $workload in
  static-root) path=/; load=(-c 16 -m 32 -D "$seconds") ;;
  static-big) path=/static/big.bin; load=(-c 8 -m 16 -D "$seconds") ;;
  cache-hit) path=/static/backend-asset.js; load=(-c 16 -m 32 -D "$seconds") ;;
  forward-m1) path=/api/hello; load=(-c 16 -m 1 -D "$seconds") ;;
  forward-m16) path=/api/hello; load=(-c 16 -m 16 -D "$seconds") ;;
  handshake) path=/; load=() ;;
  *) echo "unknown workload $workload" >&2; exit 2 ;;
esac

case ${PRIORITY:-nice} in
  nice) prio=(nice -n -15) ;;
  rt) prio=(chrt -f 10) ;;
  none) prio=() ;;
  *) echo "PRIORITY must be nice, rt or none" >&2; exit 2 ;;
esac

hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=1048576
ulimit -n "$hard"
rm -rf "$run/cache/torvel" && mkdir -p "$run/cache/torvel" "$run/logs"
"${prio[@]}" taskset -c 1 "$build/bin/backend" 9080 >>"$run/logs/backend.log" 2>&1 &
backend=$!
(cd "$run" && exec "${prio[@]}" taskset -c 0 "$build/server") >>"$run/logs/torvel.log" 2>&1 &
server=$!
trap 'kill $server $backend 2>/dev/null; wait $server $backend 2>/dev/null' EXIT
url=https://127.0.0.1:9443$path
bench_await_torvel 5 "$url"

data=$build/perf-$workload.data
out=$build/profile-$workload.txt
perf record -q -e cpu-clock -F 2999 -g -p "$server" -o "$data" -- sleep "$seconds" 2>/dev/null &
perf_pid=$!
if [ "$workload" = handshake ]; then
  end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    "${prio[@]}" taskset -c 1 h2load -c 32 -n 128 "$url" >/dev/null &
    first=$!
    "${prio[@]}" taskset -c 1 h2load -c 32 -n 128 "$url" >/dev/null || true
    wait $first || true
  done
else
  "${prio[@]}" taskset -c 1 h2load "${load[@]}" "$url" | grep -E 'finished|requests:'
fi
wait $perf_pid

# perf pads its columns and C++ names are long: keep one short line each,
# with template arguments past the first level folded to <…>.
tidy() {
  /usr/bin/python3 -c '
import re, sys
limit = int(sys.argv[1])
for line in sys.stdin:
    if limit == 0:
        continue
    if not re.match(r"^ +[0-9.]+%", line):
        continue
    line = re.sub(r"\s+-\s+-\s*$", "", line.rstrip())
    out, depth = [], 0
    for ch in line:
        if ch == "<":
            depth += 1
            if depth == 2:
                out.append("…")
        if depth < 2:
            out.append(ch)
        if ch == ">":
            depth = max(0, depth - 1)
    print(re.sub(r" {3,}", "  ", "".join(out))[:220])
    limit -= 1
' "$1"
}

{
  echo "# Torvel, $workload, ${seconds}s, perf cpu-clock samples"
  echo
  echo "## By thread"
  perf report -i "$data" --no-children --sort pid -g none --stdio 2>/dev/null | tidy 10
  echo
  echo "## By shared object"
  perf report -i "$data" --no-children --sort dso -g none --stdio 2>/dev/null | tidy 12
  echo
  echo "## Hottest functions (self time)"
  perf report -i "$data" --no-children --sort dso,symbol -g none --stdio 2>/dev/null | tidy 40
} | tee "$out"
echo "written to $out" >&2
