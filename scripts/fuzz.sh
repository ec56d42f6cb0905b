#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and sanitizers into build-fuzz/ and runs one.
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh fuzz_log_json 120
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}

scripts/setup-deps.sh --clang
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
fi
cmake --build build-fuzz --target "$target"
corpus="build-fuzz/corpus/$target"
mkdir -p "$corpus"
seeds="fuzz/corpus/$target"
args=("$corpus")
[ -d "$seeds" ] && args+=("$seeds")
exec "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 "${args[@]}"
