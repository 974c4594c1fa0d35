#!/bin/sh
# End to end: a script traces context switches through the scheduler
# tracepoint and the software perf event into an aggregator counting them
# per task and into a stream file under zarn-script; zarn-log-dump prints
# the file and file_stream_reader replays it.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
DUMP="$ZARN_BIN/utils/zarn-log-dump"
DATA="$ZARN_SRC/zarn/ep/linux_trace/testdata"
. "$ZARN_SRC/testsupport/script_test_lib.sh"
skip_without_system_perf

# The trace runs until its perf events are open (a ring owner per CPU and
# two outputs on every CPU), then through some switches, then SIGINT ends
# it; start-up may take long on a busy machine.
$ZARN_EMU "$TOOL" "$DATA/switches.zs" switches.zlog >out.txt 2>err.txt &
zpid=$!
ncpu=$(getconf _NPROCESSORS_ONLN)
perf_fds() { ls -l "/proc/$zpid/fd" 2>/dev/null | grep -c 'perf_event'; }
i=0
while [ "$(perf_fds)" -lt $((3 * ncpu)) ] && kill -0 $zpid 2>/dev/null && [ $i -lt 1200 ]; do
    sleep 0.05
    i=$((i + 1))
done
[ "$(perf_fds)" -ge $((3 * ncpu)) ] || fail "run: perf events not open after 60 s"
for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.05; done
kill -INT $zpid
wait $zpid
rc=$?
[ "$rc" = 0 ] || fail "run: status $rc: $(cat err.txt)"
# With another tracing process running at the same time, samples of its
# perf events (ids this instance never opened) were seen reaching the
# rings: those are reported as the processor says, and are no fault here.
grep -v '^skipping unregistered sample event [0-9]*$' err.txt >err-own.txt
[ -s err-own.txt ] && fail "run: stderr $(cat err-own.txt)"
# The counts per task printed at stop: zarn-script's own main thread by
# its name, and its process by pid, switched out at least once.
row() {
    awk -v t="$1" '$0 ~ "table: " t {f = 1; next} /table: / {f = 0} f' out.txt
}
n=$(row tasks | awk '$1 == "zarn-script" {print $2}')
[ "${n:-0}" -gt 0 ] || fail "per task: no zarn-script row in $(row tasks | head -n 5)"
n=$(row pids | awk -v p="$zpid" '$1 == p {print $2}')
[ "${n:-0}" -gt 0 ] || fail "per pid: no row for pid $zpid in $(row pids | head -n 5)"
[ "$(row tasks | awk '$2 ~ /^[0-9]+$/' | wc -l)" -ge 2 ] || fail "per task: fewer than two tasks"

[ "$(head -c 8 switches.zlog | od -An -tx1 | tr -d ' \n')" = 7f5a61726e203000 ] || fail "stream header"

$ZARN_EMU "$DUMP" switches.zlog >dump.txt 2>&1 || fail "dump: $(cat dump.txt)"
grep -q 'New EID 0x[0-9a-f]* \[S\[sched.sched_switch,v\[common_flags,C\]v\[common_preempt_count,C\]v\[common_pid,i\]v\[prev_comm,s\]v\[prev_pid,i\]' dump.txt ||
    fail "dump: no sched_switch type"
n=$(grep -c ': 0x[0-9a-f]* "sched_switch"$' dump.txt)
[ "$n" -ge 5 ] || fail "dump: $n sched_switch records"
n=$(grep -c ': 0x[0-9a-f]* "context_switches"$' dump.txt)
[ "$n" -ge 5 ] || fail "dump: $n context_switches records"
# The member after a fixed char array is read at its own offset: the pid
# the tracepoint names as prev_pid is the one that switched out.
grep '(common_flags:' dump.txt | head -n 50 | while read -r line; do
    cp=$(echo "$line" | sed -n 's/.*common_pid:\([0-9-]*\),.*/\1/p')
    pp=$(echo "$line" | sed -n 's/.*prev_pid:\([0-9-]*\),.*/\1/p')
    [ "$cp" = "$pp" ] || echo "mismatch $line"
done >mismatch.txt
[ -s mismatch.txt ] && fail "dump: prev_pid differs from common_pid: $(head -n 3 mismatch.txt)"
grep -q 'comm:zarn-script)' dump.txt || fail "dump: the scan did not name zarn-script"

$ZARN_EMU "$TOOL" "$DATA/replay.zs" switches.zlog >replay.txt 2>&1 || fail "replay: $(tail -n 3 replay.txt)"
n=$(grep -c '^sched.sched_switch:\[' replay.txt)
[ "$n" -ge 5 ] || fail "replay: $n sched_switch events"
grep -q '^perf.context_switches:' replay.txt || fail "replay: no context_switches"

finish "linux_trace script"
