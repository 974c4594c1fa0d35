# zarn-io-demo run briefly: output, scratch file size, exit status, the
# system calls it makes, refused options, and a planted symbolic link.
set -u
. "$(dirname "$0")/demo_test_lib.sh"
IO=$DEMOS/zarn-io-demo
F=/tmp/zarn-test

# The scratch path is fixed: runs of other build trees wait here.
exec 9>/tmp/zarn-test.lock
flock 9
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f "$F"' EXIT
rm -f "$F"

size_of() { stat -c %s "$1" 2>/dev/null || echo missing; }
io() { $EMU "$IO" "$@"; }

# Three fixed writes of 8 integers.
out=$(io -d 2 -s 8 -c 3 -n 1 -f -X); rc=$?
expect "fixed rc" 0 "$rc"
expect "fixed output" "$(printf 'write_size: 8\nwrite_size: 8\nwrite_size: 8')" "$out"
expect "fixed file" 96 "$(size_of $F)"

# The ramp, through POSIX calls and through stdio.
for t in 0 1; do
    out=$(io -t $t -d 1 -s 100 -c 4 -n 1 -f -X); rc=$?
    expect "ramp rc -t $t" 0 "$rc"
    expect "ramp output -t $t" "$(printf 'write_size: %s\n' 0 25 50 75)" "$out"
    expect "ramp file -t $t" 600 "$(size_of $F)"
done
io -t 1 -d 2 -s 8 -c 3 -n 2 -f >/dev/null
expect "stdio fixed file" 96 "$(size_of $F)"

# -s 0 is taken as 32.
expect "-s 0" "write_size: 32" "$(io -s 0 -d 2 -c 1 -n 1 -f -X)"
expect "-s 0 file" 128 "$(size_of $F)"

# Triangular sizes stay within 0..N and add up to the file.
io -d 0 -s 1000 -c 200 -n 1 -f -X >"$tmp/tri"
expect "triangular count" 200 "$(grep -c '^write_size: ' "$tmp/tri")"
expect "triangular range" "" "$(awk '$2 < 0 || $2 > 1000' "$tmp/tri")"
expect "triangular file" "$(awk '{ s += $2 } END { print s * 4 }' "$tmp/tri")" "$(size_of $F)"

# -n 0 does nothing at all.
rm -f "$F"
expect "-n 0 output" "" "$(io -n 0 -f -X)"
expect "-n 0 file" missing "$(size_of $F)"

# -c 0 opens, closes and reopens without data.
io -c 0 -n 2 -f; rc=$?
expect "-c 0 rc" 0 "$rc"
expect "-c 0 file" 0 "$(size_of $F)"

# Refused options print the usage on standard output and exit 0.
for args in "-d 3" "-t 2" "-c abc" "-x" "-s" "-n zz"; do
    io $args >"$tmp/usage" 2>"$tmp/usage.err"; rc=$?
    expect "usage rc ($args)" 0 "$rc"
    cmp -s "$TESTDATA/io_demo_usage.txt" "$tmp/usage" || fail "usage text ($args)"
    expect "usage stderr ($args)" "" "$(cat "$tmp/usage.err")"
done
# A byte count that does not fit the address space is refused too.
if [ "$ZARN_ABI" = i386 ]; then
    io -s 0x40000000 -d 2 -c 1 -n 1 -f >"$tmp/usage"; rc=$?
    expect "overflow rc" 0 "$rc"
    cmp -s "$TESTDATA/io_demo_usage.txt" "$tmp/usage" || fail "overflow usage text"
fi

# The system calls: writes of whole sizes, reads in pieces of 10 integers.
if [ -z "$EMU" ] && command -v strace >/dev/null; then
    strace -qq -o "$tmp/trace" -e trace=read,write -P "$F" \
        "$IO" -d 2 -s 8 -c 3 -n 1 -f >/dev/null
    expect "syscalls" "write 32 write 32 write 32 read 40 read 40 read 16 " \
        "$(sed -n 's/^\(read\|write\)(.* = \([0-9-]*\)$/\1 \2/p' "$tmp/trace" | tr '\n' ' ')"
    strace -qq -o "$tmp/trace0" -e trace=open,openat,read,write -P "$F" \
        "$IO" -c 0 -n 2 -f >/dev/null
    expect "-c 0 opens" 4 "$(grep -c '^open' "$tmp/trace0")"
    expect "-c 0 data" 0 "$(grep -c '^\(read\|write\)' "$tmp/trace0")"
fi

# A link planted at the scratch path is refused, its target untouched.
echo "precious" >"$tmp/victim"
rm -f "$F"
ln -s "$tmp/victim" "$F"
for t in 0 1; do
    io -t $t -d 2 -s 8 -c 3 -n 1 -f >"$tmp/out" 2>"$tmp/err"; rc=$?
    [ "$rc" -ne 0 ] || fail "symlink -t $t: exit status 0"
    grep -q "zarn-io-demo: cannot open /tmp/zarn-test: " "$tmp/err" || fail "symlink -t $t: message"
    expect "symlink victim -t $t" precious "$(cat "$tmp/victim")"
    [ -L "$F" ] || fail "symlink -t $t: link replaced"
done
rm -f "$F"

# So is a FIFO, at once: an open of it would wait for a peer for good.
mkfifo "$F"
for t in 0 1; do
    timeout 120 $EMU "$IO" -t $t -d 2 -s 8 -c 3 -n 1 -f >"$tmp/out" 2>"$tmp/err"; rc=$?
    expect "fifo -t $t: rc" 1 "$rc"
    grep -q "zarn-io-demo: cannot open /tmp/zarn-test: " "$tmp/err" || fail "fifo -t $t: message"
    [ -p "$F" ] || fail "fifo -t $t: FIFO replaced"
done
rm -f "$F"

finish
