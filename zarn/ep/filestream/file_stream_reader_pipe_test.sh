#!/bin/sh
# file_stream_reader replays a pipe or a FIFO as it replays the file: the
# stream a writer records from it, the status and the first lines of
# standard output and error are the same, for whole, headerless, cut and
# damaged streams, with and without a sink that names the stream's types.
set -u
. "$ZARN_SRC/testsupport/script_test_lib.sh"
TOOL="$ZARN_BIN/utils/zarn-script"
DATA="$ZARN_SRC/zarn/src/stream/testdata"
printf 'create file_stream_reader as r\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nconnect r to w\n' >copy.zs
# The stream's own type named by the script: the types scan must find it
# (the reader has no output of it, which is refused once the type is known).
printf 'create file_stream_reader as r\nset filename $1\nenable t[ex.one]\ncreate file_stream_writer as w\nset filename $2\nconnect r to w\n' >named.zs
mkfifo fifo
tail -c +9 "$DATA/two_events.bin" >headerless
{ head -c 32 "$DATA/two_events.bin"; printf '\001'; } >cut_header
{ head -c 32 "$DATA/two_events.bin"; printf '\001\011abc'; } >cut_payload
{ head -c 32 "$DATA/two_events.bin"; printf '\005\003abc\001\001\000'; } >unknown
: >empty

# run HOW SCRIPT FILE: the recorded stream in HOW.zlog, status and the first
# lines of standard output and error in HOW.txt
run() {
    rm -f "$1.zlog"
    case $1 in
    file) timeout 60 $ZARN_EMU "$TOOL" "$2" "$3" "$1.zlog" ;;
    pipe) cat "$3" | timeout 60 $ZARN_EMU "$TOOL" "$2" /dev/stdin "$1.zlog" ;;
    fifo) cat "$3" >fifo & timeout 60 $ZARN_EMU "$TOOL" "$2" fifo "$1.zlog" ;;
    esac >"$1.out" 2>"$1.err"
    echo "rc=$?" >"$1.txt"
    # A writer of the FIFO still waiting for a reader is let go.
    exec 3<>fifo
    wait
    exec 3<&-
    { head -n 1 "$1.out"; head -n 1 "$1.err"; } | sed "s|$3|FILE|; s|/dev/stdin|FILE|; s|fifo|FILE|" >>"$1.txt"
}

for script in copy.zs named.zs; do
    for f in "$DATA/two_events.bin" "$DATA/one_event.bin" headerless cut_header cut_payload unknown empty; do
        [ $script = named.zs ] && [ "$f" != "$DATA/one_event.bin" ] && continue
        run file $script "$f"
        for how in pipe fifo; do
            run $how $script "$f"
            name="$how $script $(basename "$f")"
            cmp -s file.txt $how.txt || { fail "$name: status or messages"; diff file.txt $how.txt; }
            cmp -s file.zlog $how.zlog || fail "$name: recorded streams differ"
        done
    done
done

# What the table compares is what the file gives.
run file copy.zs "$DATA/two_events.bin"
[ "$(cat file.txt)" = "rc=0" ] || fail "whole file: $(cat file.txt)"
[ "$(wc -c <file.zlog)" -gt 8 ] || fail "whole file: nothing recorded"
run file named.zs "$DATA/one_event.bin"
grep -q "has no output for event t\[ex.one\]" file.txt || fail "named type: $(cat file.txt)"
run file copy.zs cut_payload
grep -q '^Error decoding event header @ 0x20$' file.txt || fail "cut payload: $(cat file.txt)"
# A cut stream is a failed replay, whose records up to the cut are kept.
for f in cut_header cut_payload; do
    run file copy.zs $f
    grep -qx 'rc=1' file.txt || fail "$f: status: $(cat file.txt)"
    $ZARN_EMU "$ZARN_BIN/utils/zarn-log-dump" file.zlog 2>&1 | grep -qx '	(n:hi)' || fail "$f: the record before the cut is lost"
done

# A reader waiting for the first bytes of a FIFO whose writer writes
# nothing ends with the program on SIGTERM.
mkfifo quiet
exec 4<>quiet
$ZARN_EMU "$TOOL" copy.zs quiet quiet.zlog >quiet.out 2>quiet.err &
pid=$!
# Once its signal thread runs, SIGTERM is the program's to take.
gone() { ! alive "$1"; }
taking() { grep -qx zarn-script-sig /proc/"$1"/task/*/comm 2>/dev/null || gone "$1"; }
wait_for 120 "quiet FIFO: the signal thread" taking $pid
kill -TERM $pid
wait_for 120 "quiet FIFO: the reader ends on SIGTERM" gone $pid || kill -KILL $pid
wait $pid
[ $? = 1 ] || fail "quiet FIFO: status, expected 1"
grep -q 'reading the types of "quiet" was interrupted' quiet.err || fail "quiet FIFO: $(cat quiet.err)"
exec 4<&-

# Neither end of a FIFO keeps the program past SIGTERM while its other end
# has not been opened: a reader of a FIFO that nobody writes, a writer of
# one that nobody reads.
mkfifo lonely
printf 'create file_stream_reader as r\nset filename $1\ncreate print\nconnect r to print\n' >read_lonely.zs
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as w\nset filename $1\nconnect ostimer to w\n' >write_lonely.zs
for side in read:writer write:reader; do
    zs=${side%%:*}_lonely.zs other=${side#*:}
    $ZARN_EMU "$TOOL" $zs lonely >lonely.out 2>lonely.err &
    pid=$!
    wait_for 120 "lonely FIFO, $zs: the signal thread" taking $pid
    kill -TERM $pid
    wait_for 120 "lonely FIFO, $zs: ends on SIGTERM" gone $pid || kill -KILL $pid
    wait $pid
    rc=$?
    [ $rc = 1 ] || fail "lonely FIFO, $zs: status $rc, expected 1"
    grep -q "waiting for a $other of \"lonely\" was interrupted" lonely.err ||
        fail "lonely FIFO, $zs: $(cat lonely.err)"
done

finish "file_stream_reader pipe"
