#!/bin/sh
# Exact output of zarn-log-dump on hand-written and damaged stream files.
set -u
TOOL="$ZARN_BIN/utils/zarn-log-dump"
DATA="$ZARN_SRC/zarn/src/stream/testdata"
TMP=$(mktemp -d /tmp/zarn-log-dump.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
fails=0

# check NAME WANT_STDOUT WANT_RC ARGS... (stderr must contain $ERR when set)
check() {
    name=$1 want=$2 rc=$3
    shift 3
    got=$(timeout 20 $ZARN_EMU "$TOOL" "$@" 2>"$TMP/err"; echo "rc=$?")
    if [ -n "$want" ]; then want=$(printf '%s\nrc=%s' "$want" "$rc"); else want="rc=$rc"; fi
    if [ "$got" != "$want" ]; then
        echo "FAIL: $name"; echo "--- expected"; echo "$want"; echo "--- got"; echo "$got"
        fails=$((fails + 1))
    fi
    if [ -n "${ERR:-}" ] && ! grep -qF "$ERR" "$TMP/err"; then
        echo "FAIL: $name: stderr lacks '$ERR':"; cat "$TMP/err"
        fails=$((fails + 1))
    fi
    ERR=
}

TAB=$(printf '\t')
TWO="0 (1b, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (1d, 3): 0x1 \"s\"
$TAB(n:hi)
2 (39, 17): New EID 0x2 [S[ex.c,v[a,c]v[b,C]]]
3 (3b, 3): 0x2 \"c\"
$TAB(a:-1, b:255)
4 (40, 1): 0x1 \"s\"
$TAB(n:NULL)"

check two-events "Dumping log format 0
$TWO" 0 "$DATA/two_events.bin"

check one-event "Dumping log format 0
0 (15, b): New EID 0x2 [B[q,8,4]]
1 (2a, 13): New EID 0x1 [S[ex.one,v[x,q]]]
2 (2c, 1): 0x1 \"one\"
$TAB(x:-2)
3 (2f, 1): 0x1 \"one\"
$TAB(x:3)" 0 "$DATA/one_event.bin"

# The same stream as the 64-bit build writes it reads the same on both ABIs.
check one-event-align8 "Dumping log format 0
0 (15, b): New EID 0x2 [B[q,8,8]]
1 (2a, 13): New EID 0x1 [S[ex.one,v[x,q]]]
2 (2c, 1): 0x1 \"one\"
$TAB(x:-2)
3 (2f, 1): 0x1 \"one\"
$TAB(x:3)" 0 "$DATA/one_event_align8.bin"

: > "$TMP/empty"
ERR="Error reading stream header from $TMP/empty: " check empty "" 0 "$TMP/empty"

# Without its header the offsets move back by 8.
tail -c +9 "$DATA/two_events.bin" > "$TMP/headerless"
ERR="Error reading stream header" check headerless "0 (13, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (15, 3): 0x1 \"s\"
$TAB(n:hi)
2 (31, 17): New EID 0x2 [S[ex.c,v[a,c]v[b,C]]]
3 (33, 3): 0x2 \"c\"
$TAB(a:-1, b:255)
4 (38, 1): 0x1 \"s\"
$TAB(n:NULL)" 0 "$TMP/headerless"

# An unknown id is skipped by its length and counted.
{ head -c 32 "$DATA/two_events.bin"; printf '\005\003abc\001\001\000'; } > "$TMP/unknown"
check unknown-id "Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (1d, 3): 0x1 \"s\"
$TAB(n:hi)
No metadata for event 5 (3), skipping
seeking 34 -> 25
3 (27, 1): 0x1 \"s\"
$TAB(n:NULL)" 0 "$TMP/unknown"

# Cut inside a record header.
{ head -c 32 "$DATA/two_events.bin"; printf '\001'; } > "$TMP/cut"
check cut-header "Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (1d, 3): 0x1 \"s\"
$TAB(n:hi)
Error decoding event header @ 0x21" 1 "$TMP/cut"

# A huge length ends the dump instead of seeking anywhere.
{ head -c 32 "$DATA/two_events.bin"; printf '\001\377\377\377\377\377\377\377\377\377\001x'; } > "$TMP/huge"
check huge-length "Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (1d, 3): 0x1 \"s\"
$TAB(n:hi)
Error decoding event header @ 0x20" 1 "$TMP/huge"

# A payload that does not decode is reported and skipped by its length.
{ head -c 32 "$DATA/two_events.bin"; printf '\001\002\005h\001\001\000'; } > "$TMP/badval"
check bad-value "Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (1d, 3): 0x1 \"s\"
$TAB(n:hi)
2 (22, 2): 0x1 \"s\"
unable to allocate $( [ "$ZARN_ABI" = i386 ] && echo 4 || echo 8 ) bytes, skipping event
3 (26, 1): 0x1 \"s\"
$TAB(n:NULL)" 0 "$TMP/badval"

check no-args "log-dump <log file>" 1
check two-args "log-dump <log file>" 1 a b
ERR="Error opening /nonexistent/x: No such file or directory" check missing "" 1 /nonexistent/x

[ "$fails" -eq 0 ] || exit 1
echo ok
