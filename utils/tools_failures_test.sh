#!/bin/sh
# The programs fail, with the reason, when their input or output fails:
# a folder or a file that cannot be read in place of their input, a missing
# file, a full disk, a pipe whose reader has gone, bad numbers.  Each case
# checks the exit status and the first line of standard error.
set -u
. "$ZARN_SRC/testsupport/script_test_lib.sh"
FT_DIR=$T
. "$ZARN_SRC/testsupport/failure_table.sh"
E=${ZARN_EMU:-}
U=$ZARN_BIN/utils
D=$T/folder
mkdir "$D"
: >secret
chmod 000 secret
printf 'S[p,v[a,Q]]\n' >good.vt
printf '1\n2\n' >nums.txt
printf 'seven\n0x\n' >words.txt
printf 'create print\n' >good.zs
printf 'create ostimer\nset interval 20000\ncreate file_stream_writer as rec\nset filename $1\nconnect ostimer to rec\n' >rec.zs
printf 'create file_stream_reader as r\nset filename $1\ncreate print\nconnect r to print\n' >replay.zs
STREAM=$ZARN_SRC/zarn/src/stream/testdata/two_events.bin
# /proc/self/mem opens for anyone, and reading its first page (never
# mapped) fails: a read error, not an end of input.
MEM=/proc/self/mem

failure_table zarn-vt-tool <<EOF
folder               | -        | file | 1 | cannot read: '$D': Is a directory                      | $E $U/zarn-vt-tool $D
folder on stdin      | $D       | file | 1 | cannot read: '<stdin>': Is a directory                 | $E $U/zarn-vt-tool
failing read         | -        | file | 1 | cannot read: '$MEM': Input/output error                | $E $U/zarn-vt-tool $MEM
missing file         | -        | file | 1 | cannot open: '$T/missing': No such file or directory   | $E $U/zarn-vt-tool $T/missing
unreadable file      | -        | file | 1 | cannot open: '$T/secret': Permission denied            | $E $U/zarn-vt-tool $T/secret
full disk            | -        | full | 1 | cannot write standard output: No space left on device  | $E $U/zarn-vt-tool good.vt
closed pipe          | -        | pipe | 1 | cannot write standard output: Broken pipe              | $E $U/zarn-vt-tool good.vt
EOF

failure_table zarn-leb-tool <<EOF
folder on stdin      | $D        | file | 1 | cannot read standard input: Is a directory             | $E $U/zarn-leb-tool -e
failing read         | $MEM      | file | 1 | cannot read standard input: Input/output error         | $E $U/zarn-leb-tool
full disk            | nums.txt  | full | 1 | cannot write standard output: No space left on device  | $E $U/zarn-leb-tool -e
closed pipe          | nums.txt  | pipe | 1 | cannot write standard output: Broken pipe              | $E $U/zarn-leb-tool -s
usage on a full disk | -         | full | 1 | cannot write standard output: No space left on device  | $E $U/zarn-leb-tool -h
# Text that is no number encodes as 0.
not a number         | words.txt | file | 0 |                                                        | $E $U/zarn-leb-tool -e
EOF

failure_table zarn-log-dump <<EOF
folder               | - | file | 1 | Error opening $D: Is a directory                       | $E $U/zarn-log-dump $D
failing read         | - | file | 1 | Error reading $MEM: Input/output error                 | $E $U/zarn-log-dump $MEM
missing file         | - | file | 1 | Error opening $T/missing: No such file or directory    | $E $U/zarn-log-dump $T/missing
unreadable file      | - | file | 1 | Error opening $T/secret: Permission denied             | $E $U/zarn-log-dump $T/secret
full disk            | - | full | 1 | Error writing standard output: No space left on device | $E $U/zarn-log-dump $STREAM
closed pipe          | - | pipe | 1 | Error writing standard output: Broken pipe             | $E $U/zarn-log-dump $STREAM
EOF

failure_table zarn-script <<EOF
folder               | - | file | 1 | cannot open '$D': Is a directory                       | $E $U/zarn-script $D
failing read         | - | file | 1 | cannot read '$MEM': Input/output error                 | $E $U/zarn-script $MEM
missing file         | - | file | 1 | cannot open '$T/missing': No such file or directory    | $E $U/zarn-script $T/missing
unreadable file      | - | file | 1 | cannot open '$T/secret': Permission denied             | $E $U/zarn-script $T/secret
-r not a number      | - | file | 1 | Bad number 'abc' for switch '-r'                       | $E $U/zarn-script -r abc good.zs
-r with a unit       | - | file | 1 | Bad number '2s' for switch '-r'                        | $E $U/zarn-script -r 2s good.zs
-D fraction          | - | file | 1 | Bad number '1.5' for switch '-Dx'                      | $E $U/zarn-script -Dx 1.5 good.zs
-r out of range      | - | file | 1 | Bad number '99999999999999999999' for switch '-r'      | $E $U/zarn-script -r 99999999999999999999 good.zs
-r negative is 0     | - | file | 0 |                                                        | $E $U/zarn-script -r -5 -D +0 -p good.zs
writer, no folder    | - | file | 1 | rec.zs:3: cannot create event processor 'file_stream_writer': Unable to create file "$T/missing/x.zlog": logic error: No such file or directory | $E $U/zarn-script -p rec.zs $T/missing/x.zlog
writer on a folder   | - | file | 1 | rec.zs:3: cannot create event processor 'file_stream_writer': Unable to create file "$D": logic error: Is a directory | $E $U/zarn-script -p rec.zs $D
reader on a folder   | - | file | 1 | replay.zs:1: cannot create event processor 'file_stream_reader': Unable to open file "$D": logic error: Is a directory | $E $U/zarn-script -p replay.zs $D
EOF

fails=$((fails + ft_fails))
finish "failure"
