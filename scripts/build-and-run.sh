#!/bin/bash
# Builds vrix and lists the open files of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRIX_TESTS=OFF >/dev/null
cmake --build build >&2
exec ./build/vrix "$@"
