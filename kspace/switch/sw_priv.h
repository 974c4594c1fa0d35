/* mgmtswitch's module state shared by bring-up, the lifecycle, the health
 * monitor and the /proc files. */
#ifndef SW_PRIV_H
#define SW_PRIV_H

#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <linux/timer.h>
#include <plat/plend.h>
#include "cfg/sw_cfg.h"

typedef struct {
    plend_handle_t eobc_supsw_dbg_handle;
    spinlock_t dev_spin_lock;
    spinlock_t link_lock;
    struct work_struct eobc_work;
    volatile u32 link_status;
    volatile u32 link_port_status;
    u8 health_monitor_on;
    u8 debug_monitor_on;
} eobc_supsw_global_t;

extern eobc_supsw_global_t eobc_supsw_global;

#define SW_NUM_PORTS 24

/* Switch port names (gtSupSwPorts_t). */
typedef enum {
    LOCAL_SUP = 0, FABRIC5 = 1, FABRIC4 = 2, FABRIC3 = 3, FABRIC2 = 4, FABRIC1 = 5,
    LC9 = 6, LC10, LC11, LC12, LC13, LC14, LC15, LC16,
    REMOTE_SUP_STANDBY = 14, REMOTE_SUP_ACTIVE = 15,
    LC1 = 16, LC2, LC3, LC4, LC5, LC6, LC7, LC8,
    SUPSW_PORT_MAX = 24
} gtSupSwPorts_t;

const char *__gtSupSwPorts_t_find(int value);

extern u32 port2slot_9_slot_chassis[SW_NUM_PORTS];
extern u32 port2slot_18_slot_chassis[SW_NUM_PORTS];
extern u32 port2slot_10_slot_chassis[SW_NUM_PORTS];
extern u32 *port2slot;
extern int this_sup_slot, other_sup_slot, t_this_sup_slot, t_other_sup_slot;

/* History events */
enum {
    EOBCSW_INIT = 0x12E0000,
    EOBCSW_FC_LEVEL,
    EOBCSW_PKT_DROP,
    EOBCSW_SERDES_LOOP,
    EOBCSW_LINK_STATUS,
    EOBCSW_READ_ERROR,
    EOBCSW_BMA_LEVEL,
    EOBCSW_FC_STS_CHANGE,
    EOBCSW_PORT_ENABLE,
    EOBCSW_EVLOG_MAX
};

void eobc_hist(u32 event, u32 len, const void *payload);

/* Bring-up (sw_bringup.c) */
syserr_t drvMain(void);
syserr_t gtInitSystem(void);

/* Lifecycle (sw_main.c) */
int gtModuleStart(void);
void gtExitPoint(void);
int eobc_link_status_update(int port);
syserr_t eobc_link_status_isr_en(int port, bool enable);

/* Health monitor (sw_health.c) */
extern struct timer_list health_mon_timer;
void health_mon_init(void);
void health_mon_handler(unsigned long data);

/* /proc (sw_proc.c) */
int eobc_supsw_setup_proc_entries(u32 is_cleanup);
syserr_t hwPpReadRam(u8 devNum, u32 addr, u32 length, u32 *value);
/* The registers file's command parser; the length is bounded by the
 * caller. */
void registers_command(const char *text);

#endif
