#!/bin/sh
# boardctl then twobus on one simulated card through boardsim: services
# answer, twobus unloads and loads again, nothing is left behind.
set -u
bs="$ZARN_BIN/kspace/sim/boardsim"
card="$ZARN_BIN/kspace/sim/card/ksim_card.so"
[ -f "$card" ] || card="$ZARN_BIN/kspace/cctrl2/card/ksim_card.so"
bc="$ZARN_BIN/kspace/cctrl2/boardctl.so"
tb="$ZARN_BIN/kspace/fatw/twobus.so"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail=0

"$bs" -e "model $card
load $bc
load $tb
invoke 446 user u32 1 2 0
sig is_set 0xb0000d
invoke 445 user u32 20 0 size 56
invoke 445 user u32 2 0 size 56
invoke 450 user size 8
invoke 448 user size 8
unload twobus
load $tb
unload twobus
unload boardctl
violations" >"$out" 2>&1; rc=$?
[ "$rc" = 0 ] || { echo "FAIL: exit $rc"; fail=1; }
for p in "boardctl.so: rc=0" "twobus.so: rc=0" "invoke 0x1be: rc=0" \
    "invoke 0x1bd: rc=-22" "invoke 0x1bd: rc=0" "invoke 0x1c2: rc=-19" "invoke 0x1c0: rc=-14" \
    "unload twobus: rc=0" "unload boardctl: rc=0"; do
    grep -q -- "$p" "$out" || { echo "FAIL: no '$p' in:"; fail=1; }
done
[ "$fail" = 0 ] || cat "$out"
exit $fail
