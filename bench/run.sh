#!/bin/bash
# The benchmark suite: on one load (PROCS processes of DESCRIPTORS open
# descriptors each, from vrix-bench-load) it times, with hyperfine, the floor
# program (single-threaded, and over all cores: the parallel floor) beside
# vrix's bare start (-v), full column listing (also with the /proc source
# forced), -F, -i, -p PID (a process of the load, and one of four
# descriptors), -m on a snapshot image of the load, ss -anp, a
# single-threaded walk of each of three trees beside +D (a tree of 100
# directories of 1,000 files, a tree 10 levels deep of as many entries) and
# +d (a directory of 10,000 files), and the JSON output -J and -j (held to the column
# listing of the same rounds); then prints each median, wall and CPU, as a ratio
# to the floors', with the peak resident memory of one run of each, and
# checks the targets. It then measures repeat mode's resident memory after
# 3 and after CYCLES cycles of +r1 on a process that renews 2,000 pipes
# every 0.3 s. With -s it also times the full listing and the floor at half
# and at twice the load, to show how the cost grows.
#
#   usage: bench/run.sh [-b BUILD] [-n PROCS] [-d DESCRIPTORS] [-r RUNS] [-t FILES] [-c CYCLES] [-s] [-v]
#
#   -b  build directory (build)       -n  processes of the load (200)
#   -d  descriptors per process (500) -r  timed rounds (5), after one warm-up
#   -t  entries of the +D trees (100000) -s  also show growth at 1/2 and 2x
#   -c  repeat-mode cycles (50; 0: skip) -v  show hyperfine's own report
#
# Run it as root (the full listing should see every process), on a build
# with optimisation (the default RelWithDebInfo). Output of every timed
# command goes to /dev/null.
set -euo pipefail

build=build
procs=200
per=500
runs=5
tree_files=100000
scale=no
verbose=no
cycles=50
while getopts "b:n:d:r:t:c:svh" opt; do
    case $opt in
    b) build=$OPTARG ;;
    n) procs=$OPTARG ;;
    d) per=$OPTARG ;;
    r) runs=$OPTARG ;;
    t) tree_files=$OPTARG ;;
    c) cycles=$OPTARG ;;
    s) scale=yes ;;
    v) verbose=yes ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
    esac
done

vrix=$build/vrix
kimage=$build/vrix-kimage
load=$build/bench/vrix-bench-load
floor=$build/bench/vrix-bench-floor
churn=$build/bench/vrix-bench-churn
walk=$build/bench/vrix-bench-walk
for p in "$vrix" "$kimage" "$load" "$floor" "$churn" "$walk"; do
    [[ -x $p ]] || { echo "run.sh: $p is missing: build first (cmake --build $build)" >&2; exit 1; }
done
if ! command -v hyperfine >/dev/null; then
    apt-get install -y hyperfine >/dev/null || { apt-get update >/dev/null && apt-get install -y hyperfine >/dev/null; }
fi
[[ -x /usr/bin/time ]] || apt-get install -y time >/dev/null

work=$(mktemp -d /tmp/vrix-bench-XXXXXX)
load_pid=
holder=
churn_pid=
cleanup() {
    [[ -n $holder ]] && kill "$holder" 2>/dev/null || true
    [[ -n $churn_pid ]] && kill "$churn_pid" 2>/dev/null || true
    stop_load
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"

# Peak resident memory in KiB of one run of the command.
peak_kib() {
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
    tail -1 "$work/rss"
}

# Times the named commands (pairs of NAME COMMAND) with hyperfine, in
# rounds: each round runs every command once, in turn, so that a machine
# whose speed drifts (other work starting or ending) weighs on all of them
# alike. One round warms up, RUNS rounds count; the median of each command
# over them lands in $work/times.csv as NAME,MEDIAN,CPU (wall and CPU
# seconds, user and system).
time_commands() {
    local args=() style=none r
    [[ $verbose == yes ]] && style=basic
    while (($#)); do
        args+=(-n "$1" "$2")
        shift 2
    done
    rm -f "$work"/round-*.csv
    local log=/dev/null  # hyperfine's warnings (exit codes ignored, ...) unless -v
    [[ $verbose == yes ]] && log=/dev/stderr
    for r in $(seq 0 "$runs"); do
        hyperfine -N -i --runs 1 --style "$style" \
            --export-csv "$work/round-$r.csv" "${args[@]}" >&2 2>>"$log"
    done
    rm -f "$work/round-0.csv"  # the warm-up
    awk -F, 'function median(list,    k, v, i, j, x) {
            k = split(substr(list, 2), v, " ")
            for (i = 1; i <= k; i++)          # insertion sort: few values
                for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { x = v[j]; v[j] = v[j - 1]; v[j - 1] = x }
            return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
        }
        FNR > 1 { t[$1] = t[$1] " " $4; c[$1] = c[$1] " " ($5 + $6) }
        END { for (n in t) print n "," median(t[n]) "," median(c[n]) }' \
        "$work"/round-*.csv >"$work/times.csv"
}

median_of() { awk -F, -v n="$1" '$1 == n { print $2 }' "$work/times.csv"; }
cpu_of() { awk -F, -v n="$1" '$1 == n { print $3 }' "$work/times.csv"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0) ? a / b : 0 }'; }

# The trees for +D and +d: "tree", 100 directories of TREE_FILES/100 files
# (one held open); "deep", a binary tree of directories 10 levels deep with
# files in every directory, TREE_FILES entries in all; "dir", one directory
# of TREE_FILES/10 files.
make_trees() {
    local d n=$((tree_files / 100))
    for d in $(seq 0 99); do
        mkdir -p "$work/tree/d$d"
        (cd "$work/tree/d$d" && seq -f "f%g" 0 $((n - 1)) | xargs touch)
    done
    sleep 100000 <"$work/tree/d42/f7" &
    holder=$!
    # 2,047 directories (the top and 2 + 4 + ... + 1024 below it), each with
    # the files that bring the whole to TREE_FILES entries.
    (cd "$work" && mkdir deep && cd deep &&
        awk -v files=$(((tree_files - 2046) / 2047)) 'BEGIN {
            dirs[0] = "."; n = 1; first = 0
            for (level = 1; level <= 10; level++) {
                last = n
                for (i = first; i < last; i++)
                    for (b = 0; b < 2; b++) { dirs[n] = dirs[i] "/s" b; print "D " dirs[n]; n++ }
                first = last
            }
            for (i = 0; i < n; i++)
                for (f = 0; f < files; f++) print "F " dirs[i] "/f" f
        }' >"$work/deep.list" &&
        sed -n 's/^D //p' "$work/deep.list" | xargs mkdir &&
        sed -n 's/^F //p' "$work/deep.list" | xargs touch)
    mkdir "$work/dir"
    (cd "$work/dir" && seq -f "f%g" 0 $((tree_files / 10 - 1)) | xargs touch)
}

echo "machine: $(nproc) cores, $(uname -r); load: $procs processes x $per descriptors"
start_load "$procs" "$per"
make_trees
"$kimage" snapshot -o "$work/load.img" >/dev/null 2>&1
echo "descriptors now open: $("$floor" | sed 's/.*processes, \([0-9]*\) descriptors.*/\1/')"

# The kernel floor, first: every figure below is also given as a ratio to
# it. kwall and kcpu stay empty where the iterators cannot be loaded.
kwall= kcpu=
kfloor=$build/bench/vrix-bench-kernel-floor
if [[ -x $kfloor ]]; then
    if kf=$("$kfloor" "$runs" 2>&1); then
        kwall=$(awk '{ print $2 }' <<<"$kf")
        kcpu=$(awk '{ print $4 }' <<<"$kf")
        echo "kernel floor: one dump of every process $kwall s wall, $kcpu s CPU" \
            "($(awk '{ print $8 }' <<<"$kf") bytes); loading the iterators $(awk '{ print $6 }' <<<"$kf") s," \
            "the file and mapping iterators $(awk '{ print $10 }' <<<"$kf") s"
    else
        echo "kernel floor: skipped ($kf)"
    fi
fi

names=(floor pfloor bare full proc F i p psmall m ss walkD D walkdeep Ddeep walkd d)
cmds=("$floor" "$floor -j 0" "$vrix -v" "$vrix" "env VRIX_SOURCE=proc $vrix" "$vrix -F" "$vrix -i"
    "$vrix -p $first_pid" "$vrix -p $holder" "$vrix -m $work/load.img" "ss -anp"
    "$walk $work/tree" "$vrix +D $work/tree" "$walk $work/deep" "$vrix +D $work/deep"
    "$walk -1 $work/dir" "$vrix +d $work/dir")
labels=("floor program" "parallel floor (-j 0)" "bare start (vrix -v)" "full listing"
    "full, /proc source" "vrix -F" "vrix -i" "vrix -p PID (load)" "vrix -p PID (4 fds)"
    "vrix -m (snapshot)" "ss -anp"
    "walk of tree" "vrix +D tree" "walk of deep tree" "vrix +D deep tree"
    "walk of dir" "vrix +d dir")
# JSON output, timed in the same rounds as the column listing it is held to.
names+=(J j)
cmds+=("$vrix -J" "$vrix -j")
labels+=("vrix -J" "vrix -j")
pairs=()
for i in "${!names[@]}"; do pairs+=("${names[$i]}" "${cmds[$i]}"); done
time_commands "${pairs[@]}"

declare -A med cpu
for n in "${names[@]}"; do
    med[$n]=$(median_of "$n")
    cpu[$n]=$(cpu_of "$n")
done
echo
echo "wall and CPU (user + system) medians; x floor: to the single-threaded floor, x par.: to the"
echo "parallel floor, x kf: to the kernel floor (0 where it could not be measured)"
printf '%-26s %9s %8s %8s %8s %9s %8s %8s %8s %9s\n' command "wall s" "x floor" "x par." "x kf" \
    "CPU s" "x floor" "x par." "x kf" "peak MiB"
for i in "${!names[@]}"; do
    n=${names[$i]}
    # shellcheck disable=SC2086  # the command is split into its words
    kib=$(peak_kib ${cmds[$i]})
    printf '%-26s %9.4f %8.3f %8.3f %8.3f %9.4f %8.3f %8.3f %8.3f %9.1f\n' "${labels[$i]}" "${med[$n]}" \
        "$(ratio "${med[$n]}" "${med[floor]}")" "$(ratio "${med[$n]}" "${med[pfloor]}")" \
        "$(ratio "${med[$n]}" "${kwall:-0}")" \
        "${cpu[$n]}" "$(ratio "${cpu[$n]}" "${cpu[floor]}")" "$(ratio "${cpu[$n]}" "${cpu[pfloor]}")" \
        "$(ratio "${cpu[$n]}" "${kcpu:-0}")" \
        "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
    [[ $n == full ]] && full_kib=$kib
done

check() {  # NAME VALUE LIMIT: VALUE <= LIMIT?
    local verdict
    verdict=$(awk -v v="$2" -v l="$3" 'BEGIN { print (v <= l) ? "met" : "NOT met" }')
    printf '  %-44s %10.4f <= %10.4f  %s\n' "$1" "$2" "$3" "$verdict"
}
echo
echo "targets:"
check "full listing / floor" "$(awk -v a="${med[full]}" -v b="${med[floor]}" 'BEGIN { print a / b }')" 1.0
check "full listing / parallel floor" "$(ratio "${med[full]}" "${med[pfloor]}")" 0.5
check "full listing CPU / floor CPU" "$(ratio "${cpu[full]}" "${cpu[floor]}")" 0.3
check "vrix -p PID / full listing" "$(awk -v a="${med[p]}" -v b="${med[full]}" 'BEGIN { print a / b }')" 0.02
check "full, /proc source / parallel floor" "$(ratio "${med[proc]}" "${med[pfloor]}")" 1.2
check "vrix -p PID (load) / bare start" "$(ratio "${med[p]}" "${med[bare]}")" 2.0
check "vrix -p PID (4 fds) / bare start" "$(ratio "${med[psmall]}" "${med[bare]}")" 2.0
check "vrix -i / ss -anp" "$(awk -v a="${med[i]}" -v b="${med[ss]}" 'BEGIN { print a / b }')" 1.0
check "vrix -m / floor" "$(awk -v a="${med[m]}" -v b="${med[floor]}" 'BEGIN { print a / b }')" 0.25
check "full listing peak memory (MiB)" "$(awk -v k="$full_kib" 'BEGIN { print k / 1024 }')" 32
check "vrix -J / full listing" "$(awk -v a="${med[J]}" -v b="${med[full]}" 'BEGIN { print a / b }')" 1.2
check "vrix -j / full listing" "$(awk -v a="${med[j]}" -v b="${med[full]}" 'BEGIN { print a / b }')" 1.2

for t in D:walkD:"+D tree" Ddeep:walkdeep:"+D deep tree" d:walkd:"+d dir"; do
    IFS=: read -r v w label <<<"$t"
    check "vrix $label / (walk + full listing)" \
        "$(awk -v a="${med[$v]}" -v b="${med[$w]}" -v c="${med[full]}" 'BEGIN { print a / (b + c) }')" 2.0
done

# Resident memory in KiB of process $1 now.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

if ((cycles > 3)); then
    "$churn" 2000 300 >"$work/churn.out" &
    churn_pid=$!
    until grep -qx ready "$work/churn.out" 2>/dev/null; do sleep 0.1; done
    target=$(head -1 "$work/churn.out")
    mkfifo "$work/markers"
    "$vrix" +r1 -F pfn -p "$target" | grep --line-buffered -x m >"$work/markers" &
    markers_pid=$!
    repeat_pid=
    until [[ -n $repeat_pid ]]; do
        sleep 0.1
        repeat_pid=$(pgrep -n -P $$ -x vrix || true)
    done
    rss3=0 rssn=0 seen=0
    while read -r _; do
        seen=$((seen + 1))
        ((seen == 3)) && rss3=$(rss_kib "$repeat_pid")
        if ((seen == cycles)); then
            rssn=$(rss_kib "$repeat_pid")
            break
        fi
    done <"$work/markers"
    kill "$repeat_pid" 2>/dev/null || true
    wait "$markers_pid" 2>/dev/null || true
    kill "$churn_pid" 2>/dev/null || true
    wait "$churn_pid" 2>/dev/null || true
    churn_pid=
    echo
    printf 'repeat mode (+r1 -F pfn -p PID, 2,000 pipes renewed every 0.3 s): %.1f MiB after 3 cycles, %.1f MiB after %d\n' \
        "$(awk -v k="$rss3" 'BEGIN { print k / 1024 }')" "$(awk -v k="$rssn" 'BEGIN { print k / 1024 }')" "$cycles"
    check "repeat mode, resident after $cycles / after 3" "$(ratio "$rssn" "$rss3")" 1.25
fi

# ---- the kernel floor: the BPF source's iterators dumped bare -------------
# Times (wall and CPU, median of RUNS after one warm-up) each live source's
# full listing, the single-threaded floor, -p PID and the bare start
# (vrix -v), and prints each as a ratio to the kernel floor (one dump of the
# task, file and mapping iterators over every process, loading excluded).
# Skipped where the iterators cannot be loaded.
wall_cpu() {  # COMMAND...: "WALL CPU", medians over the rounds
    local r t=$work/wall_cpu
    : >"$t"
    for r in $(seq 0 "$runs"); do
        local TIMEFORMAT='%3R %3U %3S'
        { time "$@" >/dev/null 2>&1; } 2>>"$t" || true
    done
    awk 'NR > 1 { w[++n] = $1; c[n] = $2 + $3 }
        function med(a, k,   i, j, x) {
            for (i = 1; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { x = a[j]; a[j] = a[j - 1]; a[j - 1] = x }
            return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
        }
        END { printf "%.4f %.4f\n", med(w, n), med(c, n) }' "$t"
}

kernel_floor_report() {
    [[ -n $kwall ]] || return 0
    echo
    local knames=(bpf proc floor p_bpf p_proc bare)
    local klabels=("full listing, BPF source" "full listing, /proc source" "floor program"
        "vrix -p PID, BPF source" "vrix -p PID, /proc source" "bare start (vrix -v)")
    local kcmds=("env VRIX_SOURCE=bpf $vrix" "env VRIX_SOURCE=proc $vrix" "$floor"
        "env VRIX_SOURCE=bpf $vrix -p $first_pid" "env VRIX_SOURCE=proc $vrix -p $first_pid"
        "$vrix -v")
    declare -A kw kc
    printf '%-28s %9s %9s %10s %10s %9s\n' command "wall s" "CPU s" "wall x kf" "CPU x kf" "peak MiB"
    local i n
    for i in "${!knames[@]}"; do
        n=${knames[$i]}
        # shellcheck disable=SC2086  # the command is split into its words
        read -r "kw[$n]" "kc[$n]" <<<"$(wall_cpu ${kcmds[$i]})"
        # shellcheck disable=SC2086
        kib=$(peak_kib ${kcmds[$i]})
        printf '%-28s %9.4f %9.4f %10.2f %10.2f %9.1f\n' "${klabels[$i]}" "${kw[$n]}" "${kc[$n]}" \
            "$(awk -v a="${kw[$n]}" -v b="$kwall" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
            "$(awk -v a="${kc[$n]}" -v b="$kcpu" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
            "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
        [[ $n == bpf ]] && bpf_kib=$kib
    done
    echo
    echo "targets of the BPF source:"
    check "full listing CPU / floor CPU" "$(awk -v a="${kc[bpf]}" -v b="${kc[floor]}" 'BEGIN { print a / b }')" 0.3
    check "full listing peak memory (MiB)" "$(awk -v k="$bpf_kib" 'BEGIN { print k / 1024 }')" 32
}
kernel_floor_report

if [[ $scale == yes ]]; then
    stop_load
    echo
    echo "growth (full listing and floor; twice the descriptors should cost at most 2.1 x):"
    printf '%-14s %12s %12s %10s %14s\n' descriptors "floor s" "full s" "x floor" "x prev. full"
    prev=
    growths=()
    for p in $((procs / 2)) "$procs" $((procs * 2)); do
        start_load "$p" "$per"
        time_commands floor "$floor" full "$vrix"
        stop_load
        f=$(median_of floor)
        v=$(median_of full)
        growth=$([[ -n $prev ]] && awk -v a="$v" -v b="$prev" 'BEGIN { print a / b }' || echo "")
        printf '%-14s %12.4f %12.4f %10.3f %14s\n' $((p * per)) "$f" "$v" \
            "$(awk -v a="$v" -v b="$f" 'BEGIN { print a / b }')" "${growth:+$(printf %.3f "$growth")}"
        [[ -n $growth ]] && growths+=("$((p * per / 2))->$((p * per)):$growth")
        prev=$v
    done
    echo
    echo "targets:"
    for g in "${growths[@]}"; do
        check "full listing, ${g%%:*} descriptors (x time)" "${g#*:}" 2.1
    done
fi
