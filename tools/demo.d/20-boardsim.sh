#!/bin/sh
# boardsim brings up the simulated supervisor card with boardctl: the card
# model claims the I/O FPGA (PCI 10ee:0007) and the power-management FPGA,
# boardctl finds and maps them, then a few signal ids are read and driven,
# a serial interrupt is taken, and the module is unloaded.
# Argument: the native build directory.
# Targets: boardsim ksim_card boardctl
set -eu
B="$1"
SIM="$B/kspace/sim/boardsim"
MOD="$B/kspace/cctrl2/boardctl.so"
CARD=$(find "$B/kspace" -name ksim_card.so | head -n 1)
[ -x "$SIM" ] && [ -f "$MOD" ] && [ -n "$CARD" ] || { echo "boardsim, boardctl.so or ksim_card.so not built"; exit 1; }

echo "card model: $CARD"
echo "module:     $MOD"
"$SIM" -e "
echo -- the card: I/O FPGA with a 4 MB region on bus 3, PM FPGA at 0xfed50000
model $CARD bar=0xd0000000 len=0x400000 bus=3
echo -- load boardctl: probe, map the twenty windows, bring the board up
load $MOD
expect Got our IOFPGA XILINX(10ee:7) device on bus 0x3 size 0x400000.
expect Verified value 0xceed0001 into IOFPGA ScratchPad reg
expect Win 10 version check OK (0x000000d8)
modules
echo -- I/O FPGA revision (CCTRL_SS_IO_CS_REV_REG, id 0x1)
sig get 0x1
echo -- scratch pad written at load (CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, id 0x4)
sig get 0x4
echo -- PM FPGA revision (CCTRL_SS_PM_PM_REVID_REG, id 0xa00001)
sig get 0xa00001
echo -- slot register (CCTRL_SS_PM_CS_SLOT_ID, id 0xb00011) and the odd supervisor signal (0xb00013, active low)
sig get 0xb00011
sig is_set 0xb00013
echo -- blue LED on and off (CCTRL_SS_PM_LEDC_BLUE_LED, id 0xa00054)
sig assert 0xa00054
card reg 10 0x4c
sig clear 0xa00054
card reg 10 0x4c
echo -- a start marker is not a signal: refused
sig get 0x0
echo -- an LPC time-out raises the serial interrupt; its report is written by the work item
card cpint 0x80
irq 15
run
rekl
echo -- unload
unload boardctl
modules
violations
"
echo "boardsim run ok"
