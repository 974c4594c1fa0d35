#!/usr/bin/env bash
# Side-by-side wall time of replay, dump and re-encode against babeltrace2
# on the same events, median of paired runs, and system calls per event.
# Usage: bench/compare-peer.sh BUILD_DIR [N...]   (default N: 100000 1000000 4000000)
# RUNS (default 5) paired runs per measurement; PEER_BENCH the generator
# folder (default: shared/peer-bench beside the project's root).
set -u
build=${1:?usage: compare-peer.sh BUILD_DIR [N...]}; shift
sizes=${*:-100000 1000000 4000000}
runs=${RUNS:-5}
peer=${PEER_BENCH:-$(cd "$(dirname "$0")/../.." && pwd)/shared/peer-bench}
script=$build/utils/zarn-script
dump=$build/utils/zarn-log-dump
for t in "$script" "$dump"; do
    [ -x "$t" ] || { echo "compare-peer: $t is not built" >&2; exit 1; }
done
have_peer=1
for t in babeltrace2 lttng lttng-sessiond; do
    command -v "$t" >/dev/null || { echo "compare-peer: $t is not installed: zarn times only"; have_peer=0; }
done
[ -f "$peer/gen-zlog.py" ] || { echo "compare-peer: no $peer/gen-zlog.py: nothing to measure"; exit 0; }
[ "$have_peer" = 0 ] || [ -f "$peer/make-ctf.sh" ] || { echo "compare-peer: no make-ctf.sh: zarn times only"; have_peer=0; }

w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
printf 'create file_stream_reader as r\nset filename $1\n' >"$w/replay.zs"
printf 'create file_stream_reader as r\nset filename $1\ncreate file_stream_writer as w\nset filename $2\nconnect r to w\n' >"$w/reencode.zs"

# Seconds of wall time of one command (output discarded).
secs() {
    local a b
    a=$(date +%s.%N); "$@" >/dev/null 2>&1; b=$(date +%s.%N)
    echo "$a $b" | awk '{printf "%.4f\n", $2 - $1}'
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# Median zarn and peer seconds of paired runs: "z p".
paired() {
    local zc=$1 pc=$2 i
    : >"$w/z"; : >"$w/p"
    for ((i = 0; i < runs; i++)); do
        rm -rf "$w/out.zlog" "$w/ctf-out"
        eval "secs $zc" >>"$w/z"
        [ "$have_peer" = 1 ] && eval "secs $pc" >>"$w/p"
    done
    echo "$(median <"$w/z") $( [ "$have_peer" = 1 ] && median <"$w/p" || echo -)"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

printf '%-9s %-10s %9s %9s %7s\n' events what zarn_s peer_s ratio
for n in $sizes; do
    python3 "$peer/gen-zlog.py" "$n" "$w/in.zlog" || exit 1
    if [ "$have_peer" = 1 ]; then
        bash "$peer/make-ctf.sh" "$n" "$w/ctf" >/dev/null 2>&1 || { echo "compare-peer: make-ctf.sh failed: zarn times only"; have_peer=0; }
        ctf=$(find "$w/ctf" -name metadata -printf '%h\n' 2>/dev/null | head -1)
    fi
    for what in replay dump re-encode; do
        case $what in
        replay) zc="\"$script\" \"$w/replay.zs\" \"$w/in.zlog\""; pc="babeltrace2 \"$ctf\" -c sink.utils.dummy" ;;
        dump) zc="\"$dump\" \"$w/in.zlog\""; pc="babeltrace2 \"$ctf\"" ;;
        re-encode) zc="\"$script\" \"$w/reencode.zs\" \"$w/in.zlog\" \"$w/out.zlog\""
                   pc="babeltrace2 \"$ctf\" -c sink.ctf.fs -p \"path=\\\"$w/ctf-out\\\"\"" ;;
        esac
        read -r z p < <(paired "$zc" "$pc")
        ratio=-
        [ "$p" != - ] && ratio=$(awk -v z="$z" -v p="$p" 'BEGIN {printf "%.3f", z / p}')
        printf '%-9s %-10s %9s %9s %7s\n' "$n" "$what" "$z" "$p" "$ratio"
    done
    if [ -x /usr/bin/time ]; then
        zm=$(peak_kib "$script" "$w/replay.zs" "$w/in.zlog")
        pm=-; [ "$have_peer" = 1 ] && pm=$(peak_kib babeltrace2 "$ctf" -c sink.utils.dummy)
        printf '%-9s %-10s %9s %9s   (peak KiB)\n' "$n" memory "$zm" "$pm"
    fi
    if command -v strace >/dev/null; then
        for what in replay dump; do
            if [ $what = replay ]; then set -- "$script" "$w/replay.zs" "$w/in.zlog"; else set -- "$dump" "$w/in.zlog"; fi
            strace -f -c -o "$w/strace" "$@" >/dev/null 2>&1
            calls=$(awk '$NF == "total" {print $4}' "$w/strace")
            reads=$(awk '$NF == "read" || $NF == "pread64" {s += $4} END {print s + 0}' "$w/strace")
            bytes=$(stat -c %s "$w/in.zlog")
            awk -v c="$calls" -v r="$reads" -v n="$n" -v b="$bytes" -v what="$what" 'BEGIN {
                printf "%-9s %-10s syscalls/event %.5f, stream KiB per read %.1f\n", n, what, c / n, r ? b / 1024 / r : 0 }'
        done
    else
        echo "compare-peer: strace is not installed: no system call counts"
    fi
done
