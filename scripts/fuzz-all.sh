#!/usr/bin/env bash
# Runs every fuzz target for the same time under ASan and UBSan (the libFuzzer build in
# build-fuzz/), a few at a time, and prints one line per target: runs, coverage, corpus size and
# whether it found anything. A finding leaves its input under build-fuzz/findings/<target>/.
#   scripts/fuzz-all.sh [seconds per target] [targets at once]     default 600 s, 2 at once
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-2}

scripts/setup-deps.sh --clang
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
fi
mapfile -t targets < <(cd fuzz && ls fuzz_*.cc | sed 's/\.cc$//')
echo "fuzz-all: building ${#targets[@]} targets in build-fuzz/ (from scratch about 20 minutes on two cores)" >&2
cmake --build build-fuzz --target "${targets[@]}"

out=build-fuzz/campaign
rm -rf "$out"
mkdir -p "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  local corpus="build-fuzz/corpus/$t" findings="build-fuzz/findings/$t"
  mkdir -p "$corpus" "$findings"
  local args=("$corpus")
  [ -d "fuzz/corpus/$t" ] && args+=("fuzz/corpus/$t")
  local rc=0
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${args[@]}" >"$out/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$out/$t.rc"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-22s %10s %8s %8s %8s  %s\n' target runs exec/s cov corpus result
for t in "${targets[@]}"; do
  log="$out/$t.log"
  runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
  speed=$(awk '/stat::average_exec_per_sec/ { print $2 }' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{ print $2 }')
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | awk '{ print $2 }')
  result=clean
  if [ "$(cat "$out/$t.rc")" != 0 ]; then
    result="FINDING (see $log)"
    failed=1
  fi
  printf '%-22s %10s %8s %8s %8s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${corpus:-?}" "$result"
done
exit "$failed"
