# Starting and stopping a vrix-bench-load, for the benchmark scripts that
# source this file. They set $load (the program) and $work (a scratch
# directory), and $load_pid to empty.

# Starts the load of $1 processes of $2 descriptors and waits until it is
# ready; the first of its PIDs goes to $first_pid.
start_load() {
    "$load" "$1" "$2" "$work/load-files" >"$work/load.pids" &
    load_pid=$!
    until grep -qx ready "$work/load.pids" 2>/dev/null; do
        kill -0 "$load_pid" 2>/dev/null || { echo "${0##*/}: the load did not start" >&2; exit 1; }
        sleep 0.2
    done
    first_pid=$(head -1 "$work/load.pids")
}

stop_load() {
    if [[ -n $load_pid ]]; then
        kill "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=
    fi
}
