#!/bin/sh
# Exact output of zarn-leb-tool for each mode, switch and edge case.
set -u
TOOL="$ZARN_BIN/utils/zarn-leb-tool"
fails=0

# check NAME ARGS... : stdin from $IN, expected stdout in $OUT, status in $RC
check() {
    name=$1
    shift
    got=$(printf '%s' "$IN" | $ZARN_EMU "$TOOL" "$@" 2>/dev/null; echo "rc=$?")
    want=$(printf '%s\nrc=%s' "$OUT" "$RC")
    if [ "$got" != "$want" ]; then
        echo "FAIL: $name"
        echo "--- expected"; echo "$want"
        echo "--- got"; echo "$got"
        fails=$((fails + 1))
    fi
}

RC=0

IN='624485
0
127
128
0x10
010
junk
18446744073709551615
18446744073709551616
-1
'
OUT='Encoding input to unsigned leb128 stream
Enter one number per line:
e5  8e  26   (3 bytes)
0   (1 bytes)
7f   (1 bytes)
80  1   (2 bytes)
10   (1 bytes)
8   (1 bytes)
0   (1 bytes)
ff  ff  ff  ff  ff  ff  ff  ff  ff  1   (10 bytes)
Value out of range; too big or too small
ff  ff  ff  ff  ff  ff  ff  ff  ff  1   (10 bytes)'
check "encode unsigned" -e

IN='-123456
0
-64
63
64
-65
-9223372036854775808
9223372036854775808
-9223372036854775809
'
OUT='Encoding input to signed leb128 stream
Enter one number per line:
c0  bb  78   (3 bytes)
0   (1 bytes)
40   (1 bytes)
3f   (1 bytes)
c0  0   (2 bytes)
bf  7f   (2 bytes)
80  80  80  80  80  80  80  80  80  7f   (10 bytes)
Value out of range; too big or too small
Value out of range; too big or too small'
check "encode signed" -e -s
check "encode signed, combined switches" -se
check "encode signed, dash alone" - -es ignored -x

IN='e5
8e
26
80
80
80
80
80
1
'
OUT='Parsing input as an unsigned leb128 stream
Enter one byte per line:
(65)
(765)
Complete: 98765 (624485)
(0)
(0)
(0)
(0)
(0)
Complete: 800000000 (34359738368)'
check "decode unsigned"

IN='ff
ff
ff
ff
ff
ff
ff
ff
ff
ff
ff
7
'
OUT='Parsing input as an unsigned leb128 stream
Enter one byte per line:
(7f)
(3fff)
(1fffff)
(fffffff)
(7ffffffff)
(3ffffffffff)
(1ffffffffffff)
(ffffffffffffff)
(7fffffffffffffff)
(ffffffffffffffff)
Value out of range; more than 64 bits
Complete: 7 (7)'
check "decode unsigned, too many bytes"

IN='c0
bb
78
c0
0
7f
'
OUT='Parsing input as a signed leb128 stream
Enter one byte per line:
(40)
(1dc0)
Complete: fffffffffffe1dc0 (-123456)
(40)
Complete: 40 (64)
Complete: ffffffffffffffff (-1)'
check "decode signed" -s

# The usage line names the program as it was started.
IN=''
RC=0
OUT="Usage: $TOOL [-s] [-e]"
check "help" -h
check "help after other switches" -s -? -e
RC=1
OUT="illegal command line switch 'x'
Usage: $TOOL [-s] [-e]"
check "illegal switch" -ex
RC=0
OUT='Parsing input as an unsigned leb128 stream
Enter one byte per line:'
check "switch after a plain argument is ignored" plain -x

[ "$fails" -eq 0 ] || { echo "$fails case(s) failed"; exit 1; }
echo "all cases passed"
