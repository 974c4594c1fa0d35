#!/bin/sh
# zarn-script's own threads (main, signal, TCF dispatch) beside the
# processors' over whole runs: one that ends by itself, one ended by -r,
# one by SIGTERM, a recording and its replay.  Each ends with status 0 and
# says nothing; in the ThreadSanitizer tree that means no race was seen.
set -u
TOOL="$ZARN_BIN/utils/zarn-script"
TEXTDATA="$ZARN_SRC/zarn/ep/text/testdata"
SCRIPTS="$ZARN_SRC/zarn/src/script/testdata"
. "$ZARN_SRC/testsupport/script_test_lib.sh"

# clean NAME ARGS...
clean() {
    name=$1
    shift
    $ZARN_EMU "$TOOL" "$@" >out.txt 2>err.txt
    rc=$?
    [ "$rc" = 0 ] || fail "$name: status $rc"
    [ -s err.txt ] && fail "$name: stderr $(head -n 20 err.txt)"
}

cp "$TEXTDATA/two_types.txt" .
printf 'create text_file_provider as tf\nset filename two_types.txt\ncreate print\nconnect tf to print\n' >tf.zs
printf 'create ostimer\nset interval 20000\ncreate print\nconnect ostimer to print\n' >tick.zs
printf 'create text_file_provider as tf\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nconnect tf to w\n' >rec.zs

clean "ends by itself" tf.zs
clean "ended by -r" -r 300 tick.zs
clean "record" rec.zs two_types.txt two.zlog
clean "replay" "$SCRIPTS/replay.zs" two.zlog
[ -s out.txt ] || fail "replay: nothing printed"

on_tty tick.zs
wait_for 240 "SIGTERM: a tick" tty_shows 1 'zarn_ostimer.ostimer'
tty_stop TERM
[ "$rc" = 0 ] || fail "SIGTERM: status $rc"
[ -s err.txt ] && fail "SIGTERM: stderr $(head -n 20 err.txt)"

finish "zarn-script threads"
