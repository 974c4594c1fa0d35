#!/bin/sh
# Exact output of zarn-vt-tool on both ABIs.
set -u
tool="${ZARN_EMU:+$ZARN_EMU }$ZARN_BIN/utils/zarn-vt-tool"
fail=0
check() { # name expected actual
    if [ "$2" != "$3" ]; then
        echo "FAIL $1"; echo "expected:"; echo "$2"; echo "actual:"; echo "$3"; fail=1
    fi
}
if [ "$ZARN_ABI" = i386 ]; then s1="size 8, align 4"; s2="size 16, align 4"; s3="size 16, align 4"
else s1="size 16, align 8"; s2="size 24, align 8"; s3="size 24, align 8"; fi

out=$(printf 'S[sysinfo_row,k[key,s]v[value,s]]\nD[t[sysinfo_row]]\nS[x,v[a,c]v[b,q]v[c,c]]\n' | $tool)
rc=$?
check sysinfo "<stdin>:1: S[sysinfo_row,k[key,s]v[value,s]] ### $s1.
<stdin>:2: D[t[sysinfo_row]] ### $s2.
<stdin>:3: S[x,v[a,c]v[b,q]v[c,c]] ### $s3." "$out"
check sysinfo-rc 0 "$rc"

err=$(printf 'Z\n' | $tool 2>&1 >/dev/null)
rc=$?
check bad-first "<stdin>:1: error parsing value type string: invalid value type string
Unknown type identifier 'Z': invalid value type string" "$err"
check bad-first-rc 1 "$rc"

# The exit status follows the last parsed line.
printf 'Z\ni\n' | $tool >/dev/null 2>&1; check fail-then-ok 0 "$?"
printf 'i\nZ\n' | $tool >/dev/null 2>&1; check ok-then-fail 1 "$?"

# An empty line ends the reading.
out=$(printf 'i\n\nZ\n' | $tool 2>&1); rc=$?
check empty-line "<stdin>:1: i ### size 4, align 4." "$out"
check empty-line-rc 0 "$rc"

# A NUL byte inside a line is refused, not read as the end of the text:
# what follows it was never checked.  Rows: input, line of the NUL (column).
n=0
for row in 'i\0Z|1|2' '\0i|1|1' 'S[x,v[a,i]]\0|1|12' 'i\ni\0|2|2'; do
    n=$((n + 1)); in=${row%%|*}; rest=${row#*|}; ln=${rest%%|*}; col=${rest#*|}
    err=$(printf "$in\n" | $tool 2>&1 >/dev/null); rc=$?
    check "nul-$n" "<stdin>:$ln: error parsing value type string: invalid value type string
NUL byte in column $col: invalid value type string" "$err"
    check "nul-$n-rc" 1 "$rc"
done
# The line after it is read as usual.
out=$(printf 'i\0Z\nq\n' | $tool 2>/dev/null); rc=$?
check nul-then-ok "<stdin>:2: q ### size 8, align $( [ "$ZARN_ABI" = i386 ] && echo 4 || echo 8)." "$out"
check nul-then-ok-rc 0 "$rc"

# Layout failures carry only the code's text.
err=$(printf 'S[a,v[x,t[b]]]\nS[b,v[y,i]]\nt[a]\n' | $tool 2>&1 >/dev/null)
check forward "<stdin>:1: error parsing value type string: unresolved value type
unresolved value type
<stdin>:3: error parsing value type string: unresolved value type
unresolved value type" "$err"

# Texts nested past the limit, or names of too many components, are refused
# with a message naming the limit, however deep (no stack overflow).
repeat() { awk -v n="$1" -v t="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s", t }'; }
deep=vt-tool-deep.txt
for shape in arrays filters builtins names; do
    case $shape in
    arrays) { repeat 100000 'a['; printf i; repeat 100000 ']'; echo; } >$deep
            want='Type description nested deeper than 64 levels: invalid value type string' ;;
    filters) { repeat 20000 'F[{'; printf i; repeat 20000 '}]'; echo; } >$deep
            want='Type description nested deeper than 64 levels: invalid value type string' ;;
    builtins) { repeat 100000 'B['; echo; } >$deep
            want='Type description nested deeper than 64 levels: invalid value type string' ;;
    names) { printf 'S[p'; repeat 300000 '.p'; echo ']'; } >$deep
            want='Identifier has more than 64 components: invalid value type string' ;;
    esac
    err=$($tool $deep 2>&1 >/dev/null); rc=$?
    check "deep-$shape-rc" 1 "$rc"
    check "deep-$shape" "$want" "$(printf '%s\n' "$err" | tail -n 1 | sed 's/.*: \([^:]*: invalid value type string\)$/\1/')"
done
# The limit itself is accepted: 64 nested arrays of integers.
{ repeat 64 'a['; printf i; repeat 64 ']'; echo; } >$deep
out=$($tool $deep 2>&1); rc=$?
check deep-64-rc 0 "$rc"
check deep-64 "$deep:1: $(cat $deep) ### size $( [ "$ZARN_ABI" = i386 ] && echo 12 || echo 16), align $( [ "$ZARN_ABI" = i386 ] && echo 4 || echo 8)." "$out"
rm -f $deep

# A file argument names the lines; a missing file is refused.
f=vt-tool-input.txt
printf 'S[p,v[a,Q]]\n' > $f
out=$($tool $f); check file "$f:1: S[p,v[a,Q]] ### size 8, align $( [ "$ZARN_ABI" = i386 ] && echo 4 || echo 8)." "$out"
err=$($tool does-not-exist 2>&1); rc=$?
check missing "cannot open: 'does-not-exist': No such file or directory" "$err"
check missing-rc 1 "$rc"
rm -f $f
exit $fail
