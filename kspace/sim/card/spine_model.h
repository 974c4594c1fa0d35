/* The spine two-wire controller behind the power-management FPGA's
 * two-wire interface, served as twobus's services 448 and 449 would
 * serve it: one register byte per call, keyed by the command word
 * (page << 8 | register). Status register 0x1c shows bit 0 busy and
 * bit 1 NACK as scripted. Call spine_model_setup after sim_reset, with
 * nothing else serving 448 and 449. */
#ifndef KSIM_SPINE_MODEL_H
#define KSIM_SPINE_MODEL_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
struct spine_fault {
    int busy_reads; /* status reads showing busy; < 0 for ever */
    int nack;       /* the status shows NACK */
    int fail_at;    /* service call (from 0) that fails; < 0 none */
    int fail_rc;
};
int spine_model_setup(void);
void spine_model_teardown(void);
void spine_model_set(unsigned int cmd, unsigned char v);
unsigned char spine_model_get(unsigned int cmd);
void spine_model_fault(const struct spine_fault *f);
/* Accesses since setup or the last clear: "R1505", "W1505=a0". */
size_t spine_model_log_count(void);
const char *spine_model_log(size_t i);
void spine_model_log_clear(void);
unsigned int spine_model_status_reads(void);
/* Records with fields other than the controller's channel, bus, address
 * and size 1, or a write whose two data copies differ. */
unsigned int spine_model_bad_records(void);
#ifdef __cplusplus
}
#endif
#endif
