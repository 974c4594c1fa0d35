/* The management switch chip behind the I/O FPGA's MDIO master: an SMI
 * slave at MDIO bus 0, PHY address 16, in front of a 32-bit register
 * space. Call switch_model_setup after card_setup and mdio_model_setup.
 *
 * The model's choices, which tests may rely on and nothing else:
 * - SMI slave: registers 0/1 take a write address (bits 31-16, 15-0),
 *   2/3 the data; the write of 3 commits the 32-bit write and clears
 *   status bit 1. Registers 4/5 take a read address; the write of 5 makes
 *   the 32-bit read (with its side effects) and clears status bit 0;
 *   6/7 give the data (bits 31-16, 15-0). Register 31 is the status: a
 *   cleared bit is set again by the status read after `latency` reads
 *   (0: the first read shows it; < 0: never).
 * - While the reset line (window 0, 0x18, bit 25) is asserted the SMI
 *   slave ignores writes and reads 0xffff; its de-assertion restores every
 *   register's reset value and empties the forwarding database.
 * - Register 0 bits 17-18 (initialisation done) read 3 from the
 *   `init_reads`-th read after reset on (0: at once), or 2 for ever when
 *   stuck; the field cannot be written.
 * - Link: MAC status of port p (SW_PORT_BaseAddr[p/6] + (p%6)*0x100 + 4)
 *   is the port's line state. A change of its bit 0 or 10 latches bit p%6+1 of
 *   the group cause 0x04004000 + g*0x800000, which clears on read. The
 *   global cause 0x30 is a live summary: bit 7+2g while (group cause AND
 *   group mask 0x04004004 + g*0x800000) is non-zero. The chip's INT output
 *   (global cause AND global mask 0x34) drives window 1, 0xc, bit 0.
 * - MIB counters of ports 0-23, word w of port p at SW_MAC_MIB_BaseAddr
 *   [p/6] + (p%6)*0x80 + 4w (w 0-31). A read clears the word while bit 4
 *   of the group register 0x04004020 + g*0x800000 is 0.
 * - Drop registers 0x01800F00, 0x01800F04, 0x020400E4, 0x020400E8 and
 *   0x020400EC clear on read.
 * - Forwarding database: writing message word 3 (0x0600004C) with bit 31
 *   submits the message; it is taken after `fdb_latency` reads of word 3
 *   (0: at once, < 0: never), which then clears bit 31. An entry is keyed
 *   by (MAC, VID): the same key replaces its entry. Index: the hash
 *   ((mac[4] << 8 | mac[5]) ^ mac[3] << 5 ^ vid * 7) & 8191, then the next
 *   free index upwards. Entry i is four words at 0x06100000 + 16i: word 0
 *   bit 0 valid, 2 aging, 3 trunk, 4-15 VID, 16-31 MAC bytes 0-1; word 1
 *   MAC bytes 2-5; word 2 bits 0-4 port, 5-13 vidx, 14-15 source and 16-17
 *   destination priority, 18 static, 19 multiple, 20 forced layer-3 class,
 *   21-22 DA and 23-24 SA command.
 * - Action: writing bits 0-1 = 3 of 0x06000004 runs the action of bits
 *   2-4 (5: delete the non-static entries matching the VLAN value/mask of
 *   0x06000008 and the port/trunk value/mask of 0x06000020) and clears
 *   bit 4 of 0x06000018, set again after `action_latency` reads of it.
 * - Gauges 0x03000058, 0x01800200 + p*0x1000 and 0x03000100 + 4p are plain
 *   registers for the test to set. Everything else is a plain register,
 *   0 after reset unless listed in the reset table (every PVID field 1).
 * - External-PHY SMI masters 0x04004054 and 0x05004054: a command with bit
 *   26 reads PHY (bits 16-20) register (bits 21-25) and sets bit 27 with
 *   the data in bits 0-15; a write leaves bit 28 (busy) clear. Each PHY has
 *   pages selected by register 22; register 0 bit 15 (reset), registers 26
 *   and 28 bit 15 and page 5 register 16 bit 15 (cable test start) clear
 *   themselves.
 *   Cable results, test and reset latencies and the masters' handshake
 *   are phy_model.h's.
 */
#ifndef KSIM_SWITCH_MODEL_H
#define KSIM_SWITCH_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWITCH_MODEL_PORTS 24
#define SWITCH_MODEL_FDB_SIZE 8192
#define SWITCH_MODEL_BUS 0
#define SWITCH_MODEL_PHY 16

int switch_model_setup(void);
/* Back to the reset state (as a pulse of the reset line). */
void switch_model_reset(void);

/* Registers without side effects or counts. */
uint32_t switch_model_reg(uint32_t addr);
void switch_model_reg_set(uint32_t addr, uint32_t v);
/* Register accesses through the SMI slave since setup or the last clear. */
uint32_t switch_model_reads(uint32_t addr);
uint32_t switch_model_writes(uint32_t addr);
uint32_t switch_model_total_writes(void);
void switch_model_counts_clear(void);
/* Addresses written at least once, ascending; returns how many. */
unsigned switch_model_written(uint32_t *addrs, unsigned cap);

/* Knobs (see above). */
void switch_model_latency(int status_reads);
void switch_model_init_reads(int reads, int stuck);
void switch_model_fdb_latency(int reads);
void switch_model_action_latency(int reads);
/* Accesses of one address never complete (the status bit stays clear and
 * the access is not made), until switched off. */
void switch_model_stall(int on, uint32_t addr);

/* The port's MAC status bits (bit 0 link, 2/3 speed, 4 duplex, ...). */
void switch_model_line(unsigned port, uint32_t status);
uint32_t switch_model_line_get(unsigned port);
/* MIB word of a port (counter id c: word 0/1 for id 0, c+1 for 1-13,
 * c+2 for 14-29). */
void switch_model_mib_set(unsigned port, unsigned word, uint32_t v);
uint32_t switch_model_mib_get(unsigned port, unsigned word);
int switch_model_int(void); /* the INT output */

/* Forwarding database. */
int switch_model_fdb_count(void); /* valid entries */
int switch_model_fdb_messages(void);
/* Index of the (mac, vid) entry or -1; its port and static flag. */
int switch_model_fdb_find(const uint8_t mac[6], unsigned vid, unsigned *port, int *is_static);
/* A learned (or static) entry as the chip would insert it. */
int switch_model_fdb_add(const uint8_t mac[6], unsigned vid, unsigned port, int is_static);

/* SMI transaction log, off by default. */
struct switch_smi_op {
    char dir; /* 'R' or 'W' */
    uint8_t reg;
    uint16_t value;
};
void switch_model_log(int on);
unsigned switch_model_log_count(void);
int switch_model_log_get(unsigned i, struct switch_smi_op *op);

/* External PHYs behind the chip's two SMI masters. */
uint16_t switch_model_phy_get(unsigned master, unsigned phy, unsigned page, unsigned reg);
void switch_model_phy_set(unsigned master, unsigned phy, unsigned page, unsigned reg, uint16_t v);

/* "card switch <words>" of boardsim (switch_model_command.cpp). */
struct sim_model_reply;
int switch_model_command(const char *const *words, size_t n, struct sim_model_reply *r);
const char *switch_model_help(void);

#ifdef __cplusplus
}
#endif
#endif
