/* Internal interface of twobus. */
#ifndef FATW_PRIV_H
#define FATW_PRIV_H

#include <linux/kernel.h>
#include <linux/semaphore.h>
#include <plat/plend.h>
#include "cctrl.h"
#include "fatw.h"

/* boardctl's PMBus-master lock */
int cctrl_lock_pmb_direct(void);
void cctrl_unlock_pmb_direct(void);

#define FATW_ELEM_ERR 100

extern plend_handle_t fatw_dbg_hdl;
extern struct semaphore fatw_sem[FATW_NUM_SEMS];
extern smbus_dev_map_t smbus_dev_map_tbl[SMBUS_DEV_MAP_ROWS];

#include <plat/srv.h>
#define FATW_NUM_SERVICES 5
extern const service_tbl_t fatw_sys_table_compat[FATW_NUM_SERVICES];
int fatw_dispatch(caller_flag_t flag, u32 cmd, void *arg);
int fatw_dispatch_compat(caller_flag_t flag, u32 cmd, void *arg);
int fatw_set_all_smbus_pec(void);

__printf(1, 2) void fatw_err(const char *fmt, ...);
void fatw_xfer_reset(void);

#endif
