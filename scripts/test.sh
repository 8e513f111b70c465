#!/usr/bin/env bash
# Builds (incrementally) and runs every unit test once.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build
bash scripts/clear-stale-jack-db.sh
cd build
# Each test runs once: a test that fails on a busy machine is mended (it waits for facts, with bounds a
# loaded machine keeps), never run again until it passes.
ctest --output-on-failure -j "$(nproc)" "$@"
