#!/bin/sh
# boardsim drives a module through its command language; bad input gives
# an error and a failing exit, never a crash.
set -u
dir="$ZARN_BIN/kspace/sim"
bs="$dir/boardsim"
fail=0
check() { # name expected-exit pattern... (output must match each)
    name=$1; want=$2; shift 2
    if [ "$rc" != "$want" ]; then echo "FAIL $name: exit $rc, want $want"; cat "$out"; fail=1; return; fi
    for p in "$@"; do
        grep -q -- "$p" "$out" || { echo "FAIL $name: no '$p' in:"; cat "$out"; fail=1; }
    done
}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$bs" -e "load $dir/demomod.so demo_mode=3
invoke 300 u32 1 2
invoke 300 user u32 4 5
invoke 300 user size 4
invoke 999
tick 200
proc obru/hw/demo/state
srv
expect demo loaded mode 3
printk
unload demomod
modules" >"$out" 2>&1; rc=$?
check demo 0 "load .*demomod.so: rc=0" "data: 01 00 00 00 08 00 00 00" "data: 04 00 00 00 0e 00 00 00" \
    "invoke 0x12c: rc=-14" "invoke 0x3e7: rc=-19" "ran 2" "mode 3 ticks 2 works 0 irqs 0" \
    "0x12c - - 5 demo_srv" "<6> demo loaded mode 3" "unload demomod: rc=0"

printf 'load %s/leakmod.so\nunload leakmod\nviolations\n' "$dir" | "$bs" >"$out" 2>&1; rc=$?
check leftovers 1 "violation: leakmod: timer" "violation: leakmod: service 0x12d"

"$bs" -e "frobnicate
irq x
invoke
invoke 5 bytes abc
read 0x1000 3
ioctl 1 2
fail kmalloc
load /nonexistent.so
expect never printed
card hello
sig get 5
proc nothing
tick 10000001" >"$out" 2>&1; rc=$?
check badinput 1 "unknown command frobnicate" "not a number: x" "odd number of hex digits" \
    "width must be 1, 2 or 4" "ioctl <major>" "wrong number of arguments for fail" \
    "load /nonexistent.so: rc=-2" "expected line not found: never printed" "no model takes card commands" \
    "no module exports sys_card_ctrl_get_reg" "proc read: -2" "tick: at most"

"$bs" -f /nonexistent/script >"$out" 2>&1; rc=$?
check nofile 2 "cannot open"

"$bs" -e "read 0xfed50000
write 0xfed50000 0x5 1
out 0x4000 0x7e
in 0x4000
log" >"$out" 2>&1; rc=$?
check poke 0 "0xfed50000: 0xffffffff" "W1 0xfed50000 0x5" "O1 0x4000 0x7e" "port 0x4000: 0xff"
exit $fail
