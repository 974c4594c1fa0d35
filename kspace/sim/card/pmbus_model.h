/* The power-management FPGA's PMBus/I2C master (window 10) with byte
 * devices at 7-bit addresses. Writing the data register starts a
 * transaction; each one is recorded with the register values it saw.
 * Call pmbus_model_setup after card_setup. */
#ifndef KSIM_PMBUS_MODEL_H
#define KSIM_PMBUS_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pmbus_fault {
    int busy_polls;   /* status reads with busy after each start */
    int busy_forever; /* the status always shows busy */
    int nack;         /* the next n transactions are not acknowledged */
};

/* Register values at the start of one transaction. */
struct pmbus_xfer {
    uint32_t sprom_ctrl; /* 0x10 */
    uint32_t ctrl;       /* 0x14 */
    uint32_t tavexs;     /* 0x3c */
    uint32_t dev_addr, cmd0, cmd1;
    uint32_t i2cc;       /* 0x128: byte-command and byte-data fields */
    uint32_t num_dev;    /* 0x140 */
    uint32_t dev[3];     /* 0x144-0x14c */
    uint32_t data[4];    /* data registers 0-3 */
    uint64_t start_us;   /* virtual time of the start */
    uint64_t wait_us;    /* virtual time of the first status read after it */
    int nacked;
};

int pmbus_model_setup(void);
uint8_t *pmbus_model_add_device(uint8_t addr7, size_t size);
void pmbus_model_remove_device(uint8_t addr7);
void pmbus_model_fault(const struct pmbus_fault *f);
size_t pmbus_model_xfer_count(void);
int pmbus_model_xfer(size_t i, struct pmbus_xfer *out);

#ifdef __cplusplus
}
#endif
#endif
