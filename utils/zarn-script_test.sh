#!/bin/sh
# zarn-script end to end: command-line errors, parse-only, the three ways a
# run ends (deadline, signal, an instance stopping), path maps, the
# TCF-shell script and recording and replaying a stream file.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
TEXTDATA="$ZARN_SRC/zarn/ep/text/testdata"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
fails=0

fail() {
    echo "FAIL: $1"
    fails=$((fails + 1))
}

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

# Deadline: ends after about a second with print lines.
start=$(date +%s)
expect "run 1000 ms" 0 "" -rx 1000 good.zs
end=$(date +%s)
[ $((end - start)) -le 4 ] || fail "run 1000 ms took $((end - start)) s"
[ "$(grep -c 'zarn_ostimer.ostimer' out.txt)" -ge 5 ] || fail "run 1000 ms: too few ticks"

# -D sleeps after the teardown, -t only turns the library trace on.
expect "delay and trace" 0 "" -D 100 -t -r 100 good.zs
# The example script: a timer and a text file provider, each into a print.
expect "example" 0 "" -r 1200 "$ZARN_SRC/zarn/src/script/testdata/demo.zs" \
    "$ZARN_SRC/zarn/src/script/testdata/demo_events.txt"
grep -q 'note:\[text:hello from the text file\]' out.txt || fail "example: no text event"
grep -q 'zarn_ostimer.ostimer' out.txt || fail "example: no ticks"

# An instance that stops ends the run by itself.
expect "reader end" 0 "" tf.zs
diff out.txt "$TEXTDATA/two_types.out" >/dev/null || fail "reader end: output differs"

# Signals during a run end it cleanly with status 0.
for sig in INT TERM; do
    $ZARN_EMU "$TOOL" good.zs >out.txt 2>err.txt &
    pid=$!
    sleep 0.5
    kill -s $sig $pid
    wait $pid
    rc=$?
    [ "$rc" = 0 ] || fail "SIG$sig: status $rc"
    [ -s err.txt ] && fail "SIG$sig: stderr $(cat err.txt)"
    grep -q 'zarn_ostimer.ostimer' out.txt || fail "SIG$sig: no ticks"
done

# A burst of SIGTERMs stops a recording once: the later ones wait until the
# writer has flushed and closed its file, and the run still ends with 0.
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename burst.zlog\nconnect ostimer to rec\n' >burst.zs
for burst in 3 300 300; do
    rm -f burst.zlog
    $ZARN_EMU "$TOOL" burst.zs >out.txt 2>err.txt &
    pid=$!
    sleep 0.5
    n=0
    while [ $n -lt $burst ] && kill -TERM $pid 2>/dev/null; do n=$((n + 1)); done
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
ZARN_SCRIPT_TCFSH_FILENAME=/nonexistent/x expect "tcfsh missing dir" 0 \
    "good.zs: error: cannot open /nonexistent/x: No such file or directory" -r 200 good.zs
grep -q 'zarn_ostimer.ostimer' out.txt || fail "tcfsh missing dir: script did not run"

# Recording: ticks through a print into one stream file, the text file
# provider's events into another; both begin with the stream header, the
# dumps show the events, and a reader replays the text events into a print.
DUMP="$ZARN_BIN/utils/zarn-log-dump"
SCRIPTS="$ZARN_SRC/zarn/src/script/testdata"
expect "record" 0 "" -r 700 "$SCRIPTS/record.zs" "$SCRIPTS/record_events.txt" \
    ticks.zlog text.zlog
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

# Short runs never hang on shutdown.
n=20
[ -n "$ZARN_EMU" ] && n=5
i=0
while [ $i -lt $n ]; do
    timeout 20 $ZARN_EMU "$TOOL" -r 10 good.zs >/dev/null 2>&1 || { fail "short run $i"; break; }
    i=$((i + 1))
done

[ $fails = 0 ] && echo "all zarn-script checks passed"
exit $fails
