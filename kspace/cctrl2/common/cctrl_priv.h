/* Internal interface between the source files of boardctl. */
#ifndef CCTRL_PRIV_H
#define CCTRL_PRIV_H

#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/sched.h>
#include <linux/io.h>
#include <linux/semaphore.h>
#include <plat/plend.h>

/* The interface headers declare exactly the exports: declaring them
 * visible up front lets EXPORT_SYMBOL work with compilers that take the
 * visibility only from the first declaration. Everything declared below
 * stays hidden, so another module calling it fails to load. */
#pragma GCC visibility push(default)
#include "cctrl.h"
#include "cctrl_tw.h"
#include "cctrl_atw.h"
#include "cctrl_stw.h"
#include "cctrl_srv.h"
#pragma GCC visibility pop

/* Debug areas, one per subsystem of the module. */
enum {
    CCTRL_DBG_INIT = 0,
    CCTRL_DBG_SS = 1,
    CCTRL_DBG_CMN = 2,
    CCTRL_DBG_ATW = 3,
    CCTRL_DBG_PMBIO = 4,
    CCTRL_DBG_MDIO = 5,
    CCTRL_DBG_STW = 6,
    CCTRL_DBG_SPD = 7,
    CCTRL_DBG_AREAS = 8
};

#define CCTRL_ELEM_ERR 100
#define CCTRL_ELEM_DBG 101
#define CCTRL_ELEM_INFO 102

extern plend_handle_t cctrl_dbg_hdl[CCTRL_DBG_AREAS];

/* One facility call per line, made only when the element is shown or
 * recorded, so a filtered line costs two cheap tests. */
#define CCTRL_LOG(area, elem, pfx, fmt, ...)                                  \
    do {                                                                      \
        plend_handle_t h__ = cctrl_dbg_hdl[(area)];                           \
        if (h__ && (plend_chk_nofilter(h__, (elem)) ||                        \
                    plend_is_hist_enabled_for_dbgelem(h__, (elem))))          \
            plend_log_hist_for_dbgelem(h__, (elem), pfx "%s@ %d: " fmt,       \
                                       __func__, __LINE__, ##__VA_ARGS__);    \
    } while (0)
#define CCTRL_ERR(area, fmt, ...) CCTRL_LOG(area, CCTRL_ELEM_ERR, "ERROR: ", fmt, ##__VA_ARGS__)
#define CCTRL_DBG(area, fmt, ...) CCTRL_LOG(area, CCTRL_ELEM_DBG, "DEBUG: ", fmt, ##__VA_ARGS__)
#define CCTRL_INFO(area, fmt, ...) CCTRL_LOG(area, CCTRL_ELEM_INFO, "INFO: ", fmt, ##__VA_ARGS__)

/* Window table and lookup tables (cctrl_tables.c). */
extern cctrl_main_table_rec_t cctrl_main_global_table[CCTRL_MAX_WINID];
extern unsigned int g_num_windows;
extern spinlock_t reg_lock;

/* Register layer (cctrl_access.c). The raw window access reaches other
 * modules only as the inter-module name "cctrl_read_reg2". */
int cctrl_read_reg2(unsigned int offset, unsigned int *val, unsigned int win_id);
int cctrl_write_reg2(unsigned int offset, unsigned int val, unsigned int win_id);
int cctrl_validate2(unsigned int win_id, unsigned int sig_off, cctrl_rec_t **tbl);
int cctrl_set_a_bit2(unsigned int offset, unsigned int bit, unsigned int win_id);
int cctrl_clr_a_bit2(unsigned int offset, unsigned int bit, unsigned int win_id);
int cctrl_is_a_bit_set2(unsigned int offset, unsigned int bit, unsigned int win_id);
int cctrl_is_a_bit_clr2(unsigned int offset, unsigned int bit, unsigned int win_id);
int cctrl_build_lkup_tbl(cctrl_main_table_rec_t *w);
/* The lookup table of every window; the 2 is the register layer's, as in
 * cctrl_read_reg2, and numbers no second table. */
int cctrl_update_table2(void);
unsigned int cctrl_get_table_size(unsigned int win_id, unsigned int type);
unsigned int cctrl_get_first_win_id(void);
void cctrl_tables_reset(unsigned int iofpga_base);
void cctrl_iofpga_set_base(resource_size_t iofpga_base);
int cctrl_access_init(void);
void cctrl_access_cleanup(void);
int cctrl_check_revs(void);
void cctrl_access_reset(void);

/* Failure-log limiter: at most eight lines of one kind in any 180000
 * jiffies (cctrl_loglimit.c). The ring starts at 0, so the first eight
 * lines of a fresh load always pass. */
#define CCTRL_LOG_RING 8
#define CCTRL_LOG_WINDOW 180000UL
#define CCTRL_REKL_ID 510
struct cctrl_log_ring {
    unsigned long last_log_jiffies[CCTRL_LOG_RING];
    unsigned int last_log_indx;
};
extern spinlock_t cpuhog_lock;
int cctrl_log_ring_ok(struct cctrl_log_ring *r);
void cctrl_log_ring_reset(struct cctrl_log_ring *r);

/* Module lifecycle (platform/). */
extern card_mode_t cctrl_card_mode;
void sys_set_card_mode(card_mode_t mode);
int sys_reinit_card_mode(void);
extern resource_size_t cctrl_iofpga_phys_addr;
extern unsigned int cctrl_pmfpga_phys_addr;
extern int iofpga_dev_found;
int cctrl_platform_init(void);
void cctrl_platform_cleanup(void);
void cctrl_platform_reset(void);
int cctrl_pfm_get_cpu_core_msr(unsigned int *val);

/* Two-wire front end (cctrl_atw.c) and the spine controller path
 * (cctrl_spine.c), entered with atw_lock held. */
extern struct semaphore atw_lock;
extern unsigned char atw_debug;
extern struct cctrl_log_ring cctrl_atw_log_ring;
extern struct cctrl_log_ring cctrl_tw_log_ring;
int cctrl_is_valid_i2c_interface(cctrl_tw_type_t type);
int cctrl_get_control_number(int type);
int sys_cctrl_tw_read_inc(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                          cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                          unsigned char retry_flag);
int atw_spine_read(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                   unsigned char *buf, unsigned int count);
int atw_spine_write(atw_device_t type, unsigned int inst, unsigned char addr,
                    unsigned short offset, unsigned char *buf, unsigned int count);

/* The spine two-wire block of window 12 (cctrl_stw.c). */
extern struct semaphore stw_lock;
extern unsigned char stw_debug;
extern cctrl_slot_stw_error_status_t cctrl_stw_error_stats;
void cctrl_stw_init(void);
void cctrl_decode_stw_bits(unsigned int v, unsigned int *lc, unsigned int *sup, unsigned int *spine);

/* Services (cctrl_services.c) and the ones with logic of their own
 * (cctrl_platsvc.c). */
#include <plat/srv.h>
extern unsigned int cctrl_boot_config;
extern unsigned int chassis_type;
void cctrl_bios_lock_init(void);
int sys_srvc_get_bios_upd_lock_op(bios_rw_lock_op_t op);
int bios_lock_state(int *held, int *lpid, int *waiters);
int cctrl_get_ver(caller_flag_t flag, u32 cmd, void *data);
int cctrl_gold_test(caller_flag_t flag, u32 cmd, void *data);
int sys_srvc_cctrl_get_status_compat(caller_flag_t flag, u32 cmd, void *data);
/* The status texts into a user buffer, and the watchdog test, which does
 * not return. */
int sys_card_ctrl_get_mod_status(char *buf, int size);
int sys_card_ctrl_get_sig_info(cc_ctrl_t sig, char *buf, int size);
int sys_card_ctrl_test_wdt(void);

/* Load and unload steps of the two-wire and common front ends. */
int cctrl_atw_init(void);
void cctrl_atw_cleanup(void);
int cctrl_cmn_init(void);
void cctrl_cmn_cleanup(void);

/* Most significant byte first, as the two-wire devices send their values. */
static inline unsigned int cctrl_be_get(const unsigned char *b, unsigned int n)
{
    unsigned int v = 0, i;

    for (i = 0; i < n; i++)
        v = (v << 8) | b[i];
    return v;
}

static inline void cctrl_be_put(unsigned char *b, unsigned int n, unsigned int v)
{
    unsigned int i;

    for (i = 0; i < n; i++)
        b[i] = (unsigned char)(v >> (8 * (n - 1 - i)));
}

#endif
