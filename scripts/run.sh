#!/usr/bin/env bash
# Installs what is missing, builds quorvel (Release, build/release) and runs
# it with the given arguments.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_SANITIZE=OFF \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON
cmake --build build/release --target quorvel -j "$(nproc 2>/dev/null || echo 2)"
exec build/release/quorvel "$@"
