#!/usr/bin/env bash
# Usage: bash scripts/fuzz.sh [target...]
#
# Builds the libFuzzer targets of fuzz/ with clang-14 (in build/fuzz), runs
# every saved input under fuzz/regressions/<target>/ once through its
# target, then fuzzes each target for FUZZ_SECONDS seconds (default 30) on a
# scratch copy of fuzz/corpus/<target>/, so the committed corpus is never
# written to. Without arguments every target is run, one after the other.
# Fails when a regression input or the fuzzing makes a target crash, time
# out or run out of memory; the input that did it is kept under
# build/fuzz/artifacts/<target>/ and its path printed.
#
# Environment:
#   FUZZ_SECONDS   seconds of fuzzing per target (default 30; 0 runs only
#                  the regression inputs and the seed corpus once)
#   FUZZ_BUILD     build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' scripts/fuzz.sh
  exit 0
fi

seconds="${FUZZ_SECONDS:-30}"
build="${FUZZ_BUILD:-build/fuzz}"

bash scripts/install-deps.sh --tests

CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$build/targets.txt"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/torvel-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
  binary="$build/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: no target named $target" >&2
    exit 2
  fi
  artifacts="$PWD/$build/artifacts/$target"
  mkdir -p "$artifacts"
  log="$scratch/$target.log"

  # Saved inputs that once broke the target: each must now pass.
  if [ -d "fuzz/regressions/$target" ]; then
    mapfile -t saved < <(find "fuzz/regressions/$target" -type f | sort)
    if [ ${#saved[@]} -gt 0 ]; then
      if "$binary" -rss_limit_mb=2048 -timeout=10 "${saved[@]}" >"$log" 2>&1; then
        echo "$target: ${#saved[@]} regression input(s) pass"
      else
        echo "$target: a regression input fails:" >&2
        tail -n 40 "$log" >&2
        failed+=("$target (regression)")
        continue
      fi
    fi
  fi

  corpus="$scratch/$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$target" ]; then cp -r "fuzz/corpus/$target/." "$corpus/"; fi
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [ -f "fuzz/dict/$target.dict" ]; then options+=(-dict="fuzz/dict/$target.dict"); fi
  if [ "$seconds" -le 0 ]; then options+=(-runs=0); fi

  if nice -n 10 "$binary" "${options[@]}" "$corpus" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "$target: ${runs:-?} runs in ${seconds}s, no crash"
  else
    echo "$target: FAILED" >&2
    tail -n 60 "$log" >&2
    grep -h "Test unit written to" "$log" >&2 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all targets pass"
