#!/usr/bin/env bash
# Side-by-side replay, dump and re-encode against babeltrace2 on the same
# events: medians of paired runs of wall time and of CPU time (user + sys,
# all threads), the median of the pairs' ratios with their spread (lowest
# to highest) beside each goal, peak memory, and system calls per event and
# stream bytes per read.  Both sides run pinned to the same cores.
# Usage: bench/compare-peer.sh BUILD_DIR [N...]   (default N: 100000 1000000 4000000)
# RUNS (default 5) paired runs per measurement; CPUS (default 2,3) the
# cores both sides are pinned to (taskset); PEER_BENCH the generator
# folder (default: shared/peer-bench beside the project's root); SHAPES
# (default "numeric nest"): the numeric events, and events of two strings and
# a nested struct (make-nest.sh; the peer's side has the struct flattened).
# Exits 1 when the peer ran and a goal was missed.
set -u
build=${1:?usage: compare-peer.sh BUILD_DIR [N...]}; shift
sizes=${*:-100000 1000000 4000000}
runs=${RUNS:-5}
shapes=${SHAPES:-numeric nest}
peer=${PEER_BENCH:-$(cd "$(dirname "$0")/../.." && pwd)/shared/peer-bench}
script=$build/utils/zarn-script
dump=$build/utils/zarn-log-dump
for t in "$script" "$dump"; do
    [ -x "$t" ] || { echo "compare-peer: $t is not built" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "compare-peer: needs python3" >&2; exit 1; }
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

# One run of a command, its output discarded: "wall_s cpu_s" (the child's
# own rusage).
cat >"$w/run1.py" <<'EOF'
import os, subprocess, sys, time
t = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, r = os.wait4(p.pid, 0)
print("%.4f %.4f" % (time.monotonic() - t, r.ru_utime + r.ru_stime))
EOF
cpus=${CPUS:-2,3}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpus")
run1() { "${pin[@]}" python3 "$w/run1.py" "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
col() { awk -v c="$1" '{print $c}' "$2" | median; }
# Peak resident KiB of one run (GNU time: a forking launcher would count
# its own pages).
peak_kib() {
    if [ -x /usr/bin/time ]; then /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; else echo 0; fi
}
# The median, lowest and highest of the pairs' ratios (column c of z over p).
ratios() { paste "$w/z" "$w/p" | awk -v c="$1" '{ n = NF / 2; if ($(c + n) > 0) print $c / $(c + n) }' |
    sort -g | awk '{v[NR]=$1} END { if (!NR) { print "- - -"; exit }
        printf "%.4f %.4f %.4f\n", (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2, v[1], v[NR] }'; }
# Paired runs (zarn, then the peer, RUNS times): "zwall zcpu zpeak pwall
# pcpu ppeak", then the wall and CPU ratios as "median lowest highest".
paired() {
    local i zm pm
    : >"$w/z"; : >"$w/p"
    for ((i = 0; i < runs; i++)); do
        rm -rf "$w/out.zlog" "$w/ctf-out"
        run1 "${zc[@]}" >>"$w/z"
        [ "$have_peer" = 1 ] && run1 "${pc[@]}" >>"$w/p"
    done
    rm -rf "$w/out.zlog" "$w/ctf-out"
    zm=$(peak_kib "${zc[@]}")
    if [ "$have_peer" = 1 ]; then
        pm=$(peak_kib "${pc[@]}")
        echo "$(col 1 "$w/z") $(col 2 "$w/z") $zm $(col 1 "$w/p") $(col 2 "$w/p") $pm $(ratios 1) $(ratios 2)"
    else
        echo "$(col 1 "$w/z") $(col 2 "$w/z") $zm - - - - - - - - -"
    fi
}

missed=0
printf '%-8s %-9s %8s %8s %19s %8s %8s %19s %5s %9s %9s\n' events what zarn_s peer_s "wall (spread)" zarn_cpu peer_cpu "cpu (spread)" goal zarn_KiB peer_KiB
# measure N SHAPE ZLOG CTF: every row of one input.
measure() {
    local n=$1 shape=$2 zlog=$3 ctf=$4 what
    for what in replay dump re-encode; do
        case $what in
        replay) zc=("$script" "$w/replay.zs" "$zlog"); pc=(babeltrace2 "$ctf" -c sink.utils.dummy); goal=0.05 ;;
        dump) zc=("$dump" "$zlog"); pc=(babeltrace2 "$ctf"); goal=0.05 ;;
        re-encode) zc=("$script" "$w/reencode.zs" "$zlog" "$w/out.zlog")
                   pc=(babeltrace2 "$ctf" -c sink.ctf.fs -p "path=\"$w/ctf-out\""); goal=0.08 ;;
        esac
        local have_peer=$have_peer
        [ -n "$ctf" ] || have_peer=0
        read -r zw zu zm pw pu pm rw rwl rwh rc rcl rch < <(paired)
        awk -v n="$n$shape" -v what="$what" -v zw="$zw" -v zu="$zu" -v zm="$zm" -v pw="$pw" -v pu="$pu" \
            -v pm="$pm" -v goal="$goal" -v rw="$rw" -v rwl="$rwl" -v rwh="$rwh" -v rc="$rc" -v rcl="$rcl" \
            -v rch="$rch" 'BEGIN {
            if (pw == "-") { printf "%-8s %-9s %8.3f %8s %19s %8.3f %8s %19s %5s %9d %9s\n", n, what, zw, "-", "-", zu, "-", "-", goal, zm, "-"; exit 0 }
            printf "%-8s %-9s %8.3f %8.3f %6.3f (%.3f-%.3f) %8.3f %8.3f %6.3f (%.3f-%.3f) %5s %9d %9d %s\n", n, what, zw, pw, rw, rwl, rwh,
                zu, pu, rc, rcl, rch, goal, zm, pm, (rw <= goal && rc <= goal && zm < pm) ? "met" : "MISSED"
            exit (rw <= goal && rc <= goal && zm < pm) ? 0 : 1 }' || missed=1
    done
    if command -v strace >/dev/null; then
        for what in replay dump; do
            if [ $what = replay ]; then set -- "$script" "$w/replay.zs" "$zlog"; else set -- "$dump" "$zlog"; fi
            strace -f -c -o "$w/strace" "$@" >/dev/null 2>&1
            calls=$(awk '$NF == "total" {print $4}' "$w/strace")
            reads=$(awk '$NF == "read" || $NF == "pread64" {s += $4} END {print s + 0}' "$w/strace")
            bytes=$(stat -c %s "$zlog")
            awk -v c="$calls" -v r="$reads" -v n="$n$shape" -v b="$bytes" -v what="$what" 'BEGIN {
                printf "%-8s %-9s syscalls/event %.5f, reads per 64 KiB of stream %.3f\n", n, what, c / (n + 0), r / (b / 65536) }'
        done
    else
        echo "compare-peer: strace is not installed: no system call counts"
    fi
}

for n in $sizes; do
    for shape in $shapes; do
        ctf=
        case $shape in
        numeric)
            python3 "$peer/gen-zlog.py" "$n" "$w/in.zlog" || exit 1
            if [ "$have_peer" = 1 ]; then
                bash "$peer/make-ctf.sh" "$n" "$w/ctf" >/dev/null 2>&1 || echo "compare-peer: make-ctf.sh failed: zarn times only"
                ctf=$(find "$w/ctf" -name metadata -printf '%h\n' 2>/dev/null | head -1)
            fi
            measure "$n" "" "$w/in.zlog" "$ctf" ;;
        nest)
            [ -f "$peer/make-nest.sh" ] || { echo "compare-peer: no make-nest.sh: no nested shape"; continue; }
            rm -rf "$w/nest"
            bash "$peer/make-nest.sh" "$n" "$w/nest" "$script" >/dev/null 2>&1 ||
                echo "compare-peer: make-nest.sh did not record the peer's side: zarn times only"
            [ -f "$w/nest/evnest.zlog" ] || { echo "compare-peer: make-nest.sh made no stream"; missed=1; continue; }
            [ "$have_peer" = 1 ] && ctf=$(find "$w/nest/ctfnest" -name metadata -printf '%h\n' 2>/dev/null | head -1)
            # Row labels of this shape end in "n".
            measure "$n" "n" "$w/nest/evnest.zlog" "$ctf" ;;
        *) echo "compare-peer: unknown shape $shape" >&2; exit 2 ;;
        esac
    done
done
exit $missed
