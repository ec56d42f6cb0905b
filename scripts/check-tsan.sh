#!/usr/bin/env bash
# Builds the tree with clang into build-tsan/: ThreadSanitizer, and the lock annotations checked
# at compile time (-Wthread-safety, warnings as errors), then runs the unit tests and the
# end-to-end tests that exercise concurrency under ThreadSanitizer.
#   scripts/check-tsan.sh                 build, then test
#   scripts/check-tsan.sh --build-only    only the build (the lock annotations' check)
#   scripts/check-tsan.sh -R Sender       extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  shift
fi

scripts/setup-deps.sh --clang
if [ ! -f build-tsan/build.ninja ]; then
  CC=clang CXX=clang++ cmake -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
fi
echo "check-tsan: building build-tsan/ (from scratch about 25 minutes on two cores)" >&2
cmake --build build-tsan
if $build_only; then
  exit 0
fi
# The signature tests read Debian's signed EFI files from the build tree.
scripts/fetch-test-packages.sh build-tsan

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
# Left to the other runs, as they cannot run under ThreadSanitizer:
# - the tests that read .evtx files: libevtx reads past the end of its 64 KiB chunk buffer, which
#   the usual allocator leaves readable and ThreadSanitizer's does not;
# - the engine test whose files are cut short while mapped: libyara's SIGBUS guard jumps out of
#   its signal handler, and ThreadSanitizer then takes everything that follows for handler code.
skip='EventStoreTest.EvtxFileRecordIDsComeFromTheEventXML|EventStoreTest.TruncatedEvtxChunkIsReported'
skip+='|CollectorOnEventStore.CycleByCycle|CollectorOnStore.WindowFirstThenFromTheBookmark'
skip+='|CollectorOnStore.StoreProblemsAreWarnings'
skip+='|Replay.XMLAndEvtxFilesWithoutWindowOrWatermark|Replay.NonFilesAndDamagedInputsAreReportedNotWaitedOn'
skip+='|EngineTest.SurvivesFilesChangingAndRulesSwappingDuringScans'
cd build-tsan
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-2}" -L "${TSAN_LABELS:-unit|concurrency}" \
  -E "$skip" "$@"
