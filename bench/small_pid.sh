#!/bin/bash
# Times `vrix -p` of small processes beside the bare start (`vrix -v`), for
# one build or side by side for two, without and then with a load of
# PROCS processes of DESCRIPTORS descriptors (vrix-bench-load) running: a
# process of four descriptors, three such processes in one -p list, and a
# PID that no process has (with the load, also a process of the load). A listing of a few processes should cost about
# as much as those processes, however many the machine runs. Prints each
# median (wall, and CPU of user + system) and the wall's ratio to the same build's
# bare start. The runs of all forms and builds take turns, one run each, so
# that the machine's changing load falls on all of them alike. Every
# build's output of each -p form is compared with the first build's, byte
# for byte.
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
    for ((i = 1; i < ${#args[@]}; i++)); do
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

# Times every form of every build in turn, RUNS rounds of one run each
# after a few warm-up rounds, so that a change of the machine's load falls
# on all of them alike; prints the medians.
measure() {
    local label=$1
    shift
    echo "$label"
    python3 - "$runs" "$#" "$@" -- "${names[@]}" -- "${args[@]}" <<'PY'
import os, statistics, sys, time
argv = sys.argv[1:]
runs, nbuilds = int(argv[0]), int(argv[1])
builds = argv[2:2 + nbuilds]
rest = argv[2 + nbuilds + 1:]
sep = rest.index("--")
names, forms = rest[:sep], rest[sep + 1:]
cmds = [(f, b, [b + "/vrix"] + forms[f].split()) for f in range(len(forms)) for b in builds]
null = os.open(os.devnull, os.O_WRONLY)
walls = {i: [] for i in range(len(cmds))}
cpus = {i: [] for i in range(len(cmds))}
for rnd in range(runs + 5):
    for i, (_, _, argv_) in enumerate(cmds):
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv_[0], argv_, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        _, _, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
        if rnd >= 5:
            walls[i].append(wall * 1000)
            cpus[i].append((ru.ru_utime + ru.ru_stime) * 1000)
print(f"  {'form':30} {'build':32} {'wall ms':>8} {'x bare':>7} {'CPU ms':>7}")
bare = {}
for i, (f, b, _) in enumerate(cmds):
    wall, cpu = statistics.median(walls[i]), statistics.median(cpus[i])
    if f == 0:
        bare[b] = wall
    print(f"  {names[f]:30} {b:32} {wall:8.2f} {wall / bare[b]:7.2f} {cpu:7.2f}")
PY
}

check_output "$@"
measure "without a load:" "$@"
start_load "$procs" "$per"
# And beside them a process of the load: sockets, pipes, files.
names+=("-p PID of the load ($per fds)")
args+=("-p $first_pid")
check_output "$@"
measure "with a load of $procs x $per:" "$@"
