#!/usr/bin/env bash
# Sets up the machine, builds everything (warnings as errors) and runs every test (unit and
# end-to-end), the way a user would run ctest: nothing in the environment is set for them.
# Extra arguments go to ctest, for example: scripts/test.sh -L unit   or   -R Spool
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
build_dir=${BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  echo "test: first build of the whole tree, about 25 minutes on two cores (later ones take seconds to minutes)" >&2
fi
scripts/build.sh

scripts/fetch-test-packages.sh "$build_dir"
cd "$build_dir"
ctest --output-on-failure --timeout 600 -j "${TEST_JOBS:-2}" "$@"
