#!/bin/sh
# The bus-model scenario passes as written, and fails with the file, the
# line and the expected and actual values when one of its expectations
# is changed: each row edits one line of a copy.
set -u
bs="$ZARN_BIN/kspace/sim/boardsim"
scn="$ZARN_SRC/kspace/sim/card/scenarios/bus_models_with_faults.bsim"
vars="-D ksim_card=$ZARN_BIN/kspace/sim/card/ksim_card.so -D boardctl=$ZARN_BIN/kspace/cctrl2/boardctl.so
      -D twobus=$ZARN_BIN/kspace/fatw/twobus.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# shellcheck disable=SC2086
"$bs" $vars "$scn" >"$work/out" 2>&1 || { echo "FAIL: the scenario as written"; cat "$work/out"; exit 1; }

# row: the line as written | the changed line | the message that must follow "<file>:<line>: "
while IFS='|' read -r from to msg; do
    [ -n "$from" ] || continue
    line=$(grep -n -x -F -- "$from" "$scn" | head -n 1 | cut -d: -f1)
    [ -n "$line" ] || { echo "FAIL: no line '$from' in the scenario"; fail=1; continue; }
    copy="$work/changed.bsim"
    awk -v n="$line" -v to="$to" 'NR == n { print to; next } { print }' "$scn" >"$copy"
    # shellcheck disable=SC2086
    "$bs" $vars "$copy" >"$work/out" 2>&1; rc=$?
    if [ "$rc" != 1 ]; then
        echo "FAIL: '$to': exit $rc, want 1"; fail=1
    elif ! grep -q -F -- "boardsim: $copy:$line: $msg" "$work/out"; then
        echo "FAIL: '$to': no '$copy:$line: $msg' in:"; grep 'boardsim:' "$work/out"; fail=1
    fi
done <<'ROWS'
expect value 0x5870beef|expect value 0x5870beee|expect value: expected 0x5870beee, got 0x5870beef
expect rc -5|expect rc -11|expect rc: expected -11, got -5
expect buffer rd64 5c|expect buffer rd64 5d|expect buffer rd64: expected 5d, got 5c at offset 0
expect u32 24 1|expect u32 24 2|expect u32 at 24: expected 2, got 1
expect value 4 0|expect value 4 1|expect value: expected 1, got 0 (value 2)
expect log "data was never ready"|expect no log "data was never ready"|expect no log: found "FATW read errror: data was never ready
ROWS
exit $fail
