#!/bin/sh
# zarn-script folds events into tables with an aggregator: an OS timer's
# ticks are counted and every fifth one sends a snapshot into a stream
# file, which zarn-log-dump prints; then a text file provider's jobs are
# counted and summed per user and printed at stop.
# Argument: the native build directory.
# Targets: zarn-script zarn-log-dump
set -eu
B="$1"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
SCRIPT="$B/utils/zarn-script"
DUMP="$B/utils/zarn-log-dump"
AD="$SRC/zarn/ep/aggregator/testdata"
[ -x "$SCRIPT" ] && [ -x "$DUMP" ] || { echo "zarn-script or zarn-log-dump not built"; exit 1; }
. "$SRC/tools/demo.d/lib/stream_dir.sh"

echo "-- the script ($AD/timer_count.zs):"
cat "$AD/timer_count.zs"
echo "-- zarn-script -r 500 timer_count.zs ticks.zlog"
"$SCRIPT" -r 500 "$AD/timer_count.zs" "$T/ticks.zlog"
echo "-- zarn-log-dump ticks.zlog"
"$DUMP" "$T/ticks.zlog"
echo
echo "-- the script ($AD/per_key.zs) and its commands:"
cat "$AD/per_key.zs" "$AD/jobs.txt"
echo "-- zarn-script per_key.zs jobs.txt"
"$SCRIPT" "$AD/per_key.zs" "$AD/jobs.txt"
echo "aggregator run ok"
