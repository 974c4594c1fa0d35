#!/bin/sh
# zarn-script records a two-second session into event-stream files: an
# ostimer ticking every 100 ms passes through a print into one writer, a
# text file provider's events go into another; zarn-log-dump then prints
# both files and a file_stream_reader replays the text events into a print.
# Argument: the native build directory.
# Targets: zarn-script zarn-log-dump
set -eu
B="$1"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
SCRIPT="$B/utils/zarn-script"
DUMP="$B/utils/zarn-log-dump"
ZS="$SRC/zarn/src/script/testdata"
[ -x "$SCRIPT" ] && [ -x "$DUMP" ] || { echo "zarn-script or zarn-log-dump not built"; exit 1; }
. "$SRC/tools/demo.d/lib/stream_dir.sh"

echo "-- the script ($ZS/record.zs):"
cat "$ZS/record.zs"
echo "-- the text file provider's commands:"
cat "$ZS/record_events.txt"
echo "-- zarn-script -r 2000 record.zs record_events.txt ticks.zlog text.zlog (print lines below)"
"$SCRIPT" -r 2000 "$ZS/record.zs" "$ZS/record_events.txt" "$T/ticks.zlog" "$T/text.zlog"
echo "-- recorded: ticks.zlog $(wc -c <"$T/ticks.zlog") bytes, text.zlog $(wc -c <"$T/text.zlog") bytes"
echo "-- zarn-log-dump ticks.zlog"
"$DUMP" "$T/ticks.zlog"
echo
echo "-- zarn-log-dump text.zlog"
"$DUMP" "$T/text.zlog"
echo
echo "-- zarn-script replay.zs text.zlog: the reader replays the file into a print"
"$SCRIPT" "$ZS/replay.zs" "$T/text.zlog"
echo "script run ok"
