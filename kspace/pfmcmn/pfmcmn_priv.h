/* Internal interface of mgrport. */
#ifndef PFMCMN_PRIV_H
#define PFMCMN_PRIV_H

#include <linux/kernel.h>
#include "pfmcmn.h"

/* Service ids mgrport invokes, served outside the module. */
#define SYSSRV_GET_MODULE_INFO_STUB 385
#define SYSSRV_GET_PLATFORM_INFO_STUB 395
#define SYSRVC_GET_ROM_VERSION_INFO_STUB 4
#define SYSSRV_GET_SUP_ACTIVE_SLOT_STUB 390
#define SYSSRV_PWR_DN_ALL_MODS 735

/* Every message carries the line number platform tools know it by. */
#define PFMCMN_ERR(line, fmt, ...) printk("PfmCmn Error: (line %d):" fmt, (line), ##__VA_ARGS__)

extern int pfmcmn_major;

int pfmcmn_dispatch(u32 cmd, void __user *params);

#endif
