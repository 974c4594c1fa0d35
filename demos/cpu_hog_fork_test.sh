# zarn-cpu-hog-fork: its children and their load, the children ending with
# the parent, and the clean-up after a failed fork.
# $1: children, parent_killed or fork_fails; $2: the fork shim library.
set -u
. "$(dirname "$0")/demo_test_lib.sh"
HOG=$DEMOS/zarn-cpu-hog-fork
SHIM=$2
tmp=$(mktemp -d)
pgid=
# Whatever happens, nothing of the program's process group outlives the test.
trap '[ -n "$pgid" ] && kill -TERM -"$pgid" 2>/dev/null; rm -rf "$tmp"' EXIT

# Gone, or a zombie waiting for a reaper that is not the test.
ended() {
    [ ! -e /proc/$1/stat ] || [ "$(sed 's/.*) \(.\).*/\1/' /proc/$1/stat 2>/dev/null)" = Z ] ||
        [ ! -e /proc/$1/stat ]
}

# Processes by parent (field 2 after the name) or by group (field 3).
procs_where() {
    cat /proc/[0-9]*/stat 2>/dev/null |
        awk -v f="$1" -v v="$2" '{ pid = $1; sub(/.*\) /, ""); if ($f == v && $1 != "Z") print pid }' |
        sort -n | tr '\n' ' '
}

cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' /proc/$1/stat; }

start_hog() {
    setsid $EMU "$HOG" "$@" &
    pid=$!
    pgid=$pid
}

# has_children PID N: sets kids to PID's children, at least N of them.
has_children() {
    kids=$(procs_where 2 "$1")
    [ "$(echo $kids | wc -w)" -ge "$2" ]
}
children_of() {
    wait_for 120 "$2 children" has_children "$1" "$2" >&2
    echo $kids
}

case $1 in
children)
    start_hog 2
    kids=$(children_of $pid 2)
    expect "children" 2 "$(echo $kids | wc -w)"
    # Each ramps 0..100% in 2.2 s: about half a CPU over a whole ramp (less
    # on a loaded machine; one that never sleeps uses all 2.2 s).
    hz=$(getconf CLK_TCK)
    set -- $kids
    a1=$(cpu_ticks $1); b1=$(cpu_ticks $2)
    sleep 2.2
    a2=$(cpu_ticks $1); b2=$(cpu_ticks $2)
    for used in $((a2 - a1)) $((b2 - b1)); do
        ms=$((used * 1000 / hz))
        echo "child CPU time ${ms} ms in 2200 ms"
        [ "$ms" -ge 100 ] && [ "$ms" -le 1600 ] || fail "child CPU ${ms} ms, expected about 1100"
    done
    kill -TERM -$pgid
    wait $pid
    pgid=
    ;;
parent_killed)
    start_hog 2
    kids=$(children_of $pid 2)
    expect "children" 2 "$(echo $kids | wc -w)"
    kill -TERM $pid
    wait $pid
    for k in $kids; do
        wait_for 120 "child $k ends after its parent was killed" ended $k
    done
    ;;
fork_fails)
    # The second fork fails: the first child is stopped and reaped, exit 1.
    # The first fork fails: nothing to stop, exit 1.
    # Without the shim no fork fails and the program runs on.
    # Started with SIGTERM ignored (as under nohup-like launchers), a child
    # that has not yet reset it must still be stopped.
    [ -f "$SHIM" ] || { fail "no fork shim at $SHIM"; finish; }
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    for term in default ignored; do
        trap_cmd=:
        [ "$term" = ignored ] && trap_cmd='trap "" TERM'
        for at in 2 1; do
            what="fork fails at $at, SIGTERM $term"
            if [ -n "$EMU" ]; then
                setsid sh -c "$trap_cmd; exec \"\$@\"" sh $EMU -E LD_PRELOAD="$SHIM" \
                    -E ZARN_FORK_FAIL_AT=$at "$HOG" 3 2>"$tmp/err" &
            else
                LD_PRELOAD="$SHIM" ZARN_FORK_FAIL_AT=$at setsid sh -c "$trap_cmd; exec \"\$@\"" sh \
                    "$HOG" 3 2>"$tmp/err" &
            fi
            pid=$!
            pgid=$pid
            if ! wait_for 120 "$what: program ends" ended $pid; then
                kill -KILL -"$pgid" 2>/dev/null
            fi
            wait $pid; rc=$?
            expect "$what: rc" 1 "$rc"
            grep -q "^Failed to fork cpu-hogging child: Resource temporarily unavailable$" "$tmp/err" ||
                fail "$what: message: $(cat "$tmp/err")"
            left=$(procs_where 3 $pgid)
            expect "$what: processes left" "" "$left"
            [ -z "$left" ] || kill -KILL -"$pgid" 2>/dev/null
        done
    done
    pgid=
    ;;
*)
    fail "unknown mode $1"
    ;;
esac
finish
