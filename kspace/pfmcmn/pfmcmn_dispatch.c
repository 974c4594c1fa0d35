/* The pfmcmn command table: exact command words first, then the magic
 * check, then the task-name request of any size and direction. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <linux/ioctl.h>
#include <plat/srv.h>
#include "cctrl.h"
#include "pfmcmn_priv.h"

#define PFMCMN_ANSWER_LEN 256

/* A row that answers from a service: its id, the bytes copied out and
 * the line numbers and text of its messages. */
struct pfmcmn_srv_row {
    u32 cmd;
    u32 service;
    unsigned int len;
    int null_line;
    int copy_line;
    const char *copy_text;
};

static const struct pfmcmn_srv_row pfmcmn_srv_rows[] = {
    {PFMCMNIOC_GET_MOD_INFO, SYSSRV_GET_MODULE_INFO_STUB, PFMCMN_MOD_INFO_LEN, 97, 105,
     "PFMCMNIOC_GET_MOD_INFO: copy to user failed"},
    {PFMCMNIOC_GET_PLAT_INFO, SYSSRV_GET_PLATFORM_INFO_STUB, PFMCMN_PLAT_INFO_LEN, 131, 139,
     "PFMCMNIOC_GET_PLAT_INFO: cpy to user failed"},
    {PFMCMNIOC_GET_BIOS_VER, SYSRVC_GET_ROM_VERSION_INFO_STUB, PFMCMN_BIOS_VER_LEN, 147, 154,
     "PFMCMNIOC_GET_BIOS_VER: cpy to user failed"},
    {PFMCMNIOC_GET_ACTIVE_SUP_SLOT, SYSSRV_GET_SUP_ACTIVE_SLOT_STUB, 1, 162, 172,
     "PFMCMNIOC_GET_ACTIVE_SUP_SLOT: copy to user failed"},
};

static int pfmcmn_null(int line)
{
    PFMCMN_ERR(line, "pfmcmn_dispatch: Null ptr passed\n");
    return -EINVAL;
}

static int pfmcmn_copy_out(void __user *to, const void *from, unsigned int len, int line, const char *text)
{
    if (copy_to_user(to, from, len)) {
        PFMCMN_ERR(line, "%s\n", text);
        return -EFAULT;
    }
    return 0;
}

static int pfmcmn_from_service(const struct pfmcmn_srv_row *row, void __user *params)
{
    unsigned char answer[PFMCMN_ANSWER_LEN];
    int rc;

    if (!params)
        return pfmcmn_null(row->null_line);
    memset(answer, 0, sizeof(answer));
    rc = sys_srv_invoke(row->service, answer);
    if (rc)
        return rc;
    return pfmcmn_copy_out(params, answer, row->len, row->copy_line, row->copy_text);
}

static int pfmcmn_is_this_sup_active(void __user *params)
{
    unsigned int active;

    if (!params)
        return pfmcmn_null(274);
    /* the odd-slot supervisor signal is asserted when the odd slot is active */
    active = ((sys_get_card_slotnum() + 1) & 1) == sys_card_ctrl_is_set(CCTRL_SS_PM_CS_ODD_SUP_ACTV);
    return pfmcmn_copy_out(params, &active, sizeof(active), 297,
                           "PFMCMNIOC_IS_THIS_SUP_ACTIVE: copy to user failed");
}

static int pfmcmn_task_comm(u32 cmd, void __user *params)
{
    char name[TASK_COMM_LEN];
    unsigned int n = _IOC_SIZE(cmd);

    if (n > TASK_COMM_LEN)
        n = TASK_COMM_LEN;
    if (_IOC_DIR(cmd) & _IOC_READ) {
        memcpy(name, current->comm, TASK_COMM_LEN);
        return pfmcmn_copy_out(params, name, n, 324, "PFMCMNIOC_SET_TASK_COMM: copy from user failed");
    }
    if (_IOC_DIR(cmd) & _IOC_WRITE) {
        /* a copy that faults part-way leaves the name as it was */
        if (copy_from_user(name, params, n)) {
            PFMCMN_ERR(334, "PFMCMNIOC_SET_TASK_COMM: copy from user failed\n");
            return -EFAULT;
        }
        memcpy(current->comm, name, n);
        current->comm[TASK_COMM_LEN - 1] = 0;
    }
    return 0;
}

int pfmcmn_dispatch(u32 cmd, void __user *params)
{
    unsigned char slot;
    unsigned int khz;
    unsigned int i;

    for (i = 0; i < ARRAY_SIZE(pfmcmn_srv_rows); i++)
        if (cmd == pfmcmn_srv_rows[i].cmd)
            return pfmcmn_from_service(&pfmcmn_srv_rows[i], params);

    switch (cmd) {
    case PFMCMNIOC_GET_SLOT_NUM:
        if (!params)
            return pfmcmn_null(115);
        slot = sys_get_card_slotnum();
        return pfmcmn_copy_out(params, &slot, 1, 122, "PFMCMNIOC_GET_SLOT_NUM: copy to user failed");
    case PFMCMNIOC_CARD_OFFLINE:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return sys_srv_invoke(SYSSRV_LIST_CARD_OFFLINE, NULL) ? -EFAULT : 0;
    case PFMCMNIOC_NR_198_INVAL:
        return -EINVAL;
    case PFMCMNIOC_NR_199_NOTSUPP:
    case PFMCMNIOC_NR_202_NOTSUPP:
        return -EOPNOTSUPP;
    case PFMCMNIOC_PWR_DN_ALL_MODS:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        /* The caller's argument goes to the handler as kernel-space data:
         * it is a user-chosen value, and the handler must never follow it
         * as a pointer. */
        return sys_srv_invoke(SYSSRV_PWR_DN_ALL_MODS, (void *)params);
    case PFMCMNIOC_GET_CPU_KHZ:
        khz = cpu_khz;
        /* a fault is -EFAULT, not the count of bytes left over */
        return copy_to_user(params, &khz, sizeof(khz)) ? -EFAULT : 0;
    case PFMCMNIOC_NR_204_NOSYS:
        return -ENOSYS;
    case PFMCMNIOC_IS_THIS_SUP_ACTIVE:
        return pfmcmn_is_this_sup_active(params);
    }

    if (_IOC_TYPE(cmd) != PFMCMN_IOC_MAGIC) {
        PFMCMN_ERR(307, "pfmcmn_dispatch: PFMCMN_IOC_MAGIC not present\n");
        return -EINVAL;
    }
    if (_IOC_NR(cmd) == PFMCMNIOC_SET_TASK_COMM)
        return pfmcmn_task_comm(cmd, params);
    PFMCMN_ERR(343, "pfmcm_dispatch: Unknown cmd 0x%x\n", cmd);
    return -EINVAL;
}
