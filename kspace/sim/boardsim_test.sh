#!/bin/sh
# boardsim's own behaviour: bad input gives a clear error naming the file
# and line and a failing exit, never a crash; failed expectations say what
# was expected and found; the exit status tells. Sessions that drive
# modules are the scenarios in scenarios/.
set -u
dir="$ZARN_BIN/kspace/sim"
bs="$dir/boardsim"
card="$dir/card/ksim_card.so"
fail=0
check() { # name expected-exit pattern... (output must match each)
    name=$1; want=$2; shift 2
    if [ "$rc" != "$want" ]; then echo "FAIL $name: exit $rc, want $want"; cat "$out"; fail=1; return; fi
    for p in "$@"; do
        grep -q -F -- "$p" "$out" || { echo "FAIL $name: no '$p' in:"; cat "$out"; fail=1; }
    done
}
work=$(mktemp -d)
out="$work/out"
trap 'rm -rf "$work"' EXIT

"$bs" -e "frobnicate
irq x
invoke
invoke 5 bytes abc
read 0x1000 3
ioctl 1 2
fail kmalloc
fail kmallok 0 1
load /nonexistent.so
expect never printed
card hello
sig get 5
proc nothing
tick 10000001
signal maybe
nofilter boardctl_init 100 on
task caps CAP_FLY
invoke 300 user u16 70000
invoke 300 user ptr nobuf
echo \"unterminated
echo \"bad \\q escape\"
echo \$UNDEFINED
help nosuch" >"$out" 2>&1; rc=$?
check badinput 1 "-e:1: unknown command frobnicate" "-e:2: not a number: x" "-e:4: bytes takes an even number of hex digits" \
    "-e:5: width must be 1, 2 or 4" "-e:6: ioctl <major>" "-e:7: wrong number of arguments for fail" \
    "-e:8: unknown fault site kmallok (fail sites lists them)" "load /nonexistent.so: rc=-2" \
    "-e:9: load /nonexistent.so failed: rc=-2" "-e:10: expected line not found: never printed" \
    "-e:11: no model takes card commands" "-e:12: no module exports sys_card_ctrl_get_reg" \
    "-e:13: proc nothing failed: rc=-2" "-e:14: tick: at most" "-e:15: on or off, not maybe" \
    "-e:16: no debug area boardctl_init is open" "-e:17: unknown capability CAP_FLY" \
    "-e:18: 70000 does not fit in u16" "-e:19: no buffer nobuf" "-e:20: unterminated quote" \
    "-e:21: unknown escape \\q" "-e:22: undefined variable UNDEFINED" "-e:23: no command nosuch"

# the model's own errors: unknown commands, fault flags and values
"$bs" -e "model $card
card mdio fault 0 slow=1
card twowire atw pmb fault outcome=late
card smbus get 0x50 0
card pmbus xfer 3
card help" >"$out" 2>&1; rc=$?
check modelinput 1 "-e:2: card: unknown fault flag slow=1 (flags: busy_before busy_after no_data echo_xor)" \
    "-e:3: card: unknown outcome late (one of: ready ready_busy timeout pec nack never)" \
    "-e:4: card: no device at smbus address 0x50" "-e:5: card: no pmbus transaction 3" \
    "card twowire smb fault <seg> a|b"

# a model built for another model interface is refused before it is
# called, naming both versions; the session goes on without it
"$bs" -e "model $dir/othermodel_old.so
model $dir/othermodel_unversioned.so
card help" >"$out" 2>&1; rc=$?
check othermodel 1 \
    "-e:1: model $dir/othermodel_old.so was built for model interface version 1, boardsim has version 2" \
    "-e:2: model $dir/othermodel_unversioned.so states no model interface version, boardsim has version 2" \
    "-e:3: no model takes card commands"

# a failed expectation: file, line, expected and actual values
printf 'time 250\ntime\nexpect value 250 4294667296 7\nexpect value 251\nexpect rc 0\nexpect output "us, jiffies"\n' >"$work/t.bsim"
"$bs" "$work/t.bsim" >"$out" 2>&1; rc=$?
check expectations 1 "$work/t.bsim:3: expect value: expected 7 as value 3, but 'time' gave 2 value(s)" \
    "$work/t.bsim:4: expect value: expected 251, got 250 (after 'time')" \
    "$work/t.bsim:5: expect rc: expected 0, but the last command gives no rc"

# a refused command followed by its expected rc passes
"$bs" -e "load /nonexistent.so
expect rc -2
unload nothing
expect rc -2" >"$out" 2>&1; rc=$?
check expectedfailure 0 "unload nothing: rc=-2 (not loaded)"

# variables from the command line and from set, includes relative to the
# including file, ${DIR}, continued lines; an include loop stops
mkdir "$work/sub"
printf 'set FROM_INC "$WHO was here"\n' >"$work/sub/inc.bsim"
printf 'include sub/inc.bsim\necho $FROM_INC in ${DIR}\nbuffer b 4 \\\n  0a0b\nexpect data 0a0b0000\n' >"$work/main.bsim"
printf 'echo "a # not a comment" $$HOME "tab\\there" # a comment\n' >>"$work/main.bsim"
"$bs" -D WHO=scenario "$work/main.bsim" >"$out" 2>&1; rc=$?
check variables 0 "scenario was here in $work" "a # not a comment \$HOME tab	here"
printf 'include self.bsim\n' >"$work/self.bsim"
"$bs" "$work/self.bsim" >"$out" 2>&1; rc=$?
check includeloop 1 "include nested more than 8 deep"
"$bs" -e "include /nonexistent/file.bsim" >"$out" 2>&1; rc=$?
check includemissing 1 "-e:1: cannot open /nonexistent/file.bsim"

# help lists the commands, and shows one command's forms
"$bs" -e "help
help expect" >"$out" 2>&1; rc=$?
check help 0 "invoke <id> [case <c>]" "expect log \"<text>\" [count <n>]" "busywait [<us>]"

# commands on standard input
printf 'time 5\ntime\nexpect value 5\n' | "$bs" >"$out" 2>&1; rc=$?
check stdin 0 "time 5 us"

"$bs" -f /nonexistent/script >"$out" 2>&1; rc=$?
check nofile 2 "cannot open /nonexistent/script"
"$bs" -x >"$out" 2>&1; rc=$?
check usage 2 "usage: boardsim"
"$bs" -D 1BAD=x -e time >"$out" 2>&1; rc=$?
check badvariable 2 "bad variable name 1BAD"
# failures of input and output: status and first line of standard error
FT_DIR=$work
. "$ZARN_SRC/testsupport/failure_table.sh"
mkdir "$work/folder"
: >"$work/secret"
chmod 000 "$work/secret"
printf 'irq x\n' >"$work/badnum.bsim"
failure_table boardsim <<EOF
folder           | -               | file | 2 | boardsim: cannot open $work/folder: Is a directory                   | $bs $work/folder
folder on stdin  | $work/folder    | file | 1 | boardsim: stdin:1: read failed: Is a directory                       | $bs
failing read     | -               | file | 1 | boardsim: /proc/self/mem:1: read failed: Input/output error          | $bs /proc/self/mem
missing file     | -               | file | 2 | boardsim: cannot open $work/missing: No such file or directory       | $bs $work/missing
unreadable file  | -               | file | 2 | boardsim: cannot open $work/secret: Permission denied                | $bs $work/secret
full disk        | -               | full | 1 | boardsim: cannot write standard output: No space left on device      | $bs -e help
closed pipe      | -               | pipe | 1 | boardsim: cannot write standard output: Broken pipe                  | $bs -e help
bad number       | -               | file | 1 | boardsim: $work/badnum.bsim:1: not a number: x                       | $bs $work/badnum.bsim
EOF
[ "$ft_fails" -eq 0 ] || fail=1
exit $fail
