#!/bin/bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) in build-fuzz (or
# FUZZ_BUILD_DIR) and runs each
# one for FUZZ_SECONDS (60 by default) from a copy of its seed corpus under
# tests/fuzz-corpus/. A crash, a sanitizer report or a time-out fails the
# script; the input that caused it is left in the build tree's findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
build=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DVRIX_FUZZ=ON -DVRIX_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"

# The seeds of each target; targets not named here use a directory named
# after them (the target's name without _fuzz).
corpus_of() {
    case "$1" in
        image_reader | image_listing | image_cycle) echo image ;;
        dcache_reader) echo dcache ;;
        *) echo "$1" ;;
    esac
}

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
findings="$build/findings"
mkdir -p "$findings"
status=0
for binary in "$build"/fuzz/*_fuzz; do
    target=$(basename "$binary" _fuzz)
    seeds="$root/tests/fuzz-corpus/$(corpus_of "$target")"
    if [ ! -d "$seeds" ]; then
        echo "== $target: no seed corpus at $seeds" >&2
        status=1
        continue
    fi
    work=$(mktemp -d)
    cp "$seeds"/* "$work"/
    echo "== $target, $seconds s"
    if ! "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
            -artifact_prefix="$findings/$target-" -print_final_stats=1 "$work" \
            >"$findings/$target.log" 2>&1; then
        echo "== $target FAILED (see $findings/$target.log)" >&2
        tail -n 40 "$findings/$target.log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units|^Done' "$findings/$target.log" || true
    fi
    rm -rf "$work"
done
exit $status
