#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the tests there. Extra arguments go to ctest; CI runs the unit tests and the end-to-end tests
# that exercise concurrency:   scripts/check-sanitizers.sh -L 'unit|concurrency'
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
# Line tables only (-g1) and -O1: reports keep file and line, the build takes far less time.
# GCC warns falsely about uninitialised values inside the standard library under ASan.
if [ ! -f build-asan/build.ninja ]; then
  cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
fi
echo "check-sanitizers: building build-asan/ (from scratch about 25 minutes on two cores)" >&2
cmake --build build-asan
# The signature tests read Debian's signed EFI files from the build tree.
scripts/fetch-test-packages.sh build-asan

# gRPC and c-ares keep a few allocations until exit; leaks are not what this run looks for.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-asan
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-2}" "$@"
