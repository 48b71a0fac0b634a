#!/bin/bash
# Installs what the tests need, builds vrix twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
status=0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DVRIX_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRIX_SANITIZE=ON -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-asan -j "$jobs"
# Whole-program tests run vrix as root side by side, and all of them share
# root's personal device cache file: create it once now, so that the runs
# only read it instead of racing to write it.
./build/vrix -w -p 1 >/dev/null 2>&1 || true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests, sanitizer build"
(cd build-asan && ctest -j "$jobs" --output-on-failure | tee ctest.log) || status=1
echo "== tests, plain build"
(cd build && ctest -j "$jobs" --output-on-failure | tee ctest.log) || status=1
echo "== fuzz targets, 60 s each"
bash scripts/fuzz-ci.sh || status=1
# The CTest summaries of both builds come last.
for b in build-asan build; do
    echo "== CTest summary, $b"
    sed -n '/tests passed/,$p' "$b/ctest.log"
done
exit $status
