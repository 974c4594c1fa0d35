#!/bin/sh
# The management switch on the simulated card: boardctl, twobus and
# mgmtswitch load on a supervisor in slot number 8 of the 18-slot chassis,
# bring-up programs the switch chip through boardctl's MDIO master, and a
# line card's link (switch port 16, slot 1) goes up and down: each change
# comes in on IRQ 22 and leaves as a link-status notice (service 783).
# Then all four modules load in their order (boardctl, mgmtswitch, twobus,
# mgrport) and the pfmcmn device takes the card offline: the card-offline
# list runs mgmtswitch's handler, which disables switch ports 1 to 23.
# Argument: the native build directory.
# Targets: boardsim ksim_card boardctl twobus mgmtswitch mgrport
set -eu
B="$1"
SIM="$B/kspace/sim/boardsim"
CARD=$(find "$B/kspace" -name ksim_card.so | head -n 1)
for m in cctrl2/boardctl fatw/twobus switch/mgmtswitch pfmcmn/mgrport; do
    [ -f "$B/kspace/$m.so" ] || { echo "$m.so not built"; exit 1; }
done
[ -x "$SIM" ] && [ -n "$CARD" ] || { echo "boardsim or ksim_card.so not built"; exit 1; }

"$SIM" -e "
model $CARD
echo -- slot register: slot number 8
card reg 11 0x8 9
echo -- the link notices are served outside the modules
fake 783 0
fake 785 0
load $B/kspace/cctrl2/boardctl.so
load $B/kspace/fatw/twobus.so
load $B/kspace/switch/mgmtswitch.so
expect sup_port_mapping_init: Slot_num fetched 8
modinfo mgmtswitch
echo -- bring-up: static forwarding entries and the VID translation
card switch fdb
proc read obru/hw/eobc_supsw/vlan_trans_tbl
proc ls obru/hw/eobc_supsw/ports
echo -- service 856: enable port 16 (slot 1) and its link interrupt
invoke 856 user u32 1 1 1
echo -- link up
card switch link 16 up
irq 22
run
fake calls 783
echo -- link down
card switch link 16 down
irq 22
run
fake calls 783
proc read obru/hw/eobc_supsw/ports/lc1
echo -- the health monitor runs on virtual time
jiffies 300
run
unload mgmtswitch
unload twobus
unload boardctl
violations
"
echo "mgmtswitch run ok"

"$SIM" -e "
model $CARD
card reg 11 0x8 9
fake 783 0
fake 785 0
echo -- boardctl first: the other three link against it
load $B/kspace/cctrl2/boardctl.so
load $B/kspace/switch/mgmtswitch.so
load $B/kspace/fatw/twobus.so
load $B/kspace/pfmcmn/mgrport.so
echo -- the card-offline list: mgmtswitch's handler at priority 100
srv
expect output \"0x80000000 - 100 0 eobc_supsw_offline\"
echo -- switch ports 1 and 23 are up (port control bit 0)
card switch reg 0x04000100
card switch reg 0x05800500
echo -- ioctl 195 from a process without CAP_SYS_ADMIN: refused
task caps none
ioctl pfmcmn 0 0x800443C3 0
expect rc -1
task caps all
echo -- ioctl 195 as root: the card goes offline
ioctl pfmcmn 0 0x800443C3 0
expect rc 0
echo -- port 0 stays up, ports 1 to 23 are disabled
card switch reg 0x04000000
expect value 0x4001
card switch reg 0x04000100
expect value 0x4000
card switch reg 0x05800500
expect value 0x4000
echo -- unloaded in reverse order
unload mgrport
unload twobus
unload mgmtswitch
unload boardctl
violations
"
echo "four-module card offline ok"
