/* Stands where the modules that shut the card down would: two handlers
 * on the card-offline priority list, registered highest priority number
 * first, and a power-down service that reports the value it was given.
 * probe_rc is what the priority-100 handler returns. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <plat/srv.h>

static int probe_rc;
module_param(probe_rc, int, 0444);

static int probe_offline_100(caller_flag_t flag, u32 cmd, void *data)
{
    printk("offline_probe: priority 100 handler, data %s\n", data ? "set" : "none");
    return probe_rc;
}

static int probe_offline_10(caller_flag_t flag, u32 cmd, void *data)
{
    printk("offline_probe: priority 10 handler, data %s\n", data ? "set" : "none");
    return 0;
}

/* The argument is a value from the caller, never dereferenced. */
static int probe_power_down(caller_flag_t flag, u32 cmd, void *data)
{
    printk("offline_probe: power down 0x%lx from %s\n", (unsigned long)data,
           flag == CALLED_FROM_KERNEL_SPACE ? "kernel" : "user");
    return 0;
}

static const service_tbl_t probe_services[] = {
    {735, 0, probe_power_down, "probe_power_down"},
};

static int __init probe_init(void)
{
    int rc = sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 100, probe_offline_100, "probe_offline_100");

    if (rc)
        return rc;
    rc = sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 10, probe_offline_10, "probe_offline_10");
    if (rc)
        goto undo_100;
    rc = sys_srv_register_multiple(probe_services, 1);
    if (rc)
        goto undo_10;
    return 0;
undo_10:
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, probe_offline_10);
undo_100:
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, probe_offline_100);
    return rc;
}

static void __exit probe_exit(void)
{
    sys_srv_unregister_multiple(probe_services, 1);
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, probe_offline_10);
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, probe_offline_100);
}

module_init(probe_init);
module_exit(probe_exit);
MODULE_LICENSE("GPL");
