# zarn-cache-demo: refused options, clean memory use, and the cache effect
# that is its purpose.  $1: san=<sanitizer of the build>; $2: options or
# valgrind.
set -u
. "$(dirname "$0")/demo_test_lib.sh"
CACHE=$DEMOS/zarn-cache-demo
san=${1#san=}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mode=$2
if [ "$mode" = options ]; then
for args in "-h" "stray" "-n 1 stray" "-t 3" "-t 0" "-s abc" "-x" "-s -1"; do
    $EMU "$CACHE" $args >"$tmp/usage" 2>"$tmp/usage.err"; rc=$?
    expect "usage rc ($args)" 0 "$rc"
    cmp -s "$TESTDATA/cache_demo_usage.txt" "$tmp/usage" || fail "usage text ($args)"
    expect "usage stderr ($args)" "" "$(cat "$tmp/usage.err")"
done
if [ "$ZARN_ABI" = i386 ]; then
    $EMU "$CACHE" -s 0x40000000 -n 1 >"$tmp/usage"; rc=$?
    expect "overflow rc" 0 "$rc"
    cmp -s "$TESTDATA/cache_demo_usage.txt" "$tmp/usage" || fail "overflow usage text"
fi

for args in "-s 100 -t 2 -n 1" "-s 100 -t 1 -n 1" "-s 1 -n 3" "-s 0 -n 1" "-n 0" "-s 65 -t 2 -n 2"; do
    out=$($EMU "$CACHE" $args 2>&1); rc=$?
    expect "run rc ($args)" 0 "$rc"
    expect "run output ($args)" "" "$out"
done

fi

# valgrind sees the native, uninstrumented build only.
if [ "$mode" = valgrind ] && [ -z "$EMU" ] && [ -z "$san" ] && command -v valgrind >/dev/null; then
    for args in "-s 100 -t 2 -n 1" "-s 1 -t 1 -n 1"; do
        valgrind -q --error-exitcode=9 --leak-check=full "$CACHE" $args \
            >"$tmp/mc" 2>&1 || fail "memcheck ($args): $(cat "$tmp/mc")"
    done
    # Read misses of the first-level data cache: the stripes read each
    # integer back while it is still cached.  Buffers of 256 KiB each.
    d1_reads() {
        valgrind --tool=cachegrind --cache-sim=yes --cachegrind-out-file=/dev/null \
            "$CACHE" -s 65536 -n 1 -t "$1" 2>&1 |
            sed -n 's/.*D1  misses: *[0-9,]*  *( *\([0-9,]*\) rd.*/\1/p' | tr -d ,
    }
    m1=$(d1_reads 1)
    m2=$(d1_reads 2)
    if [ -z "$m1" ] || [ -z "$m2" ]; then
        fail "cachegrind gave no D1 counts"
    elif [ $((m2 * 2)) -ge "$m1" ]; then
        fail "stripes should miss clearly less: -t 1 $m1, -t 2 $m2 D1 read misses"
    else
        echo "D1 read misses: -t 1 $m1, -t 2 $m2"
    fi
fi

finish
