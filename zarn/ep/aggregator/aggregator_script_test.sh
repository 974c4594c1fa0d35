#!/bin/sh
# Aggregator scripts end to end in zarn-script: events counted per key and
# printed at stop, an OS timer counted into snapshots in a stream file read
# back by zarn-log-dump, and the errors of table and action statements.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
DUMP="$ZARN_BIN/utils/zarn-log-dump"
DATA="$ZARN_SRC/zarn/ep/aggregator/testdata"
. "$ZARN_SRC/testsupport/script_test_lib.sh"

# Per-key counts, sums, minimum and maximum from a text file provider.  The
# runs that read a file end with it.
$ZARN_EMU "$TOOL" "$DATA/per_key.zs" "$DATA/jobs.txt" >out.txt 2>err.txt || fail "per_key: status $?"
[ -s err.txt ] && fail "per_key: stderr: $(cat err.txt)"
grep -q '^zarn_aggregator.aggregator:\[NULL\], aggregator_table__users__0:\[table: users' out.txt ||
    fail "per_key: no snapshot line: $(cat out.txt)"
grep -Eq '^ +ann +3 +225 +true +30 +true +120 *$' out.txt || fail "per_key: row ann: $(cat out.txt)"
grep -Eq '^ +bob +2 +340 +true +40 +true +300 *$' out.txt || fail "per_key: row bob: $(cat out.txt)"

# Timer ticks counted into snapshots of 5, recorded and dumped: the run is
# stopped once two full snapshots are recorded (an unbuffered writer, so
# that the file shows what is recorded so far).
sed 's/^set filename \$1$/&\nset unbuffered 1/' "$DATA/timer_count.zs" >timer_count.zs
grep -q '^set unbuffered 1$' timer_count.zs || fail "timer: no unbuffered writer"
two_snapshots() {
    alive "$1" || return 0
    [ "$($ZARN_EMU "$DUMP" ticks.zlog 2>/dev/null | grep -c '(n:5)')" -ge 2 ]
}
$ZARN_EMU "$TOOL" timer_count.zs ticks.zlog >out.txt 2>err.txt &
pid=$!
wait_for 240 "timer: two full snapshots" two_snapshots $pid
kill -TERM $pid 2>/dev/null
wait $pid || fail "timer: status $?"
[ -s err.txt ] && fail "timer: stderr: $(cat err.txt)"
$ZARN_EMU "$DUMP" ticks.zlog >dump.txt 2>&1 || fail "timer: dump status $?"
grep -q 'New EID 0x[0-9a-f]* \[t\[zarn_aggregator.aggregator\]\] \[t\[ticks\]\]' dump.txt ||
    fail "timer: no snapshot event in the dump: $(cat dump.txt)"
full=$(grep -c '(n:5)' dump.txt)
[ "$full" -ge 2 ] || fail "timer: $full full snapshots, expected at least 2"
# Every snapshot holds at most five ticks: the count is cleared each time.
grep -o '(n:[0-9]*)' dump.txt | tr -d '(n:)' | while read -r n; do
    [ "$n" -le 5 ] || echo "over: $n"
done >over.txt
[ -s over.txt ] && fail "timer: counts over 5: $(cat over.txt)"

# Memory-map generations recorded as snapshot deltas into a stream file,
# read back by a second aggregator that rebuilds them: its own snapshots
# carry the same generations and mm_gen reads the same numbers.
$ZARN_EMU "$TOOL" "$DATA/mm_record.zs" "$DATA/maps.txt" mm.zlog >out.txt 2>err.txt || fail "mm record: status $?"
[ -s err.txt ] && fail "mm record: stderr: $(cat err.txt)"
$ZARN_EMU "$DUMP" mm.zlog >dump.txt 2>&1 || fail "mm record: dump status $?"
[ "$(grep -c 'delta_list:\[0, 0, 5, NULL' dump.txt)" = 2 ] || fail "mm record: two deltas of space 5: $(cat dump.txt)"
$ZARN_EMU "$TOOL" "$DATA/mm_replay.zs" mm.zlog >out.txt 2>err.txt || fail "mm replay: status $?"
[ -s err.txt ] && fail "mm replay: stderr: $(cat err.txt)"
tr -d '\n' <out.txt | sed 's/zarn_aggregator.aggregator:/\n&/g' | sed 1d >snaps.txt
[ "$(awk "END { print NR }" snaps.txt)" = 2 ] || fail "mm replay: snapshots: $(cat out.txt)"
sed -n 1p snaps.txt | grep -q 'delta_list:\[0, 0, 0x5, NULL,0x1, 0, 0, NULL,0x2, 0, 0, NULL,0x3, 0, 0x5, NULL,0x1, 0, 0x1, NULL,0x2, 0, 0x1, NULL,0x1000, 0x3000, 0, a.so\]' ||
    fail "mm replay: first delta: $(cat out.txt)"
sed -n 1p snaps.txt | grep -Eq ' 5 +1 +6 +0 *\]' || fail "mm replay: first generations: $(cat out.txt)"
[ "$(sed -n 2p snaps.txt | grep -o '0x3000, 0x1000, 0x2000, a.so' | wc -l)" = 2 ] ||
    fail "mm replay: spaces 5 and 6 with the cut mapping: $(cat out.txt)"
sed -n 2p snaps.txt | grep -q '0, 0, 0x6, NULL,0x1, 0, 0, NULL,0x2, 0, 0x2, NULL,0x3, 0, 0x5, NULL' ||
    fail "mm replay: the clone's clear generation: $(cat out.txt)"
sed -n 2p snaps.txt | grep -Eq ' 5 +2 +6 +1 *\]' || fail "mm replay: second generations: $(cat out.txt)"

# expect NAME STDERR SCRIPT-TEXT: a parse-only run fails with exactly STDERR.
expect() {
    printf '%s' "$3" >case.zs
    $ZARN_EMU "$TOOL" -p case.zs >/dev/null 2>err.txt
    rc=$?
    [ "$rc" = 1 ] || fail "$1: status $rc"
    got=$(cat err.txt)
    [ "$got" = "$2" ] || { fail "$1: stderr"; echo "--- expected"; echo "$2"; echo "--- got"; echo "$got"; }
}
expect "bad table type" "case.zs:2: cannot parse table type: invalid value type string: expected ']' before '': invalid value type string" \
    'create zarn_aggregator
table S[bad
'
expect "table not a struct" "case.zs:2: cannot add table: logic error" \
    'create zarn_aggregator
table q
'
expect "unknown operation" 'case.zs:4: cannot add action: syntax error: Unknown action operation "frob": syntax error' \
    'type S[x]
create zarn_aggregator
table S[tt,v[n,Q]]
action x tt.n frob
'
expect "unknown trigger" 'case.zs:2: cannot add action: logic error: error resolving trigger expression entry: nosuch: logic error' \
    'create zarn_aggregator
action nosuch - snapshot
'
# One aggregator takes sources of one thread only.
expect "two source threads" "case.zs:1: failed to connect 'text_file_provider' to 'zarn_aggregator': invalid connection" \
    "create text_file_provider as a
set filename $DATA/jobs.txt
create text_file_provider as b
set filename $DATA/jobs.txt
create zarn_aggregator as agg
connect a to agg
connect b to agg
"

# runs_to_row NAME SCRIPT ROW: the script runs cleanly and prints a table
# row matching the extended expression ROW.
runs_to_row() {
    $ZARN_EMU "$TOOL" "$2" >out.txt 2>err.txt || fail "$1: status $?"
    [ -s err.txt ] && fail "$1: stderr: $(cat err.txt)"
    grep -Eq "$3" out.txt || fail "$1: no row '$3': $(cat out.txt)"
}

# A deep set of a table between two counts into its rows: the second
# count finds its row anew in the table the set made, not the one it freed.
printf 'type e t[fz]\nevent e [1]\nevent e [1]\n' >deep_set.txt
cat >deep_set.zs <<'EOF2'
type S[fz,v[a,q]]
create text_file_provider as src
set filename deep_set.txt
create zarn_aggregator as a
table S[g,k[a,q]v[n,Q,n[zarn.SUM]]]
table S[h,v[d,D[t[g]],n[zarn.SET]]]
action fz h.d[$1.a].n count
action fz h.d set g
action fz "h.d[ $1.a ].n" count
action zarn.stop - snapshot
create print
connect src to a
connect a to print
EOF2
runs_to_row "deep set" deep_set.zs '^ +1 +1 *$'

# A struct key from a row that is not there is the empty struct: both
# events count under it, and nothing reads the missing row.
printf 'type j S[job,v[user,s]v[x,q]v[y,q]]\nevent j ["ann", 1, 2]\nevent j ["bob", 3, 4]\n' >empty_key.txt
cat >empty_key.zs <<'EOF2'
type S[job,v[user,s]v[x,q]v[y,q]]
type S[pt,v[x,q]v[y,q]]
create text_file_provider as jobs
set filename empty_key.txt
create zarn_aggregator as agg
table S[other,k[user,s]v[p,t[pt]]]
table S[bypt,k[p,t[pt]]v[n,Q,n[zarn.SUM]]]
action job bypt[other[$1.user].p].n count
action zarn.stop - snapshot
create print
connect jobs to agg
connect agg to print
EOF2
runs_to_row "empty key" empty_key.zs '^ +0 +0 +2 *$'

finish "aggregator script"
