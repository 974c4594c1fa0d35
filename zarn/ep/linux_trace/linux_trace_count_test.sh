#!/bin/sh
# A recording of context switches against perf stat: a program that sleeps
# often runs under perf stat while zarn-script records every switch into a
# stream file; the dump holds a record of each switch perf stat counted.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
DUMP="$ZARN_BIN/utils/zarn-log-dump"
DATA="$ZARN_SRC/zarn/ep/linux_trace/testdata"
. "$ZARN_SRC/testsupport/script_test_lib.sh"
skip_without_system_perf
PERF=$(command -v perf) || { echo "skipped: no perf program"; exit 0; }
PY=/usr/bin/python3
[ -x "$PY" ] || { echo "skipped: no $PY for the workload"; exit 0; }
"$PERF" stat -e context-switches -x, -o probe.txt -- true >/dev/null 2>&1 &&
    grep -q '^[0-9]*,,context-switches' probe.txt || { echo "skipped: perf stat cannot count context-switches"; exit 0; }

"$TOOL" "$DATA/count_switches.zs" switches.zlog >out.txt 2>err.txt &
zpid=$!
ncpu=$(getconf _NPROCESSORS_ONLN)
perf_fds() { ls -l "/proc/$zpid/fd" 2>/dev/null | grep -c 'perf_event'; }
i=0
while [ "$(perf_fds)" -lt $((2 * ncpu)) ] && kill -0 $zpid 2>/dev/null && [ $i -lt 1200 ]; do
    sleep 0.05
    i=$((i + 1))
done
[ "$(perf_fds)" -ge $((2 * ncpu)) ] || fail "run: perf events not open after 60 s"
# Perf stat counts from the exec of the workload to its end.
"$PERF" stat -e context-switches -x, -o stat.txt -- "$PY" -c '
import os, time
print(os.getpid(), flush=True)
for _ in range(500):
    time.sleep(0.0002)
' >pid.txt || fail "perf stat: $(cat stat.txt)"
kill -INT $zpid
wait $zpid
rc=$?
[ "$rc" = 0 ] || fail "run: status $rc: $(cat err.txt)"
wpid=$(cat pid.txt)
counted=$(awk -F, '$3 == "context-switches" {print $1}' stat.txt)
[ "${counted:-0}" -ge 500 ] || fail "perf stat: $(cat stat.txt)"

$DUMP switches.zlog >dump.txt 2>&1 || fail "dump: $(tail -n 3 dump.txt)"
recorded=$(grep -c "(pid:$wpid, tid:" dump.txt)
# The recording also holds the few switches of the workload's process
# between its fork and its exec; a lost or doubled record shows.
[ "$recorded" -ge "$counted" ] || fail "recorded $recorded switches of $wpid, perf stat counted $counted"
[ "$recorded" -le $((counted + 50)) ] || fail "recorded $recorded switches of $wpid, perf stat counted only $counted"
finish "linux_trace recording against perf stat"
