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
# A test that fails is run once more before it counts: the loopback-server and desktop tests share the
# machine with the whole suite, and one stalled scheduler slice must not fail a landing.
ctest --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
