/* boardctl's exported register and signal-id interface, for the other
 * kernel modules and for boardctl's own code. Every function declared
 * here is exported; boardctl's internal operations are in common/. */
#ifndef CCTRL_H
#define CCTRL_H

#include "cctrl_sig.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access bits of a register record. */
#define CC_R 1
#define CC_W 2
#define CC_RW 3
#define CC_D 4
#define CC_RWD 7

typedef struct cctrl_rec {
    cc_ctrl_t control;
    unsigned int addr;
    unsigned char reg_sz;
    unsigned char off_lo;
    unsigned char off_hi;
    unsigned char actve_hi;
    io_data_t def_val;
    unsigned char attr;
    unsigned short next_control;
} cctrl_rec_t;

typedef struct cctrl_main_table_rec {
    cctrl_win_id_t win_id;
    const cctrl_rec_t *gtable;
    cctrl_rec_t *lkup_tbl;
    unsigned long long hw_base_addr; /* physical: an I/O FPGA region may lie above 4 GB */
    unsigned int hw_region_size;
    void *win_base_addr;
    cc_ctrl_t start_sig;
    cc_ctrl_t end_sig;
    unsigned int reg_off_low;
    unsigned int reg_off_hi;
    unsigned int exp_rev;
    cc_ctrl_t rev_reg_sig;
    unsigned int rev_reg_mask;
    unsigned char check_rev;
    unsigned char dup_lkup_tbl;
    unsigned int gtbl_size;
    unsigned int lkup_size;
    /* Offset of an I/O FPGA window inside the FPGA's first PCI region (or
     * the fixed base of a PM window): hw_base_addr is rebuilt from it on
     * every load, so a second probe cannot add the region twice. */
    unsigned int hw_win_offset;
    unsigned char on_iofpga;
} cctrl_main_table_rec_t;

/* Field read with polarity and the raw-access services: 16 bytes, no
 * pointer, the same for 32-bit and 64-bit callers. */
typedef struct cctrl_rw_params {
    unsigned int offset;
    io_data_t data;
    unsigned int option;
    unsigned char polarity;
} cctrl_rw_params_t;

CCTRL_SIG_ASSERT(sizeof(cctrl_rw_params_t) == 16, "cctrl_rw_params_t size");

typedef enum {
    LC_STATUS_UNKNOWN = 0,
    LC_STATUS_EOBCMON_RDY = 248,
    LC_STATUS_SUP_OFFLINE = 249,
    LC_STATUS_SOFT_RESET = 250,
    LC_STATUS_HARD_RESET = 251,
    LC_STATUS_KGDB = 252,
    LC_STATUS_MAX = 253
} lc_init_status_t;

typedef unsigned char card_mode_t;

int sys_card_ctrl_get_reg(cc_ctrl_t id, unsigned int *val);
int sys_card_ctrl_set_reg(cc_ctrl_t id, unsigned int val);
int sys_card_ctrl_init_reg(cc_ctrl_t id, unsigned int val);
int sys_card_ctrl_get_reg_field(cc_ctrl_t id, unsigned int *val);
int sys_card_ctrl_set_reg_field(cc_ctrl_t id, unsigned int val);
int sys_card_ctrl_get_reg_field_pol(cc_ctrl_t id, cctrl_rw_params_t *p);
int sys_card_ctrl_set(cc_ctrl_t id);
int sys_card_ctrl_clear(cc_ctrl_t id);
int sys_card_ctrl_is_set(cc_ctrl_t id);
int sys_card_ctrl_set_multi(cc_ctrl_t id, unsigned char inst);
int sys_card_ctrl_clear_multi(cc_ctrl_t id, unsigned char inst);
int sys_card_ctrl_is_set_multi(cc_ctrl_t id, unsigned char inst);
int sys_card_ctrl_set_all(cc_ctrl_t id);
int sys_card_ctrl_clear_all(cc_ctrl_t id);
unsigned char sys_get_card_slotnum(void);
int sys_set_lc_status(lc_init_status_t status);

card_mode_t sys_get_card_mode(void);

#ifdef __cplusplus
}
#endif
#endif
