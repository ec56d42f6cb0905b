#!/usr/bin/env bash
# Configures (once) and builds into ${BUILD_DIR:-build} with Ninja and ccache, warnings as errors.
#   scripts/build.sh                    the whole tree
#   scripts/build.sh corvane corvane-gateway   only these targets (and what they need)
# BUILD_TYPE (default RelWithDebInfo) applies when the folder is first configured.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-RelWithDebInfo}

# A folder configured before warnings became errors here (or by hand without them) is switched
# over, so the scripts build the way CI does.
if [ ! -f "$build_dir/build.ninja" ] || ! grep -q '^CORVANE_WERROR:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DCORVANE_WERROR=ON
fi
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build "$build_dir" "${targets[@]}"
