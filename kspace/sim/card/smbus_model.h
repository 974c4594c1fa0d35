/* The chipset's SMBus host at I/O ports 0x4000-0x4006 with SPD EEPROM and
 * temperature-sensor devices. An address with no device answers with a
 * device error. */
#ifndef KSIM_SMBUS_MODEL_H
#define KSIM_SMBUS_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts are status reads or transactions; < 0 means for ever. */
struct smbus_fault {
    int busy_before; /* status reads with busy before the host is idle */
    int busy_polls;  /* status reads with busy after each start */
    int never_done;  /* a started transaction stays busy */
    int bus_errors;  /* the next n transactions end with a bus error */
    int failed;      /* the next n transactions end with the failed bit */
    int nack;        /* the next n transactions end with a device error */
};

int smbus_model_setup(void); /* after sim_reset */
void smbus_model_teardown(void);
/* An EEPROM of size bytes (byte and word data, byte offsets). */
uint8_t *smbus_model_add_eeprom(uint8_t addr7, size_t size);
/* A sensor of 16-bit registers, sent most significant byte first. */
int smbus_model_add_sensor(uint8_t addr7);
void smbus_model_sensor_set(uint8_t addr7, uint8_t reg, uint16_t v);
uint16_t smbus_model_sensor_get(uint8_t addr7, uint8_t reg);
void smbus_model_fault(const struct smbus_fault *f);
unsigned smbus_model_starts(void);
/* Starts written while the host was still busy. */
unsigned smbus_model_overlaps(void);

#ifdef __cplusplus
}
#endif
#endif
