# Sourced by the shell tests: a scratch folder, removed at exit, as the
# working folder; fail to count a failed check and go on; finish to end
# with the summary and status 1 when any check failed; wait_for to wait
# for a condition rather than for a fixed time.
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
fails=0

fail() {
    echo "FAIL: $1"
    fails=$((fails + 1))
}

# finish WHAT
finish() {
    [ "$fails" -eq 0 ] || { echo "$fails check(s) of $1 failed"; exit 1; }
    echo "all $1 checks passed"
    exit 0
}

. "$ZARN_SRC/testsupport/wait_for.sh"

# waits PID NAME: sets n_waits to how often the thread of process PID
# whose name begins with NAME has gone to sleep (a timer thread: once a
# tick), to empty while there is no such thread.  Shell built-ins only,
# and no subshell: it is polled.
waits() {
    n_waits=
    for task in /proc/$1/task/*; do
        comm=
        { read -r comm <"$task/comm"; } 2>/dev/null
        case $comm in
        "$2"*)
            { while read -r key value; do
                  [ "$key" = voluntary_ctxt_switches: ] && { n_waits=$value; break; }
              done <"$task/status"; } 2>/dev/null
            return ;;
        esac
    done
}

# slept PID NAME N: that thread has gone to sleep at least N times.
slept() {
    waits "$1" "$2"
    [ -n "$n_waits" ] && [ "$n_waits" -ge "$3" ]
}

# alive PID: the process runs (a child that ended stays a zombie until it
# is waited for).
alive() {
    stat_line=
    { read -r stat_line <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat_line=${stat_line##*) }
    [ "${stat_line%% *}" != Z ]
}

# ticked PID N: the ostimer of zarn-script PID has ticked at least N times
# (its thread goes to sleep once a tick; the margin covers waits of its
# start, and under an emulator its own locks), or PID has ended.
ticked() {
    if [ -n "${ZARN_EMU:-}" ]; then
        slept "$1" tAnalysisOstim $((4 * $2 + 10)) || ! alive "$1"
    else
        slept "$1" tAnalysisOstim $((2 * $2 + 3)) || ! alive "$1"
    fi
}
