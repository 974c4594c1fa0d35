#!/bin/sh
# End to end: a script samples the machine's /proc through procfs into a
# stream file under zarn-script; zarn-log-dump prints every kind of sample.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
DUMP="$ZARN_BIN/utils/zarn-log-dump"
SCRIPT="$ZARN_SRC/zarn/ep/procfs/testdata/sample.zs"
. "$ZARN_SRC/testsupport/script_test_lib.sh"

# Stopped once three ticks are recorded, each a sample of everything (an
# unbuffered writer, so that the file shows what is recorded so far).
sed 's/^set filename \$1$/&\nset unbuffered 1/' "$SCRIPT" >sample.zs
grep -q '^set unbuffered 1$' sample.zs || fail "run: no unbuffered writer"
recorded() {
    alive "$1" || return 0
    [ "$($ZARN_EMU "$DUMP" samples.zlog 2>/dev/null | grep -c ': 0x[0-9a-f]* "mem_info"$')" -ge 3 ]
}
$ZARN_EMU "$TOOL" sample.zs samples.zlog >out.txt 2>err.txt &
pid=$!
wait_for 240 "run: three ticks recorded" recorded $pid
kill -TERM $pid 2>/dev/null
wait $pid
rc=$?
[ "$rc" = 0 ] || fail "run: status $rc"
[ -s err.txt ] && fail "run: stderr $(cat err.txt)"
[ "$(head -c 8 samples.zlog | od -An -tx1 | tr -d ' \n')" = 7f5a61726e203000 ] || fail "stream header"

$ZARN_EMU "$DUMP" samples.zlog >dump.txt 2>&1 || fail "dump: $(cat dump.txt)"
# Each kind of sample is described once and recorded on every tick.
for kind in 'loadavg.info,v\[avg1,d\]' 'uptime.info,v\[up,d\]' 'stat_info,v\[cpu_avg,t\[cpu_stat\]\]' \
    'net_stats,v\[stats,D\[t\[net_stats_row\]\]\]' 'mem_info,v\[kb_active,L\]'; do
    n=$(grep -c "New EID 0x[0-9a-f]* \[S\[$kind" dump.txt)
    [ "$n" = 1 ] || fail "dump: $n descriptions of $kind"
done
for rec in '"info"' '"stat_info"' '"net_stats"' '"mem_info"'; do
    n=$(grep -c ": 0x[0-9a-f]* $rec\$" dump.txt)
    [ "$n" -ge 3 ] || fail "dump: $n records $rec"
done
# loadavg and uptime share the label: both every tick.
[ "$(grep -c '^	(avg1:' dump.txt)" -ge 2 ] || fail "dump: too few load averages"
[ "$(grep -c '^	(up:' dump.txt)" -ge 2 ] || fail "dump: too few uptimes"
total=$(sed -n 's/^MemTotal: *\([0-9]*\) kB$/\1/p' /proc/meminfo)
grep -q "kb_main_total:$total," dump.txt || fail "dump: MemTotal is not $total"
grep -q '^ *lo  *[0-9]' dump.txt || fail "dump: no row of lo"

finish "procfs"
