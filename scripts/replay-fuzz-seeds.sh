#!/usr/bin/env bash
# Runs every seed under fuzz/corpus/<target>/ through its fuzz target, built with the standalone
# driver in ${BUILD_DIR:-build} (with the sanitizers of that build: CI uses build-asan). A seed
# that crashes, or a corpus without a target, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
if [ ! -f "$build_dir/build.ninja" ]; then
  BUILD_DIR="$build_dir" scripts/build.sh "${targets[@]}"
else
  cmake --build "$build_dir" --target "${targets[@]}"
fi

failed=0
count=0
for t in "${targets[@]}"; do
  for seed in fuzz/corpus/"$t"/*; do
    count=$((count + 1))
    if ! "$build_dir/fuzz/$t" "$seed" >/dev/null; then
      echo "replay-fuzz-seeds: $t failed on $seed" >&2
      failed=1
    fi
  done
done
echo "replay-fuzz-seeds: $count seeds of ${#targets[@]} targets replayed" >&2
exit $failed
