#!/bin/sh
# Many tracepoints under zarn-script, its run ended by SIGTERM once they
# trace and by -r: the program ends with status 0, and says once that a
# closer process closes the events; that closer is no child of the
# program's, holds nothing but the events and /dev/null (no pipe of this
# test, no socket) and ends by itself.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
EVENTS=/sys/kernel/debug/tracing/events/syscalls
. "$ZARN_SRC/testsupport/script_test_lib.sh"
skip_without_system_perf
[ -d "$EVENTS" ] || { echo "skipped: this kernel has no syscall tracepoints"; exit 0; }

# Sixty of this kernel's syscall tracepoints, every record printed.
{
    echo "create linux_trace as lt"
    ls "$EVENTS" | grep '^sys_e' | head -n 60 | sed 's/.*/enable t[syscalls.&]/'
    echo "create print as p"
    echo "connect lt to p"
} >many.zs

# closer ERR: the pid the hand-over names in file ERR, empty when none.
closer_of() { sed -n 's/^linux_trace: [0-9]* perf events (disabled) handed to process \([0-9]*\), .*/\1/p' "$1"; }
# others PID: its descriptors that are neither perf events nor /dev/null.
others() {
    for fd in /proc/$1/fd/*; do
        l=$(readlink "$fd" 2>/dev/null) || continue
        case $l in anon_inode:\[perf_event\] | /dev/null) ;; *) echo "$fd -> $l" ;; esac
    done
}
gone_or_clean() { ! alive "$1" || [ -z "$(others "$1")" ]; }

check_closer() {
    what=$1
    [ "$(grep -c 'perf events (disabled) handed to process' "$what.err")" = 1 ] ||
        { fail "$what: the hand-over not said once: $(cat "$what.err")"; return; }
    c=$(closer_of "$what.err")
    # It drops the pipe it waited on once the program has closed its copies.
    wait_for 120 "$what: closer $c holds only its events" gone_or_clean "$c" ||
        fail "$what: closer $c holds $(others "$c")"
    if alive "$c"; then
        ppid=$(sed 's/.*) . \([0-9]*\) .*/\1/' "/proc/$c/stat" 2>/dev/null)
        [ "$ppid" != "$2" ] || fail "$what: closer $c is a child of the program"
    fi
    wait_for 600 "$what: closer $c ends" eval '! alive '"$c"
}

# Ended by SIGTERM once records are printed.
"$TOOL" many.zs >term.out 2>term.err &
zpid=$!
wait_for 240 "term: records printed" test -s term.out
kill -TERM $zpid
wait $zpid
rc=$?
[ "$rc" = 0 ] || fail "term: status $rc: $(cat term.err)"
check_closer term $zpid

# Ended by -r: the start-up may be cut short by it too.
"$TOOL" -r 2000 many.zs >/dev/null 2>run.err
rc=$?
[ "$rc" = 0 ] || fail "-r: status $rc: $(cat run.err)"
if grep -q 'handed to process' run.err; then
    check_closer run none
elif ! grep -q 'linux_trace: opening interrupted' run.err; then
    fail "-r: all opened, yet nothing handed over: $(cat run.err)"
fi

finish "linux_trace closing"
