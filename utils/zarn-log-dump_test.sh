#!/bin/sh
# Exact output of zarn-log-dump on hand-written and damaged stream files.
set -u
TOOL="$ZARN_BIN/utils/zarn-log-dump"
DATA="$ZARN_SRC/zarn/src/stream/testdata"
TMP=$(mktemp -d /tmp/zarn-log-dump.XXXXXX)
# A dump that cannot allocate says so; AddressSanitizer would end it first.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1"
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
# So does one of an unknown id, which would end past 2^64: nothing is
# skipped backwards.
{ head -c 32 "$DATA/two_events.bin"; printf '\007\377\377\377\377\377\377\377\377\377\001\001\001\000'; } \
    > "$TMP/huge_unknown"
check huge-unknown "Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[n,s]]]
1 (1d, 3): 0x1 \"s\"
$TAB(n:hi)
Error decoding event header @ 0x20" 1 "$TMP/huge_unknown"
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
Error decoding event 0x1 @ 0x22: its values do not decode from the record's 2 bytes, skipping
3 (26, 1): 0x1 \"s\"
$TAB(n:NULL)" 0 "$TMP/badval"

# Streams made here: uleb N writes N in ULEB128, record ID FILE writes a
# record of the payload in FILE, meta EID TEXT a metadata record of one text.
uleb() {
    n=$1
    while [ "$n" -ge 128 ]; do
        printf "\\$(printf %03o $((n % 128 + 128)))"
        n=$((n / 128))
    done
    printf "\\$(printf %03o "$n")"
}
record() {
    uleb "$1"; uleb "$(wc -c <"$2")"; cat "$2"
}
meta() {
    { uleb "$1"; uleb 1; uleb "$(printf '%s' "$2" | wc -c)"; printf '%s' "$2"; } >"$TMP/meta"
    record 0 "$TMP/meta"
}
header() { printf '\177Zarn 0\000'; }
: >"$TMP/none"
# repeat N TEXT: TEXT N times
repeat() { awk -v n="$1" -v t="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s", t }'; }

# A type text nested past the limit, or a name of too many components, in
# a metadata record is refused like any bad text, and the dump goes on.
for shape in arrays filters builtins names; do
    case $shape in
    arrays) text="$(repeat 100000 'a[')i$(repeat 100000 ']')" ;;
    filters) text="$(repeat 20000 'F[{')i$(repeat 20000 '}]')" ;;
    builtins) text="$(repeat 100000 'B[')" ;;
    names) text="S[p$(repeat 300000 '.p')]" ;;
    esac
    { header; meta 1 "$text"; record 1 "$TMP/none"; } >"$TMP/deep"
    timeout 20 $ZARN_EMU "$TOOL" "$TMP/deep" >"$TMP/out" 2>"$TMP/err"
    rc=$?
    [ "$rc" = 0 ] || { echo "FAIL: deep-$shape: status $rc"; fails=$((fails + 1)); }
    [ "$(grep -c '^Failed to add event description ".*": invalid value type string$' "$TMP/out")" = 1 ] &&
        grep -q '^No metadata for event 1 (0), skipping$' "$TMP/out" ||
        { echo "FAIL: deep-$shape: $(cut -c 1-200 "$TMP/out")"; fails=$((fails + 1)); }
done

# Values of size 0 carry no data and print as NULL, like every OS-timer tick.
{ header; meta 1 'S[ex.tick]'; record 1 "$TMP/none"; meta 2 'a[F[1],4294967295]'; record 2 "$TMP/none"; } \
    >"$TMP/empty_values"
check empty-values "Dumping log format 0
0 (17, d): New EID 0x1 [S[ex.tick]]
1 (19, 0): 0x1 \"tick\"
$TAB(NULL)
2 (30, 15): New EID 0x2 [a[F[1],4294967295]]
3 (32, 0): 0x2 \"array<filter<1>,4294967295>\"
$TAB(NULL)" 0 "$TMP/empty_values"

# One record decodes at most 65536 parts of size 0, counted over all its
# values however they nest: 65536 pass, one more (or 65536 x 65536 empty
# structs, or a fixed array of 2^32 filters inside a struct) fails.
zrec() { # FILE TEXT PAYLOAD-COMMAND...
    out=$1 text=$2
    shift 2
    "$@" >"$TMP/payload"
    { header; meta 2 'S[ex.z]'; meta 1 "$text"; record 1 "$TMP/payload"; } >"$out"
}
two_arrays() { uleb "$1"; uleb "$2"; }
zrec "$TMP/parts_max" 'S[ex.v,v[a,a[t[ex.z]]]v[b,a[a[t[ex.z]],1]]]' two_arrays 65535 1
zrec "$TMP/parts_over" 'S[ex.v,v[a,a[t[ex.z]]]v[b,a[a[t[ex.z]],1]]]' two_arrays 65536 1
square() { uleb 65536; i=0; while [ $i -lt 65536 ]; do printf '\200\200\004'; i=$((i + 1)); done; }
zrec "$TMP/parts_square" 'a[a[t[ex.z]]]' square
zrec "$TMP/parts_fixed" 'S[ex.u,v[n,i]v[f,a[F[1],4294967295]]]' uleb 5
zrec "$TMP/parts_small" 'S[ex.u,v[n,i]v[f,a[a[t[ex.z],2],3]]]' uleb 5
check parts-small "Dumping log format 0
0 (14, a): New EID 0x2 [S[ex.z]]
1 (3d, 27): New EID 0x1 [S[ex.u,v[n,i]v[f,a[a[t[ex.z],2],3]]]]
2 (3f, 1): 0x1 \"u\"
$TAB(n:5, f:[[,],[,],[,]])" 0 "$TMP/parts_small"
check parts-fixed "Dumping log format 0
0 (14, a): New EID 0x2 [S[ex.z]]
1 (3e, 28): New EID 0x1 [S[ex.u,v[n,i]v[f,a[F[1],4294967295]]]]
2 (40, 1): 0x1 \"u\"
Error decoding event 0x1 @ 0x40: its values do not decode from the record's 1 bytes, skipping" 0 "$TMP/parts_fixed"
check parts-square "Dumping log format 0
0 (14, a): New EID 0x2 [S[ex.z]]
1 (26, 10): New EID 0x1 [a[a[t[ex.z]]]]
2 (2a, 30003): 0x1 \"array<array<z>>\"
Error decoding event 0x1 @ 0x2a: its values do not decode from the record's 196611 bytes, skipping" 0 "$TMP/parts_square"
commas=$(timeout 20 $ZARN_EMU "$TOOL" "$TMP/parts_max" | grep "^$TAB(a:" | tr -cd , | wc -c)
[ "$commas" -eq 65535 ] || { echo "FAIL: parts-max: $commas commas"; fails=$((fails + 1)); }
check parts-over "Dumping log format 0
0 (14, a): New EID 0x2 [S[ex.z]]
1 (44, 2e): New EID 0x1 [S[ex.v,v[a,a[t[ex.z]]]v[b,a[a[t[ex.z]],1]]]]
2 (46, 4): 0x1 \"v\"
Error decoding event 0x1 @ 0x46: its values do not decode from the record's 4 bytes, skipping" 0 "$TMP/parts_over"

# One event of a plain and a text type: its values print in order, each
# on its own line.
{ printf '\177Zarn 0\000\000\040\001\002\016S[ex.p,v[a,i]]\016S[ex.q,v[s,s]]'
  printf '\001\004\005\002hi\001\002\177\000'; } > "$TMP/mixed"
check mixed-values "Dumping log format 0
0 (2a, 20): New EID 0x1 [S[ex.p,v[a,i]]] [S[ex.q,v[s,s]]]
1 (2c, 4): 0x1 \"p\"
$TAB(a:5)
$TAB(s:hi)
2 (32, 2): 0x1 \"p\"
$TAB(a:-1)
$TAB(s:NULL)" 0 "$TMP/mixed"

# An eid announced again keeps its first types, and the refusal is told.
{ header; meta 1 i; printf '\001\001\005'; meta 1 i; printf '\001\001\007'; } >"$TMP/again"
check metadata-again "Dumping log format 0
0 (e, 4): New EID 0x1 [i]
1 (10, 1): 0x1 \"<i>\"
$TAB(5)
Failed to add event description \"i\": logic error
2 (17, 4): New EID 0x1 [i]
3 (19, 1): 0x1 \"<i>\"
$TAB(7)" 0 "$TMP/again"

# A payload too big for memory is told and stepped over, from a file as
# from a pipe: 512 MiB (a sparse file) under a 256 MiB address space.  Not
# under an emulator or AddressSanitizer, which need more address space
# than that for themselves.
if [ -z "$ZARN_EMU" ] && ! ldd "$TOOL" 2>/dev/null | grep -q libasan; then
    { header; meta 1 'S[ex.s,v[x,s]]'; uleb 1; uleb 536870912; } >"$TMP/bigrec"
    truncate -s $(($(wc -c <"$TMP/bigrec") + 536870912)) "$TMP/bigrec"
    printf '\001\003\002hi' >>"$TMP/bigrec"
    size=$([ "$ZARN_ABI" = i386 ] && echo 4 || echo 8)
    want="Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[x,s]]]
1 (21, 20000000): 0x1 \"s\"
unable to allocate $size bytes, skipping event
2 (20000023, 3): 0x1 \"s\"
$TAB(x:hi)
rc=0"
    for how in file pipe; do
        got=$(if [ $how = file ]; then cat /dev/null; else cat "$TMP/bigrec"; fi |
              (ulimit -v 262144; timeout 60 "$TOOL" "$([ $how = file ] && echo "$TMP/bigrec" || echo /dev/stdin)"
               echo "rc=$?"))
        [ "$got" = "$want" ] || { echo "FAIL: big payload, $how:"; echo "$got"; fails=$((fails + 1)); }
    done
    rm -f "$TMP/bigrec"
fi

# A payload of 2^32 + 5 bytes, past a 32-bit size, is stepped over as one
# too big for memory, from a file (sparse, over 4 GiB) as from a pipe; the
# record after it is read.  The 64-bit build would allocate it, so there it
# runs under the address-space limit, and not under AddressSanitizer.
asan=$(ldd "$TOOL" 2>/dev/null | grep -c libasan)
if [ "$ZARN_ABI" = i386 ] || { [ -z "$ZARN_EMU" ] && [ "$asan" = 0 ]; }; then
    vast=$((4294967296 + 5))
    { header; meta 1 'S[ex.s,v[x,s]]'; uleb 1; uleb $vast; } >"$TMP/vastrec"
    truncate -s $(($(wc -c <"$TMP/vastrec") + vast)) "$TMP/vastrec"
    printf '\001\003\002hi' >>"$TMP/vastrec"
    size=$([ "$ZARN_ABI" = i386 ] && echo 4 || echo 8)
    limit=$([ "$ZARN_ABI" = i386 ] && ulimit -v || echo 262144)
    want="Dumping log format 0
0 (1b, 11): New EID 0x1 [S[ex.s,v[x,s]]]
1 (21, 100000005): 0x1 \"s\"
unable to allocate $size bytes, skipping event
2 (100000028, 3): 0x1 \"s\"
$TAB(x:hi)
rc=0"
    # Emulated, the pipe's 4 GiB take most of this test's time; the file
    # goes through the same check.
    hows=$([ -n "$ZARN_EMU" ] && echo file || echo file pipe)
    for how in $hows; do
        got=$(if [ $how = file ]; then cat /dev/null; else cat "$TMP/vastrec"; fi |
              (ulimit -v $limit; timeout 240 $ZARN_EMU "$TOOL" \
                   "$([ $how = file ] && echo "$TMP/vastrec" || echo /dev/stdin)"
               echo "rc=$?"))
        [ "$got" = "$want" ] || { echo "FAIL: vast payload, $how:"; echo "$got"; fails=$((fails + 1)); }
    done
    rm -f "$TMP/vastrec"
fi

# A pipe or a FIFO dumps as the file does: the same records, status and
# first line of standard error, for whole, headerless, skipped, cut and
# damaged streams.
mkfifo "$TMP/fifo"
{ head -c 32 "$DATA/two_events.bin"; printf '\001\011abc'; } > "$TMP/cut_payload"
{ head -c 32 "$DATA/two_events.bin"; printf '\007\177abc'; } > "$TMP/cut_skipped"
head -c 3 "$DATA/two_events.bin" > "$TMP/cut_magic"
{ header; meta 1 i; uleb 1; uleb 1099511627776; printf abc; } > "$TMP/cut_vast"
# run HOW FILE: stdout in $TMP/HOW.out, the status and stderr's first line after it
run() {
    case $1 in
    file) timeout 20 $ZARN_EMU "$TOOL" "$2" ;;
    pipe) cat "$2" | timeout 20 $ZARN_EMU "$TOOL" /dev/stdin ;;
    fifo) cat "$2" > "$TMP/fifo" & timeout 20 $ZARN_EMU "$TOOL" "$TMP/fifo" ;;
    esac >"$TMP/$1.out" 2>"$TMP/$1.err"
    echo "rc=$?" >>"$TMP/$1.out"
    wait
    # The file's name in a message is the one given.
    # (AddressSanitizer warns of an allocation it refused.)
    grep -v '^==[0-9]*==WARNING: AddressSanitizer failed to allocate' "$TMP/$1.err" | head -n 1 |
        sed "s|$2|FILE|; s|/dev/stdin|FILE|; s|$TMP/fifo|FILE|" >>"$TMP/$1.out"
}
for f in "$DATA/two_events.bin" "$DATA/one_event.bin" "$TMP/headerless" "$TMP/unknown" "$TMP/cut" \
         "$TMP/huge" "$TMP/huge_unknown" "$TMP/badval" "$TMP/empty" "$TMP/cut_payload" "$TMP/cut_skipped" "$TMP/cut_magic" \
         "$TMP/mixed" "$TMP/parts_small" "$TMP/cut_vast"; do
    run file "$f"
    for how in pipe fifo; do
        run $how "$f"
        cmp -s "$TMP/file.out" "$TMP/$how.out" ||
            { echo "FAIL: $how $(basename "$f"):"; diff "$TMP/file.out" "$TMP/$how.out"; fails=$((fails + 1)); }
    done
done
run file "$TMP/cut_payload"
grep -qx 'Error decoding event header @ 0x20' "$TMP/file.out" ||
    { echo "FAIL: cut payload: $(cat "$TMP/file.out")"; fails=$((fails + 1)); }

check no-args "log-dump <log file>" 1
check two-args "log-dump <log file>" 1 a b
ERR="Error opening /nonexistent/x: No such file or directory" check missing "" 1 /nonexistent/x

[ "$fails" -eq 0 ] || exit 1
echo ok
