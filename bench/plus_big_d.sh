#!/bin/bash
# Cost of +D on a large tree: makes a tree of N files (100 directories of
# N/100 files), holds one of them open from a background process, and times
# `vrix -t +D TREE`, which enters every file and must find that process
# through the name hash tables. Also times the same walk with -O (no
# guarded-call child) to show what the child's round trips cost.
#   usage: bench/plus_big_d.sh [VRIX] [N]
set -euo pipefail
vrix=${1:-build/vrix}
n=${2:-100000}
tree=$(mktemp -d /tmp/vrix-bench-XXXXXX)
holder=
cleanup() {
    [[ -n $holder ]] && kill "$holder" 2>/dev/null || true
    rm -rf "$tree"
}
trap cleanup EXIT
per=$((n / 100))
for d in $(seq 0 99); do
    mkdir "$tree/d$d"
    (cd "$tree/d$d" && seq -f "f%g" 0 $((per - 1)) | xargs touch)
done
sleep 600 <"$tree/d42/f7" &
holder=$!
sleep 0.2
for mode in "" "-O"; do
    start=$(date +%s.%N)
    out=$("$vrix" -t $mode +D "$tree" || true)  # 1: most entries are open nowhere
    end=$(date +%s.%N)
    found=no
    grep -qx "$holder" <<<"$out" && found=yes
    printf '+D over %d files %-3s: %.2f s, holder found: %s\n' "$((per * 100))" "$mode" \
        "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$found"
done
