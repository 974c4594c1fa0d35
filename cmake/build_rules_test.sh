#!/bin/sh
# The build rules stop the configure step when a program links a part that
# does not exist, instead of leaving the program out.
set -u
src=$ZARN_SRC/cmake/build_rules
out=$ZARN_BIN/build-rules-check
fail=0
rm -rf "$out"

if ! cmake -S "$src" -B "$out/ok" -DZARN_SOURCE_DIR="$ZARN_SRC" -DPART_NAME=present >"$out.ok.log" 2>&1; then
    echo "FAIL: a program over an existing part does not configure"; cat "$out.ok.log"; fail=1
fi

# The same folder again: its compiler checks are done.
if cmake -S "$src" -B "$out/ok" -DZARN_SOURCE_DIR="$ZARN_SRC" -DPART_NAME=renamed >"$out.bad.log" 2>&1; then
    echo "FAIL: a program over a missing part configures"; fail=1
fi
if ! grep -q "prog needs zarn::renamed, which is no target of this build" "$out.bad.log"; then
    echo "FAIL: no message naming the missing part"; cat "$out.bad.log"; fail=1
fi

rm -rf "$out" "$out.ok.log" "$out.bad.log"
[ $fail -eq 0 ] && echo ok
exit $fail
