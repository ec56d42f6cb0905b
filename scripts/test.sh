#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit and end-to-end).
# Extra arguments go to ctest, for example: scripts/test.sh -L unit   or   -R Spool
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
scripts/build.sh

build_dir=${BUILD_DIR:-build}
scripts/fetch-test-packages.sh "$build_dir"
# gRPC prints failed TLS handshakes of the negative tests to stderr; keep the output readable.
export GRPC_VERBOSITY=${GRPC_VERBOSITY:-NONE}
cd "$build_dir"
ctest --output-on-failure --timeout 600 -j "${TEST_JOBS:-2}" "$@"
