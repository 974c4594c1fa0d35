/* The FPGA two-wire controllers twobus drives: the power-management ATW
 * interface (window 13), the spine-control ATW interface (window 6) and
 * the SMBus controller (window 16, eight segments over paths A and B).
 * Register places come from boardctl's signal lists. Call
 * fatw_model_setup after card_setup. */
#ifndef KSIM_FATW_MODEL_H
#define KSIM_FATW_MODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fatw_atw_iface { FATW_ATW_PMB = 0, FATW_ATW_SPCT = 1 };

enum fatw_atw_outcome {
    FATW_OUT_READY = 0,      /* data ready (read) or idle (write) */
    FATW_OUT_READY_BUSY = 1, /* data ready while still busy */
    FATW_OUT_TIMEOUT = 2,
    FATW_OUT_PEC = 3,
    FATW_OUT_NACK = 4,
    FATW_OUT_NEVER = 5 /* busy for ever */
};

/* What the next commands of an interface see. */
struct fatw_atw_script {
    int busy_before; /* the status shows busy before any command */
    int busy_polls;  /* status reads with busy after each command */
    int outcome;     /* enum fatw_atw_outcome */
};

int fatw_model_setup(void);
void fatw_model_atw_script(int iface, const struct fatw_atw_script *s);
/* Byte behind a command word's address and register bits (bits 0-14). */
void fatw_model_atw_set(int iface, uint32_t key, uint8_t byte);
uint8_t fatw_model_atw_get(int iface, uint32_t key);
unsigned fatw_model_atw_commands(int iface);
unsigned fatw_model_atw_overlaps(int iface);
uint32_t fatw_model_atw_last_word(int iface);

/* SMBus: a device of 256 bytes at an 8-bit address on a segment (0-7),
 * served over both paths. */
struct fatw_smb_fault {
    int busy_polls;   /* reads showing busy after each start; < 0 for ever */
    int ready_stuck;  /* the not-idle bit stays set */
    int pec;          /* transfers end with a PEC error */
};
uint8_t *fatw_model_smb_add(int seg, uint8_t addr8);
void fatw_model_smb_fault(int seg, int path, const struct fatw_smb_fault *f);
unsigned fatw_model_smb_starts(int seg, int path);
unsigned fatw_model_smb_overlaps(void);

#ifdef __cplusplus
}
#endif
#endif
