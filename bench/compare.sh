#!/bin/bash
# Compares every listing form of two builds on one load: the output of each
# form must be the same byte for byte, except the addresses of the objects
# that the live source makes anew for every process it lists (sockets, file
# structures: 0x90000000 and up), whose numbering depends on the order of
# the socket diagnostics' answers. Both builds list the processes of the
# load (one -p list, -p of three of them, and of one of them alone), and a
# snapshot image of it; run it as root.
#
#   usage: bench/compare.sh [-n PROCS] [-d DESCRIPTORS] OLD_BUILD NEW_BUILD
set -euo pipefail

procs=50
per=200
while getopts "n:d:h" opt; do
    case $opt in
    n) procs=$OPTARG ;;
    d) per=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# == 2)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
old=$1 new=$2
load=$new/bench/vrix-bench-load
for p in "$old/vrix" "$new/vrix" "$new/vrix-kimage" "$load"; do
    [[ -x $p ]] || { echo "compare.sh: $p is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vrix-compare-XXXXXX)
load_pid=
# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"
cleanup() {
    stop_load
    rm -rf "$work"
}
trap cleanup EXIT

start_load "$procs" "$per"
all=$(grep -vx ready "$work/load.pids" | paste -sd,)
first=$first_pid
three=$(grep -vx ready "$work/load.pids" | head -3 | paste -sd,)
"$new/vrix-kimage" snapshot -o "$work/load.img" >/dev/null 2>&1

# The process objects' addresses, as NUMBER or hexadecimal, become "ADDR".
mask() { sed -E 's/0x(9|a|b|c|d|e)[0-9a-f]{7}/ADDR/g'; }

# Selections other than -p are ANDed with it: ORed, they would list the
# machine's other processes too, which change between two runs.
forms=("" "-F" "-F pcfnDsitPLlaoTgR" "-n -P" "-l -n -P -s" "-a -i" "-a -i TCP" "-a -U" "+L" "-o" "-T" "-a -d 0-9" "-R")
differ=0 total=0
for form in "${forms[@]}"; do
    for target in "-p $all" "-p $three" "-p $first" "-m $work/load.img"; do
        # The machine can change between the two runs (a mount made or
        # gone shifts every address after it): a pair that differs is run
        # once more.
        for try in 1 2; do
            # shellcheck disable=SC2086  # the options are split into their words
            "$old/vrix" $form $target 2>&1 | mask >"$work/old" || true
            # shellcheck disable=SC2086
            "$new/vrix" $form $target 2>&1 | mask >"$work/new" || true
            cmp -s "$work/old" "$work/new" && break
        done
        total=$((total + 1))
        case $target in
        "-p $all") which="(the $procs processes)" ;;
        "-p $three") which="(three)" ;;
        "-p $first") which="(one)" ;;
        *) which="(image)" ;;
        esac
        label="vrix $form ${target%% *} $which"
        if cmp -s "$work/old" "$work/new"; then
            printf '  same       %-50s %8d lines\n' "$label" "$(wc -l <"$work/new")"
        else
            differ=$((differ + 1))
            printf '  DIFFERENT  %-50s\n' "$label"
            diff "$work/old" "$work/new" | head -6 | sed 's/^/      /' || true
        fi
    done
done
echo "$((total - differ)) of $total forms give the same output"
((differ == 0))
