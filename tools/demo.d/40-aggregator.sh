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
# The stream files: kept in $ZARN_DEMO_DIR/<step>/ when it is set, else in a
# temporary folder removed at the end.
if [ -n "${ZARN_DEMO_DIR:-}" ]; then
    T="$ZARN_DEMO_DIR/$(basename "$0" .sh)"
    mkdir -p "$T"
    echo "-- the stream files are kept in $T"
else
    T=$(mktemp -d)
    trap 'rm -rf "$T"' EXIT
fi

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
