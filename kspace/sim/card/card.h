/* Hardware model of the supervisor card: the I/O FPGA on PCI 10ee:0007
 * and the power-management FPGA at 0xfed50000, as register windows with
 * reset values and side effects. Tests and boardsim use this side. */
#ifndef KSIM_CARD_H
#define KSIM_CARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CARD_NUM_WINDOWS 20
#define CARD_PMFPGA_BASE 0xfed50000u
#define CARD_PMFPGA_SPAN 0x4000u

struct card_config {
    int iofpga_present;       /* add the PCI device at all */
    uint64_t iofpga_bar;      /* first memory region */
    uint64_t iofpga_bar_len;  /* below 0x400000 it is another board's FPGA */
    uint8_t iofpga_bus;
    uint16_t iofpga_vendor, iofpga_device;
};

void card_config_default(struct card_config *c);
/* Adds the devices and claims their address ranges (sim_reset first). */
int card_setup(const struct card_config *c);
void card_teardown(void);

/* Window geometry: physical base (I/O windows: inside the BAR) and size. */
uint64_t card_win_phys(unsigned win);
uint32_t card_win_size(unsigned win);

/* Register contents without side effects and without an access-log entry. */
uint32_t card_reg(unsigned win, uint32_t off);
void card_reg_set(unsigned win, uint32_t off, uint32_t v);
/* Device accesses seen per register since setup. */
uint32_t card_reg_reads(unsigned win, uint32_t off);
uint32_t card_reg_writes(unsigned win, uint32_t off);

/* Soft-error engine: after a disable command the state field reads 0 from
 * the n-th read on (default 3); n < 0: never. */
void card_sem_idle_after(int n);
/* Serial interrupt causes: bits set in the cause register (write 1 to
 * clear). Raising line 15 is the test's step. */
void card_cp_int_raise(uint32_t bits);
/* The LPC bus-access error register; bit 31 is cleared by writing it. */
void card_lpc_error(uint32_t v);

/* Extension point for bus-master models: a register whose reads and
 * writes go to callbacks. read returns the value seen; write returns the
 * value to store (and may start a transaction). */
struct card_reg_ops {
    uint32_t (*read)(void *ctx, unsigned win, uint32_t off, uint32_t stored);
    uint32_t (*write)(void *ctx, unsigned win, uint32_t off, uint32_t stored, uint32_t v);
};
int card_reg_hook(unsigned win, uint32_t off, const struct card_reg_ops *ops, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
