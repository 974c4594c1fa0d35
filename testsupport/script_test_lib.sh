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

# alive PID: the process runs (a child that ended stays a zombie until it
# is waited for).
alive() {
    stat_line=
    { read -r stat_line <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat_line=${stat_line##*) }
    [ "${stat_line%% *}" != Z ]
}

# on_tty ARGS...: zarn-script ($TOOL) with ARGS in the background on a
# terminal, where print's lines come as they are made (into a file they
# wait for the exit), so that a test can wait for the lines themselves.
# Its standard error goes to err.txt.  Sets pid to the terminal's process.
# ARGS are words without blanks.
on_tty() {
    rm -f tty.pid term.txt
    TTY_EMU=${ZARN_EMU:-} TTY_TOOL=$TOOL TTY_ARGS="$*" \
        script -qfec 'sh -c '\''echo $$ >tty.pid; exec $TTY_EMU "$TTY_TOOL" $TTY_ARGS 2>err.txt'\''' \
        term.txt >/dev/null </dev/null &
    pid=$!
}
# tty_lines: what the program has written to the terminal so far, without
# the typescript's own lines.
tty_lines() { tr -d '\r' <term.txt 2>/dev/null | grep -v '^Script \(started\|done\) on \|^$'; }
# tty_shows N PATTERN: N lines match PATTERN, or the program has ended.
tty_shows() { [ "$(tty_lines | grep -c "$2")" -ge "$1" ] || ! alive "$pid"; }
# tty_stop SIGNAL: signals the program, waits for it, sets rc to its
# status and leaves its lines in out.txt.
tty_stop() {
    wait_for 240 "the program's pid" test -s tty.pid
    kill -s "$1" "$(cat tty.pid)" 2>/dev/null
    wait "$pid"
    rc=$?
    tty_lines >out.txt
}

# skip_without_system_perf: ends the test as skipped where perf events of
# every process cannot be opened: qemu-i386 has no perf_event_open, and
# they need root.
skip_without_system_perf() {
    if [ -n "${ZARN_EMU:-}" ]; then
        echo "skipped: perf_event_open is not available under qemu-i386 (ENOSYS)"
        exit 0
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "skipped: perf events of every process and tracepoints need root"
        exit 0
    fi
}
