/* The I/O FPGA's MDIO master (window 4, offsets 0x0 and 0x4, one command
 * and status register per bus) with a pluggable device per bus and PHY
 * address. Call mdio_model_setup after card_setup. */
#ifndef KSIM_MDIO_MODEL_H
#define KSIM_MDIO_MODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MDIO_MODEL_BUSSES 2
#define MDIO_MODEL_PHYS 32

struct mdio_dev_ops {
    uint16_t (*read)(void *ctx, unsigned reg);
    void (*write)(void *ctx, unsigned reg, uint16_t v);
};

/* Faults of one bus; counts are register reads, < 0 means for ever. */
struct mdio_fault {
    int busy_before;   /* reads showing busy before a command is taken */
    int busy_after;    /* reads showing busy after each command */
    int no_data;       /* a read command never shows data available */
    uint32_t echo_xor; /* bits flipped in every read-back of a command */
};

int mdio_model_setup(void);
void mdio_model_attach(unsigned bus, unsigned phy, const struct mdio_dev_ops *ops, void *ctx);
void mdio_model_detach(unsigned bus, unsigned phy);
/* A plain device of 32 registers at (bus, phy); returns its registers. */
uint16_t *mdio_model_add_regs(unsigned bus, unsigned phy);
void mdio_model_fault(unsigned bus, const struct mdio_fault *f);
/* Commands taken on a bus, and commands written while it was busy (a
 * missing lock lets two callers interleave). */
unsigned mdio_model_commands(unsigned bus);
unsigned mdio_model_overlaps(unsigned bus);

#ifdef __cplusplus
}
#endif
#endif
