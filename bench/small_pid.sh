#!/bin/bash
# Times `vrix -p` of small processes beside the bare start (`vrix -v`), for
# one build or side by side for two, without and then with a load of
# PROCS processes of DESCRIPTORS descriptors (vrix-bench-load) running: a
# process of four descriptors, three such processes in one -p list, and a
# PID that no process has. A listing of a few processes should cost about
# as much as those processes, however many the machine runs. Prints each
# median (wall, and CPU of user + system) and its ratio to the same build's
# bare start. Every build's output of each -p form is compared with the
# first build's, byte for byte.
#
# The whole run takes place in a PID and network namespace of its own (the
# load is seen by this run only); -p reads /proc there as on the machine.
#
#   usage: bench/small_pid.sh [-n PROCS] [-d DESCRIPTORS] [-r RUNS] BUILD [OTHER_BUILD]
#
# Run it as root, on builds with optimisation (the default RelWithDebInfo).
set -euo pipefail

procs=200
per=500
runs=300
while getopts "n:d:r:h" opt; do
    case $opt in
    n) procs=$OPTARG ;;
    d) per=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# == 1 || $# == 2)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
for b in "$@"; do
    [[ -x $b/vrix ]] || { echo "small_pid.sh: $b/vrix is missing: build first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "small_pid.sh: hyperfine is missing" >&2; exit 1; }

if [[ ${SMALL_PID_INSIDE:-} != 1 ]]; then
    exec env SMALL_PID_INSIDE=1 unshare -fpn --mount-proc "$0" -n "$procs" -d "$per" -r "$runs" "$@"
fi

ip link set lo up  # the load's TCP connections are made on 127.0.0.1
load=$1/bench/vrix-bench-load
[[ -x $load ]] || { echo "small_pid.sh: $load is missing: build first" >&2; exit 1; }
work=$(mktemp -d /tmp/vrix-small-pid-XXXXXX)
load_pid=
smalls=()
cleanup() {
    for p in "${smalls[@]}"; do kill "$p" 2>/dev/null || true; done
    stop_load
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"

# Three processes of four descriptors: standard input a file, output and
# error /dev/null, and a pipe.
echo data >"$work/f"
for _ in 1 2 3; do
    sleep 100000 <"$work/f" >/dev/null 2>&1 3< <(:) &
    smalls+=($!)
done
one=${smalls[0]}
three=$(
    IFS=,
    echo "${smalls[*]}"
)
missing=999999

# The forms, by name and arguments.
names=("bare start (vrix -v)" "-p PID (4 fds)" "-p 3 PIDs (4 fds each)" "-p missing PID")
args=("-v" "-p $one" "-p $three" "-p $missing")

check_output() {
    local b f i
    for i in 1 2 3; do
        "$1/vrix" ${args[i]} >"$work/first.$i" 2>&1 || true
        for b in "${@:2}"; do
            "$b/vrix" ${args[i]} >"$work/other.$i" 2>&1 || true
            cmp -s "$work/first.$i" "$work/other.$i" || {
                echo "small_pid.sh: $b: output of vrix ${args[i]} differs from $1's" >&2
                exit 1
            }
        done
    done
}

measure() {
    local label=$1 cmds=() b i
    shift
    for i in "${!args[@]}"; do
        for b in "$@"; do cmds+=("$b/vrix ${args[i]}"); done
    done
    hyperfine -N -i -w 20 -r "$runs" --export-json "$work/times.json" "${cmds[@]}" >/dev/null 2>&1
    echo "$label"
    python3 - "$work/times.json" "$#" "${names[@]}" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
builds = int(sys.argv[2])
names = sys.argv[3:]
print(f"  {'form':26} {'build':32} {'wall ms':>8} {'x bare':>7} {'CPU ms':>7} (mean)")
bare = {}
for i, r in enumerate(results):
    form, build = divmod(i, builds)
    wall = statistics.median(r["times"]) * 1000
    cpu = (r["user"] + r["system"]) * 1000
    if form == 0:
        bare[build] = wall
    exe = r["command"].split()[0].rsplit("/vrix", 1)[0]
    print(f"  {names[form]:26} {exe:32} {wall:8.2f} {wall / bare[build]:7.2f} {cpu:7.2f}")
PY
}

check_output "$@"
measure "without a load:" "$@"
start_load "$procs" "$per"
check_output "$@"
measure "with a load of $procs x $per:" "$@"
