#!/bin/sh
# zarn-script end to end: command-line errors, parse-only, the three ways a
# run ends (deadline, signal, an instance stopping), path maps, the
# TCF-shell script and recording and replaying a stream file.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
TEXTDATA="$ZARN_SRC/zarn/ep/text/testdata"
. "$ZARN_SRC/testsupport/script_test_lib.sh"

USAGE='usage: zarn-script [-r <milliseconds>] [-p] [-t] [-L <tcf-log-filename>] [-l <tcf-log-mode>] <filename>
  -l -- TCF log mode
  -L -- TCF log file; specify "-L-" for stdout
  -m <source>;<destination> -- add object path mapping
  -r -- run for <time>
  -p -- parse only
  -t -- enable zarn trace'

# expect NAME STATUS STDERR ARGS... : exact standard error and status.
expect() {
    name=$1 want_rc=$2 want_err=$3
    shift 3
    $ZARN_EMU "$TOOL" "$@" >out.txt 2>err.txt
    rc=$?
    [ "$rc" = "$want_rc" ] || fail "$name: status $rc, expected $want_rc"
    got=$(cat err.txt)
    if [ "$got" != "$want_err" ]; then
        fail "$name: stderr"
        echo "--- expected"; echo "$want_err"; echo "--- got"; echo "$got"
    fi
}

printf 'create ostimer\nset interval 20000\ncreate print\nconnect ostimer to print\n' >good.zs
printf 'create nosuch\n' >bad.zs
printf 'create print\nfrob\n' >frob.zs
cp "$TEXTDATA/two_types.txt" .
printf 'create text_file_provider as tf\nset filename two_types.txt\ncreate print\nconnect tf to print\n' >tf.zs

expect "no words" 1 "No input script specified
$USAGE"
expect "-r alone" 1 "No input script specified
$USAGE" -r
expect "unknown switch" 1 "Unknown switch '-x'
$USAGE" -x good.zs
expect "pathmap without ;" 1 "Badly formatted pathmap \"foo\"
$USAGE" -m foo good.zs
expect "empty pathmap" 1 "Badly formatted pathmap \"\"
$USAGE" -m "" good.zs
expect "missing script" 1 "cannot open 'missing.zs': No such file or directory" missing.zs
expect "parse only" 0 "" -p good.zs
[ -s out.txt ] && fail "parse only printed: $(cat out.txt)"
expect "parse only, bad" 1 "bad.zs:1: event processor 'nosuch' not registered" -p bad.zs
# A type statement nested past the limit, or with a name of too many
# components, fails the parse with the limit named (no stack overflow).
repeat() { awk -v n="$1" -v t="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s", t }'; }
{ printf 'type '; repeat 100000 'a['; printf i; repeat 100000 ']'; echo; } >deep.zs
expect "deep type" 1 "deep.zs:1: cannot parse type: Type description nested deeper than 64 levels: invalid value type string" -p deep.zs
{ printf 'type S[p'; repeat 300000 '.p'; echo ']'; } >names.zs
expect "long name" 1 "names.zs:1: cannot parse type: Identifier has more than 64 components: invalid value type string" -p names.zs
expect "unknown command" 1 "frob.zs:2: 'frob': unknown command" frob.zs

# until_ticks NAME TICKS STDERR ARGS...: a run on a terminal, stopped by
# SIGTERM once TICKS ticks are printed; like expect, it must end with
# status 0 and exactly STDERR.
until_ticks() {
    name=$1 ticks=$2 want_err=$3
    shift 3
    on_tty "$@"
    wait_for 240 "$name: $ticks ticks" tty_shows "$ticks" 'zarn_ostimer.ostimer'
    tty_stop TERM
    [ "$rc" = 0 ] || fail "$name: status $rc"
    got=$(cat err.txt)
    if [ "$got" != "$want_err" ]; then
        fail "$name: stderr"
        echo "--- expected"; echo "$want_err"; echo "--- got"; echo "$got"
    fi
}

# Deadline: ends with print lines, not before the time (which counts from
# the start of the session, however long start-up takes).
start=$(date +%s%N)
expect "run 1000 ms" 0 "" -rx 1000 good.zs
end=$(date +%s%N)
[ $(((end - start) / 1000000)) -ge 1000 ] || fail "run 1000 ms ended after $(((end - start) / 1000000)) ms"
[ "$(grep -c 'zarn_ostimer.ostimer' out.txt)" -ge 5 ] || fail "run 1000 ms: too few ticks"

# -r counts from the start, not from the program's start: a start-up that
# takes longer than -r (here a writer into a pipe that nobody reads for two
# seconds) still records for the whole -r.
# Reads slow.fifo into $1 while the run $pid ends; rc is its status.  A
# run that died before it opened the fifo leaves the reader waiting for a
# writer: opening it read-write (which never blocks) lets the reader end.
drain_fifo() {
    cat slow.fifo >"$1" &
    local reader=$!
    wait $pid
    rc=$?
    if kill -0 $reader 2>/dev/null; then
        exec 3<>slow.fifo
        exec 3>&-
    fi
    wait $reader
}
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename $1\nconnect ostimer to rec\n' >slow_start.zs
rm -f slow.fifo
mkfifo slow.fifo
$ZARN_EMU "$TOOL" -r 1000 slow_start.zs slow.fifo >out.txt 2>err.txt &
pid=$!
sleep 2
start=$(date +%s%N)
drain_fifo slow.zlog
end=$(date +%s%N)
[ "$rc" = 0 ] || fail "slow start-up: status $rc"
[ -s err.txt ] && fail "slow start-up: stderr $(cat err.txt)"
[ $(((end - start) / 1000000)) -ge 1000 ] || fail "slow start-up: ran $(((end - start) / 1000000)) ms"
n=$($ZARN_EMU "$ZARN_BIN/utils/zarn-log-dump" slow.zlog 2>&1 | grep -c ': 0x1 "ostimer"$')
[ "$n" -ge 5 ] || fail "slow start-up: $n recorded ticks"

# The same with linux_trace opening its events after the start-up has
# outlasted -r: the opening is not cut, and the run traces for its -r.
if [ "${ZARN_ABI:-}" != i386 ] && [ "$(id -u)" = 0 ]; then
    printf 'create file_stream_writer as gate\nset filename $1\ncreate linux_trace as lt\nenable t[perf.context_switches] t[perf.context]\ncreate print\nconnect lt to print\n' >slow_trace.zs
    $ZARN_EMU "$TOOL" -r 1000 slow_trace.zs slow.fifo >out.txt 2>err.txt &
    pid=$!
    sleep 2
    start=$(date +%s%N)
    drain_fifo /dev/null
    end=$(date +%s%N)
    [ "$rc" = 0 ] || fail "slow start-up, linux_trace: status $rc"
    grep -v '^skipping unregistered sample event [0-9]*$' err.txt >err-own.txt
    [ -s err-own.txt ] && fail "slow start-up, linux_trace: stderr $(cat err-own.txt)"
    [ $(((end - start) / 1000000)) -ge 1000 ] || fail "slow start-up, linux_trace: ran $(((end - start) / 1000000)) ms"
    n=$(grep -c '^perf.context_switches:' out.txt)
    [ "$n" -ge 5 ] || fail "slow start-up, linux_trace: $n context switches"
fi

# -D sleeps after the teardown, -t only turns the library trace on.
expect "delay and trace" 0 "" -D 100 -t -r 100 good.zs
# A signal during the -D delay, once the recording is closed, ends the
# delay: the program still ends in order, with 0 and the whole recording.
# in_delay PID: the run is over (its signal thread has gone), the TCF
# thread, which goes after the delay, is still there.
in_delay() {
    comms=$(cat /proc/"$1"/task/*/comm 2>/dev/null)
    case $comms in *zarn-script-tcf*) ;; *) return 1 ;; esac
    case $comms in *zarn-script-sig*) return 1 ;; esac
}
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename delay.zlog\nconnect ostimer to rec\n' >delay.zs
for sig in INT TERM; do
    rm -f delay.zlog
    $ZARN_EMU "$TOOL" -D 3600000 -r 200 delay.zs >out.txt 2>err.txt &
    pid=$!
    wait_for 240 "SIG$sig in the delay: the delay" in_delay $pid
    kill -$sig $pid
    wait_for 240 "SIG$sig in the delay: the end" eval '! alive $pid'
    alive $pid && kill -KILL $pid
    wait $pid
    rc=$?
    [ "$rc" = 0 ] || fail "SIG$sig in the delay: status $rc"
    [ -s err.txt ] && fail "SIG$sig in the delay: stderr $(cat err.txt)"
    n=$($ZARN_EMU "$ZARN_BIN/utils/zarn-log-dump" delay.zlog 2>&1 | grep -c ': 0x1 "ostimer"$')
    [ "$n" -ge 5 ] || fail "SIG$sig in the delay: $n recorded ticks"
done
# The example script: a timer and a text file provider, each into a print,
# on a terminal, so that the test waits for the lines themselves.
on_tty "$ZARN_SRC/zarn/src/script/testdata/demo.zs" "$ZARN_SRC/zarn/src/script/testdata/demo_events.txt"
wait_for 240 "example: the text event" tty_shows 1 'note:\[text:hello from the text file\]'
wait_for 240 "example: a tick" tty_shows 1 'zarn_ostimer.ostimer'
tty_stop TERM
[ "$rc" = 0 ] || fail "example: status $rc"
[ -s err.txt ] && fail "example: stderr $(cat err.txt)"
grep -q 'note:\[text:hello from the text file\]' out.txt || fail "example: no text event"
grep -q 'zarn_ostimer.ostimer' out.txt || fail "example: no ticks"

# An instance that stops ends the run by itself.
expect "reader end" 0 "" tf.zs
diff out.txt "$TEXTDATA/two_types.out" >/dev/null || fail "reader end: output differs"

# Start-up time varies (processor registration, the emulator, a busy
# machine): the runs below are signalled once ticks are out.

# Signals during a run end it cleanly with status 0.
for sig in INT TERM; do
    on_tty good.zs
    wait_for 240 "SIG$sig: ticks" tty_shows 3 'zarn_ostimer.ostimer'
    tty_stop $sig
    [ "$rc" = 0 ] || fail "SIG$sig: status $rc"
    [ -s err.txt ] && fail "SIG$sig: stderr $(cat err.txt)"
    grep -q 'zarn_ostimer.ostimer' out.txt || fail "SIG$sig: no ticks"
done

# A burst of SIGTERMs stops a recording once: the later ones wait until the
# writer has flushed and closed its file, and the run still ends with 0.
# The ticks are printed too, so that the burst comes once one is out.
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename burst.zlog\nconnect ostimer to rec\ncreate print\nconnect ostimer to print\n' >burst.zs
for burst in 3 300 300; do
    rm -f burst.zlog
    on_tty burst.zs
    wait_for 240 "burst of $burst: a tick" tty_shows 1 'zarn_ostimer.ostimer'
    wait_for 240 "burst of $burst: the program's pid" test -s tty.pid
    target=$(cat tty.pid) n=0
    while [ $n -lt $burst ] && kill -TERM $target 2>/dev/null; do n=$((n + 1)); done
    wait $pid
    rc=$?
    [ "$rc" = 0 ] || fail "burst of $burst: status $rc"
    [ -s err.txt ] && fail "burst of $burst: stderr $(cat err.txt)"
    $ZARN_EMU "$ZARN_BIN/utils/zarn-log-dump" burst.zlog >burst.dump 2>&1 ||
        fail "burst of $burst: dump: $(cat burst.dump)"
    grep -q ': 0x1 "ostimer"$' burst.dump || fail "burst of $burst: no recorded tick"
done

# -m splits at the last ";"; the rule reaches the PathMap service.
$ZARN_EMU "$TOOL" -L - -l pathmap -m 'a;b;c' -p good.zs >out.txt 2>&1
grep -q 'Source="a;b", Destination="c"' out.txt || fail "pathmap rule: $(cat out.txt)"

# TCF-shell script: written and the program ends at once; a missing
# directory is reported and the script runs.
printf 'create print\n' >one.zs
ZARN_SCRIPT_TCFSH_FILENAME=one.lua $ZARN_EMU "$TOOL" one.zs >out.txt 2>err.txt
rc=$?
[ "$rc" = 0 ] || fail "tcfsh: status $rc"
cmp -s one.lua "$ZARN_SRC/zarn/src/script/testdata/tcfsh_basic.out" || fail "tcfsh: file differs"
export ZARN_SCRIPT_TCFSH_FILENAME=/nonexistent/x
until_ticks "tcfsh missing dir" 1 \
    "good.zs: error: cannot open /nonexistent/x: No such file or directory" good.zs
unset ZARN_SCRIPT_TCFSH_FILENAME
grep -q 'zarn_ostimer.ostimer' out.txt || fail "tcfsh missing dir: script did not run"

# Recording: ticks through a print into one stream file, the text file
# provider's events into another; both begin with the stream header, the
# dumps show the events, and a reader replays the text events into a print.
# The run is stopped once three ticks and the text events are recorded.
DUMP="$ZARN_BIN/utils/zarn-log-dump"
SCRIPTS="$ZARN_SRC/zarn/src/script/testdata"
# Unbuffered writers, so that the files show what is recorded so far.
sed 's/^set filename \$[23]$/&\nset unbuffered 1/' "$SCRIPTS/record.zs" >record.zs
grep -c '^set unbuffered 1$' record.zs | grep -qx 2 || fail "record: no unbuffered writers"
recorded() {
    alive "$1" || return 0
    [ "$($ZARN_EMU "$DUMP" ticks.zlog 2>/dev/null | grep -c ': 0x1 "ostimer"$')" -ge 3 ] &&
        $ZARN_EMU "$DUMP" text.zlog 2>/dev/null | grep -q '(text:second note, seq:2)'
}
$ZARN_EMU "$TOOL" record.zs "$SCRIPTS/record_events.txt" ticks.zlog text.zlog >out.txt 2>err.txt &
pid=$!
wait_for 240 "record: three ticks and the text events" recorded $pid
kill -TERM $pid 2>/dev/null
wait $pid
rc=$?
[ "$rc" = 0 ] || fail "record: status $rc"
[ -s err.txt ] && fail "record: stderr $(cat err.txt)"
[ "$(grep -c '^zarn_ostimer.ostimer:\[NULL\]$' out.txt)" -ge 3 ] || fail "record: too few printed ticks"
for f in ticks.zlog text.zlog; do
    [ "$(head -c 8 $f | od -An -tx1 | tr -d ' \n')" = 7f5a61726e203000 ] || fail "record: $f header"
done
$ZARN_EMU "$DUMP" ticks.zlog >ticks.dump 2>&1 || fail "record: dump ticks: $(cat ticks.dump)"
grep -q 'New EID 0x1 \[S\[zarn_ostimer.ostimer\]\]' ticks.dump || fail "record: no tick type"
[ "$(grep -c ': 0x1 "ostimer"$' ticks.dump)" -ge 3 ] || fail "record: too few recorded ticks"
$ZARN_EMU "$DUMP" text.zlog >text.dump 2>&1 || fail "record: dump text: $(cat text.dump)"
for want in 'New EID 0x1 \[S\[note,v\[text,s\]v\[seq,i\]\]\]' '(text:first note, seq:1)' \
    '(volts:3300, ok:true)' '(text:second note, seq:2)'; do
    grep -q "$want" text.dump || fail "record: dump lacks $want"
done
expect "replay" 0 "" "$SCRIPTS/replay.zs" text.zlog
printf 'note:[text:first note, seq:0x1]\nlevel:[volts:0xce4, ok:true]\nnote:[text:second note, seq:0x2]\n' >want.txt
cmp -s out.txt want.txt || { fail "replay: output"; cat out.txt; }

# ---- Limits and failures of the processors: a full action-list table,
# streams that lose records, outputs that fail.  Inputs are made here.

# uleb N: U is N's ULEB128 as printf escapes, UN its length in bytes.
uleb() {
    U='' UN=0 v=$1
    while :; do
        b=$((v & 127)) v=$((v >> 7))
        [ $v -gt 0 ] && b=$((b | 128))
        U="$U\\$((b >> 6))$(((b >> 3) & 7))$((b & 7))" UN=$((UN + 1))
        [ $v -eq 0 ] && break
    done
}
# stream_event ID TEXT VALUE: a metadata record binding ID to the one type
# TEXT, then a record of ID whose payload is the one byte VALUE (octal).
stream_event() {
    uleb "$1"; id=$U idn=$UN
    uleb ${#2}; tl=$U
    uleb $((idn + 1 + UN + ${#2}))
    printf "\\000$U$id\\001$tl%s$id\\001\\$3" "$2"
}
stream_header() { printf '\177Zarn 0\000'; }

# The writer side fills the table: the 4095th type has no list; the
# provider stops there, the run ends and everything is deleted.
k=1
while [ $k -le 4100 ]; do
    echo "type t$k S[e$k,v[x,i]]"
    echo "event t$k [$k]"
    k=$((k + 1))
done >many_types.txt
printf 'create text_file_provider as tf\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nconnect tf to w\n' >record_many.zs
expect "full table, writer side" 0 \
    "cannot allocate sink action list: type t4095 S[e4095,v[x,i]]: event action list table is full (4094 lists)" \
    record_many.zs many_types.txt many.zlog
n=$($ZARN_EMU "$DUMP" many.zlog 2>&1 | grep -c ': 0x[0-9a-f]* "e[0-9]*"$')
[ "$n" = 4094 ] || fail "full table, writer side: $n records"

# The replay side: a stream of 4100 distinct ids into a print; 4094 get a
# list, the others are counted, their records skipped, and the run fails.
{
    stream_header
    k=1
    while [ $k -le 4100 ]; do
        stream_event $k "S[e$k,v[x,i]]" 002
        k=$((k + 1))
    done
} >ids.zlog
$ZARN_EMU "$TOOL" "$SCRIPTS/replay.zs" ids.zlog >out.txt 2>err.txt
rc=$?
[ "$rc" = 1 ] || fail "full table, replay side: status $rc"
[ "$(wc -l <out.txt)" = 4094 ] || fail "full table, replay side: $(wc -l <out.txt) lines"
grep -q '^e4094:\[x:0x2\]$' out.txt || fail "full table, replay side: e4094 missing"
grep -q 'event id 4095 (t\[e4095\]) @ 0x[0-9a-f]* gets no action list, its records are skipped: event action list table is full (4094 lists)$' err.txt ||
    fail "full table, replay side: no binding message: $(cat err.txt)"
grep -q '6 events got no action list, 6 of their records were skipped' err.txt ||
    fail "full table, replay side: no count: $(cat err.txt)"
grep -q 'cannot delete' err.txt && fail "full table, replay side: $(cat err.txt)"

# A one-type array event whose type got its id inside an earlier event is
# described too: the replay sees every event.
printf 'type two S[tw.a,v[x,i]],a[i]\nevent two [1], [5,6]\ntype arr a[i]\nevent arr [7,8]\ntype after S[tw.z,v[z,i]]\nevent after [9]\n' >undescribed.txt
expect "one-type array event, record" 0 "" record_many.zs undescribed.txt undescribed.zlog
expect "one-type array event, replay" 0 "" "$SCRIPTS/replay.zs" undescribed.zlog
printf 'tw.a:[x:0x1], array<<i>>:[[0x5,0x6]]\narray<<i>>:[[0x7,0x8]]\ntw.z:[z:0x9]\n' >want.txt
cmp -s out.txt want.txt || { fail "one-type array event: replay output"; cat out.txt; }

# An id no metadata describes ends the replay with a report and status 1.
{
    stream_header
    stream_event 1 "S[ub.a,v[x,i]]" 002
    printf '\011\001\002'
    stream_event 2 "S[ub.b,v[x,i]]" 004
} >unbound.zlog
$ZARN_EMU "$TOOL" "$SCRIPTS/replay.zs" unbound.zlog >out.txt 2>err.txt
rc=$?
[ "$rc" = 1 ] || fail "unbound id: status $rc"
[ "$(cat out.txt)" = "ub.a:[x:0x2]" ] || fail "unbound id: output $(cat out.txt)"
grep -q '"unbound.zlog": the record @ 0x1e has event id 9, which no metadata record describes; the replay ends$' err.txt ||
    fail "unbound id: $(cat err.txt)"

# A record of 65536 x 65536 empty structs is refused at once with a report,
# not decoded for minutes while the run ignores its stop.
{
    stream_header
    for m in "1 S[sq.z]" "2 a[a[t[sq.z]]]"; do
        uleb "${m%% *}"; id=$U idn=$UN
        t=${m#* }; uleb ${#t}; tl=$U tln=$UN
        uleb $((idn + 1 + tln + ${#t}))
        printf "\\000$U$id\\001$tl%s" "$t"
    done
    printf '\002\203\200\014\200\200\004'
    awk 'BEGIN { for (i = 0; i < 65536; i++) printf "\200\200\004" }'
} >square.zlog
timeout 20 $ZARN_EMU "$TOOL" "$SCRIPTS/replay.zs" square.zlog >out.txt 2>err.txt
rc=$?
[ "$rc" = 1 ] || fail "empty-struct square: status $rc"
grep -q '"square.zlog": cannot decode the record @ 0x26 (event id 2); the replay ends$' err.txt ||
    fail "empty-struct square: $(cat err.txt)"

# A recording whose writer flushed mid-record can be followed: the
# instantiation reads the types up to the cut record.
head -c $(($(wc -c <undescribed.zlog) - 1)) undescribed.zlog >live.zlog
printf 'create file_stream_reader as r\nset filename $1\nset eof_poll 20\ncreate print\nconnect r to print\n' >follow.zs
# The reader never ends by itself: the run is stopped once the two records
# are out, however long the machine takes to get there.
on_tty follow.zs live.zlog
wait_for 240 "follow a live recording: two records" tty_shows 2 .
tty_stop TERM
[ "$rc" = 0 ] || fail "follow a live recording: status $rc"
[ -s err.txt ] && fail "follow a live recording: stderr $(cat err.txt)"
head -n 2 want.txt | cmp -s out.txt - || { fail "follow a live recording: output"; cat out.txt; }

# Writes that fail name the file and the reason, and the run fails.
expect "writer on /dev/full" 1 \
    "ERROR: file_stream_writer: cannot write \"/dev/full\": No space left on device
zarn session error: session=name, ep=file_stream_writer: logic error" \
    record_many.zs undescribed.txt /dev/full
printf 'create text_file_provider as tf\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nset unbuffered 1\nconnect tf to w\n' >record_unbuffered.zs
expect "unbuffered writer on /dev/full" 1 \
    "record_unbuffered.zs:3: cannot create event processor 'file_stream_writer': cannot write \"/dev/full\": resource unavailable: No space left on device" \
    record_unbuffered.zs undescribed.txt /dev/full
# A file-size limit refuses a write with EFBIG and raises SIGXFSZ, whose
# default action kills the program: the limited file is cut back to its
# last whole record, the run fails with the file named, and the other
# writer (into a pipe, which no limit applies to) keeps all it was given.
# Limits: met by the first block, written while the events come, and only
# by the final flush, at the teardown.
if command -v prlimit >/dev/null; then
    { echo 'type t S[fs.ev,v[x,i]]'; seq 1 20000 | sed 's/.*/event t [&]/'; } >limit_events.txt
    printf 'create text_file_provider as tf\nset filename $1\ncreate file_stream_writer as lim\nset filename $2\ncreate file_stream_writer as other\nset filename $3\nconnect tf to lim\nconnect tf to other\n' >limit.zs
    expect "a recording without a limit" 0 "" record_many.zs limit_events.txt unlimited.zlog
    size=$(wc -c <unlimited.zlog)
    [ "$size" -gt 73728 ] || fail "a recording without a limit: only $size bytes"
    for limit in 20000 70000; do
        name="file-size limit $limit"
        rm -f lim.zlog
        { prlimit --fsize=$limit $ZARN_EMU "$TOOL" limit.zs limit_events.txt lim.zlog /dev/stdout 2>err.txt
          echo $? >rc.txt; } | cat >other.zlog
        [ "$(cat rc.txt)" = 1 ] || fail "$name: status $(cat rc.txt), expected 1"
        grep -q '^ERROR: file_stream_writer: cannot write "lim.zlog": File too large; the file ends with its last whole record, at [0-9]* bytes, and no more is written$' err.txt ||
            fail "$name: $(cat err.txt)"
        cut=$(sed -n 's/.*record, at \([0-9]*\) bytes.*/\1/p' err.txt)
        [ "$(wc -c <lim.zlog)" = "$cut" ] || fail "$name: lim.zlog has $(wc -c <lim.zlog) bytes, reported $cut"
        head -c "$cut" unlimited.zlog | cmp -s - lim.zlog || fail "$name: lim.zlog is not the recording's start"
        cmp -s other.zlog unlimited.zlog || fail "$name: the other recording is not whole"
    done
else
    echo "skip file-size limit: no prlimit"
fi
expect "reader of a missing file" 1 \
    "$SCRIPTS/replay.zs:2: cannot create event processor 'file_stream_reader': Unable to open file \"/nonexistent/f\": logic error: No such file or directory" \
    "$SCRIPTS/replay.zs" /nonexistent/f

# A run that does not start changes no file: parse-only, any failure before
# the start, and a writer that would write over a file the run reads (an
# input, the script, a file it sources) leave the recording byte for byte.
# kept NAME STATUS FIRST-LINE ARGS...: keep.zlog as it was, the status and
# the first line of standard error.
expect "a recording to keep" 0 "" record_many.zs undescribed.txt keep.orig
kept() {
    name=$1 want_rc=$2 want_err=$3
    shift 3
    cp keep.orig keep.zlog
    $ZARN_EMU "$TOOL" "$@" >out.txt 2>err.txt
    rc=$?
    [ "$rc" = "$want_rc" ] || fail "$name: status $rc, expected $want_rc"
    cmp -s keep.zlog keep.orig || fail "$name: the recording changed"
    got=$(head -n 1 err.txt)
    [ "$got" = "$want_err" ] || fail "$name: first message '$got', expected '$want_err'"
}
W='create text_file_provider as tf\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nconnect tf to w\n'
printf 'typedef S[kf.ev,v[x,i]]\n'"$W"'create zarn_aggregator as agg\naction -f "$1.x>>>" kf.ev - count\n' >late_filter.zs
printf "$W"'create print\nenable t[no.such.type]\nconnect tf to print\n' >late_enable.zs
printf "$W"'create file_stream_reader as r\nset filename $3\n' >late_reader.zs
printf "$W"'create text_file_provider as tf2\nset filename $1\nconnect tf2 to w\n' >two_threads.zs
printf "$W"'create file_stream_writer as w2\nset filename $3\nconnect tf to w2\n' >two_writers.zs
printf 'create file_stream_reader as r\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nconnect r to w\n' >rw.zs
mkdir -p inc
printf 'create print as p2\n' >inc/more.zs
printf "$W"'source inc/more.zs\n' >sources.zs
cp record_many.zs self_rec.zs
ln -sf keep.zlog keep_link.zlog
kept "parse only" 0 "" -p record_many.zs undescribed.txt keep.zlog
kept "bad filter in a later action" 1 \
    "late_filter.zs:8: cannot add action: syntax error: error parsing filter expression: syntax error" \
    late_filter.zs undescribed.txt keep.zlog
kept "unknown type in a later enable" 1 \
    "late_enable.zs:7: cannot parse type 't[no.such.type]': unresolved value type: unresolved value type" \
    late_enable.zs undescribed.txt keep.zlog
kept "reader of a missing file after the writer" 1 \
    "late_reader.zs:6: cannot create event processor 'file_stream_reader': Unable to open file \"/nonexistent/f\": logic error: No such file or directory" \
    late_reader.zs undescribed.txt keep.zlog /nonexistent/f
kept "two source threads into one writer" 1 \
    "two_threads.zs:1: failed to connect 'text_file_provider' to 'file_stream_writer': invalid connection" \
    two_threads.zs undescribed.txt keep.zlog
kept "writer onto the reader's input" 1 \
    "rw.zs:3: file_stream_writer 'w' would overwrite 'keep.zlog', the file that file_stream_reader 'r' reads as 'keep.zlog'" \
    rw.zs keep.zlog keep.zlog
kept "writer onto the reader's input by another name" 1 \
    "rw.zs:3: file_stream_writer 'w' would overwrite 'keep.zlog', the file that file_stream_reader 'r' reads as 'keep_link.zlog'" \
    rw.zs keep_link.zlog keep.zlog
kept "two writers onto one file" 1 \
    "two_writers.zs:6: file_stream_writer 'w2' would overwrite 'keep_link.zlog', the file that file_stream_writer 'w' writes as 'keep.zlog'" \
    two_writers.zs undescribed.txt keep.zlog keep_link.zlog
kept "writer onto the command file" 1 \
    "record_many.zs:3: file_stream_writer 'w' would overwrite 'keep.zlog', the file that text_file_provider 'tf' reads as 'keep.zlog'" \
    record_many.zs keep.zlog keep.zlog
cp self_rec.zs self_rec.orig
kept "writer onto the script" 1 \
    "self_rec.zs:3: file_stream_writer 'w' would overwrite 'self_rec.zs', the script file 'self_rec.zs'" \
    self_rec.zs undescribed.txt self_rec.zs
cmp -s self_rec.zs self_rec.orig || fail "writer onto the script: the script changed"
cp inc/more.zs more.orig
kept "writer onto a sourced file" 1 \
    "sources.zs:3: file_stream_writer 'w' would overwrite 'inc/more.zs', the script file 'inc/more.zs'" \
    sources.zs undescribed.txt inc/more.zs
cmp -s inc/more.zs more.orig || fail "writer onto a sourced file: the file changed"
# A stop asked for while the script is still being read (here it sources
# a FIFO that gets its text only once the signal is taken) ends the
# program without a start: the recording is kept, the program says so.
sig_thread() { grep -q zarn-script-sig /proc/"$1"/task/*/comm 2>/dev/null; }
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename $1\nconnect ostimer to rec\nsource gate.fifo\n' >gated.zs
for sig in INT TERM; do
    cp keep.orig keep.zlog
    rm -f gate.fifo
    mkfifo gate.fifo
    $ZARN_EMU "$TOOL" gated.zs keep.zlog >out.txt 2>err.txt &
    pid=$!
    wait_for 240 "SIG$sig while parsing: the signal thread" sig_thread $pid
    kill -$sig $pid
    wait_for 240 "SIG$sig while parsing: the signal taken" eval '! sig_thread $pid'
    # Bounded only for a program that died before opening the FIFO.
    timeout 240 sh -c "printf 'create print\\n' >gate.fifo"
    wait $pid
    rc=$?
    [ "$rc" = 0 ] || fail "SIG$sig while parsing: status $rc"
    [ "$(cat err.txt)" = "zarn-script: stopped before the session started" ] ||
        fail "SIG$sig while parsing: stderr $(cat err.txt)"
    cmp -s keep.zlog keep.orig || fail "SIG$sig while parsing: the recording changed"
done
# A run that starts begins the file afresh.
expect "a run that starts" 0 "" record_many.zs undescribed.txt keep.zlog
cmp -s keep.zlog keep.orig || fail "a run that starts: the recording differs"

# A print into a pipe that closes stops the run with status 1.
printf 'create ostimer\nset interval 1000\ncreate print\nconnect ostimer to print\n' >fast.zs
{ timeout 20 $ZARN_EMU "$TOOL" fast.zs 2>err.txt; echo $? >rc.txt; } | head -n 2 >/dev/null
[ "$(cat rc.txt)" = 1 ] || fail "print into a closed pipe: status $(cat rc.txt)"
grep -q '^ERROR: print: cannot write to standard output: Broken pipe$' err.txt ||
    fail "print into a closed pipe: $(cat err.txt)"

# Lines that stay in the output buffer to the end meet a full disk only
# at the last flush: the run still fails and says so.  Ended by the
# deadline and by an instance stopping.
for args in "-r 300 good.zs" "tf.zs"; do
    # shellcheck disable=SC2086
    $ZARN_EMU "$TOOL" $args >/dev/full 2>err.txt
    rc=$?
    [ "$rc" = 1 ] || fail "print into a full disk ($args): status $rc"
    grep -q '^zarn-script: cannot write to standard output: No space left on device$' err.txt ||
        fail "print into a full disk ($args): $(cat err.txt)"
    # The same past a file-size limit, met at the last flush (SIGXFSZ must
    # not kill the program there); standard error is a pipe, out of reach
    # of the limit.
    if command -v prlimit >/dev/null; then
        # shellcheck disable=SC2086
        { prlimit --fsize=100 $ZARN_EMU "$TOOL" $args >out.txt 2>&3; echo $? >rc.txt; } 3>&1 | cat >err.txt
        [ "$(cat rc.txt)" = 1 ] || fail "print past a file-size limit ($args): status $(cat rc.txt)"
        grep -q '^zarn-script: cannot write to standard output: File too large$' err.txt ||
            fail "print past a file-size limit ($args): $(cat err.txt)"
    fi
done

# A buffered writer into a FIFO whose reader has gone meets the broken pipe
# only when it is flushed at the end: that loses its own stream, not the
# program, so the other writer's recording is still written whole.
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as gone\nset filename $1\ncreate file_stream_writer as rec\nset filename $2\ncreate print\nconnect ostimer to gone\nconnect ostimer to rec\nconnect ostimer to print\n' >gone_reader.zs
rm -f gone.fifo gone_kept.zlog
mkfifo gone.fifo
# Its reader goes as soon as the writer has opened it.
true <gone.fifo &
gone_pid=$!
on_tty gone_reader.zs gone.fifo gone_kept.zlog
wait_for 240 "writer into a closed FIFO: ticks" tty_shows 3 'zarn_ostimer.ostimer'
tty_stop TERM
wait $gone_pid
[ "$rc" = 1 ] || fail "writer into a closed FIFO: status $rc, expected 1"
grep -q '^ERROR: file_stream_writer: cannot write "gone.fifo": Broken pipe$' err.txt ||
    fail "writer into a closed FIFO: $(cat err.txt)"
n=$($ZARN_EMU "$DUMP" gone_kept.zlog 2>&1 | grep -c ': 0x1 "ostimer"$')
[ "$n" -ge 2 ] || fail "writer into a closed FIFO: the other recording has $n ticks"

# A writer whose file cannot begin (a memory file that cannot shrink, as
# fd 3) starts last: its failure is reported, the session still starts,
# and the recording started before it is not lost to a failed start.
unshrinkable_fd3() {
    python3 -c '
import fcntl, os, sys
fd = os.memfd_create("old", os.MFD_ALLOW_SEALING)
os.write(fd, b"old bytes")
fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK)
os.dup2(fd, 3)
os.execvp(sys.argv[1], sys.argv[1:])' "$@"
}
if command -v python3 >/dev/null &&
    python3 -c 'import fcntl, os; os.memfd_create; fcntl.F_SEAL_SHRINK' 2>/dev/null; then
    printf 'create file_stream_writer as stuck\nset filename $1\ncreate ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename $2\nconnect ostimer to rec\n' >stuck.zs
    printf 'old recording' >stuck_rec.zlog
    # shellcheck disable=SC2086
    unshrinkable_fd3 $ZARN_EMU "$TOOL" -r 100 stuck.zs /proc/self/fd/3 stuck_rec.zlog >out.txt 2>err.txt
    rc=$?
    [ "$rc" = 1 ] || fail "unbeginnable writer: status $rc, expected 1"
    printf '%s\n' 'ERROR: file_stream_writer: cannot write "/proc/self/fd/3": Operation not permitted' \
        'zarn session error: session=name, ep=file_stream_writer: logic error' >want.txt
    cmp -s err.txt want.txt || fail "unbeginnable writer: stderr $(cat err.txt)"
    [ "$(head -c 8 stuck_rec.zlog | od -An -tx1 | tr -d ' \n')" = 7f5a61726e203000 ] ||
        fail "unbeginnable writer: the other file does not begin with the header"
else
    echo "skip unbeginnable writer: no python3 with sealed memory files"
fi

# Short runs never hang on shutdown.
n=20
[ -n "$ZARN_EMU" ] && n=5
i=0
while [ $i -lt $n ]; do
    timeout 20 $ZARN_EMU "$TOOL" -r 10 good.zs >/dev/null 2>&1 || { fail "short run $i"; break; }
    i=$((i + 1))
done

finish "zarn-script"
