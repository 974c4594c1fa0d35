/* The services with logic of their own: the advisory BIOS-update lock
 * between platform processes, the FPGA version query, the online
 * diagnostic, the status texts and the hardware-watchdog test. */
#include <linux/module.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/semaphore.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/compat.h>
#include <plat/platform.h>
#include <plat/srv.h>
#include "cctrl_priv.h"
#include "cctrl_srv.h"

#define BIOS_LOCK_STALE_MS 90000
#define BIOS_NAME_LEN 16
#define CCTRL_STATUS_TEXT 512

/* Advisory: nothing checks it before touching the flash. A waiter on a
 * lock whose holder died sleeps until someone locks or forces; LOCK's
 * stale takeover wakes nobody. */
static struct {
    int bios_lock;
    int lpid;
    char lname[BIOS_NAME_LEN + 1];
    unsigned long ljiffies;
    int num_waiters;
} bios;
static struct semaphore bios_guard;
static struct semaphore cctrl_bios_wait_sem;

void cctrl_bios_lock_init(void)
{
    memset(&bios, 0, sizeof(bios));
    sema_init(&bios_guard, 1);
    sema_init(&cctrl_bios_wait_sem, 0);
}

static void bios_take(void)
{
    bios.bios_lock = 1;
    bios.lpid = current->pid;
    strncpy(bios.lname, current->comm, BIOS_NAME_LEN);
    bios.lname[BIOS_NAME_LEN] = 0;
    bios.ljiffies = jiffies;
}

static void bios_free_and_wake(void)
{
    bios.bios_lock = 0;
    if (bios.num_waiters)
        up(&cctrl_bios_wait_sem);
}

static int bios_lock_or_test(int lock)
{
    unsigned long now = jiffies, upd = msecs_to_jiffies(BIOS_LOCK_STALE_MS);

    CCTRL_DBG(CCTRL_DBG_SS, "%s:pid %d(%s) lpid %d(%s) lock %d", lock ? "Lock" : "Test",
              current->pid, current->comm, bios.lpid, bios.lname, bios.bios_lock);
    if (!bios.bios_lock) {
        if (lock) {
            bios_take();
            CCTRL_INFO(CCTRL_DBG_SS, "Lock: OPEN: grabbed by pid %d(%s) jiffies %lu", current->pid,
                       current->comm, now);
        }
        return 0;
    }
    CCTRL_DBG(CCTRL_DBG_SS, "Lock: BIOS lock HELD. pid %d(%s) lpid %d(%s) jif %lu ljif %lu tgt %lu updt %lu",
              current->pid, current->comm, bios.lpid, bios.lname, now, bios.ljiffies,
              bios.ljiffies + upd, upd);
    if (!time_after(now, bios.ljiffies + upd)) {
        CCTRL_INFO(CCTRL_DBG_SS, "Lock: EAGAIN: BIOS lock held by pid %d(%s) lpid %d(%s) jif %lu ljif %lu",
                   current->pid, current->comm, bios.lpid, bios.lname, now, bios.ljiffies);
        return -EAGAIN;
    }
    if (lock) {
        CCTRL_INFO(CCTRL_DBG_SS, "Lock: BIOS lock RELEASE: held by pid %d(%s) lpid %d(%s) jif %lu ljif %lu",
                   current->pid, current->comm, bios.lpid, bios.lname, now, bios.ljiffies);
        bios_take();
    }
    return 0;
}

/* Entered and left with the guard held; an interrupted sleep uncounts
 * itself under the guard, so num_waiters never leaks. */
static int bios_waitl(void)
{
    CCTRL_DBG(CCTRL_DBG_SS, "Waitl: pid %d(%s) lpid %d(%s) lock %d", current->pid, current->comm,
              bios.lpid, bios.lname, bios.bios_lock);
    while (bios.bios_lock) {
        int rc;

        bios.num_waiters++;
        up(&bios_guard);
        CCTRL_DBG(CCTRL_DBG_SS, "Waitl: sleep pid %d(%s)", current->pid, current->comm);
        rc = down_interruptible(&cctrl_bios_wait_sem);
        down(&bios_guard);
        bios.num_waiters--;
        if (rc) {
            CCTRL_INFO(CCTRL_DBG_SS, "Waitl: interrupted pid %d(%s)", current->pid, current->comm);
            return -EINTR;
        }
        CCTRL_DBG(CCTRL_DBG_SS, "Waitl: Wake pid %d(%s)", current->pid, current->comm);
    }
    bios_take();
    CCTRL_INFO(CCTRL_DBG_SS, "Waitl: grabbed by pid %d(%s) jiffies %lu", current->pid,
               current->comm, jiffies);
    return 0;
}

int sys_srvc_get_bios_upd_lock_op(bios_rw_lock_op_t op)
{
    int rc;

    CCTRL_DBG(CCTRL_DBG_SS, "flag %d cmd %d op %d lock %d waiters %d", 1, 0, op, bios.bios_lock,
              bios.num_waiters);
    if (down_interruptible(&bios_guard)) {
        CCTRL_INFO(CCTRL_DBG_SS, "Call interrupted pid %d(%s)", current->pid, current->comm);
        return -EINTR;
    }
    switch (op) {
    case BIOSD_RW_LOCK:
    case BIOSD_RW_TEST:
        rc = bios_lock_or_test(op == BIOSD_RW_LOCK);
        break;
    case BIOSD_RW_UNLOCK:
        CCTRL_DBG(CCTRL_DBG_SS, "Unlock: pid %d(%s) lpid %d(%s) lock %d", current->pid,
                  current->comm, bios.lpid, bios.lname, bios.bios_lock);
        if (bios.lpid != current->pid) {
            CCTRL_INFO(CCTRL_DBG_SS, "Unlock: lock held? pid %d(%s) lpid %d(%s)", current->pid,
                       current->comm, bios.lpid, bios.lname);
            rc = -EINVAL;
            break;
        }
        if (!bios.bios_lock)
            CCTRL_INFO(CCTRL_DBG_SS, "Unlock: BIOS lock open? pid %d(%s) lpid %d(%s)", current->pid,
                       current->comm, bios.lpid, bios.lname);
        bios_free_and_wake();
        rc = 0;
        break;
    case BIOSD_RW_UNLOCKF:
        CCTRL_INFO(CCTRL_DBG_SS, "Unlock force: lock %d pid %d(%s) lpid %d(%s) lock %d",
                   bios.bios_lock, current->pid, current->comm, bios.lpid, bios.lname, bios.bios_lock);
        bios_free_and_wake();
        rc = 0;
        break;
    case BIOSD_RW_WAITL:
        rc = bios_waitl();
        break;
    default:
        CCTRL_ERR(CCTRL_DBG_SS, "Invalid operation %d pid %d(%s)", op, current->pid, current->comm);
        rc = -EINVAL;
        break;
    }
    up(&bios_guard);
    CCTRL_INFO(CCTRL_DBG_SS, "RET: op %d lock %d rc %d(%s) pid %d(%s)", op, bios.bios_lock, rc,
               rc ? "BAD" : "GOOD", current->pid, current->comm);
    return rc;
}

int bios_lock_state(int *held, int *lpid, int *waiters)
{
    *held = bios.bios_lock;
    *lpid = bios.lpid;
    *waiters = bios.num_waiters;
    return 0;
}

/* The first failing field read is returned. */
int cctrl_get_ver(caller_flag_t flag, u32 cmd, void *data)
{
    dev_get_ver_params_t p;
    int rc;

    if (copy_from_user(&p, (const void __user *)data, sizeof(p)))
        return -EFAULT;
    if (p.devId == 1) {
        rc = sys_card_ctrl_get_reg_field(CCTRL_SS_IO_CS_REV_MAJOR, &p.major);
        if (!rc)
            rc = sys_card_ctrl_get_reg_field(CCTRL_SS_IO_CS_REV_MINOR, &p.version);
    } else if (p.devId == 25) {
        rc = sys_card_ctrl_get_reg_field(CCTRL_SS_PM_PM_REVID_REG, &p.major);
        p.version = 0;
    } else {
        CCTRL_ERR(CCTRL_DBG_SS, "Unsupported DEV ID %d", p.devId);
        return -EINVAL;
    }
    CCTRL_DBG(CCTRL_DBG_SS, "devid:%d major:%d minor:%d", p.devId, p.major, p.version);
    if (copy_to_user((char __user *)data + offsetof(dev_get_ver_params_t, version), &p.version,
                     sizeof(p.version) + sizeof(p.major)))
        return -EFAULT;
    return rc;
}

static unsigned int diag_scratch(unsigned int dev)
{
    static const unsigned int patterns[] = {0x00, 0xff, 0x55, 0xaa};
    unsigned int v, i;
    int rc;

    if (dev == 1) {
        rc = sys_card_ctrl_get_reg(CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, &v);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_SS, "sys_card_ctrl_get_reg() FAILED (%d).", rc);
            return DIAG_TEST_FAILURE;
        }
        if (v != 0xceed0001) {
            CCTRL_ERR(CCTRL_DBG_SS, "MISMATCH in running value exp 0x%08x rcv 0x%08x", 0xceed0001, v);
            return DIAG_TEST_FAILURE;
        }
        return DIAG_TEST_SUCCESS;
    }
    for (i = 0; i < 4; i++) {
        rc = sys_card_ctrl_set_reg(CCTRL_SS_PM_SPAD_A_REG, patterns[i]);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_SS, "sys_card_ctrl_set_reg(0x%x) FAILED (%d).", CCTRL_SS_PM_SPAD_A_REG, rc);
            return DIAG_TEST_FAILURE;
        }
        rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_SPAD_A_REG, &v);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_SS, "sys_card_ctrl_get_reg(0x%x) FAILED (%d).", CCTRL_SS_PM_SPAD_A_REG, rc);
            return DIAG_TEST_FAILURE;
        }
        if ((v & 0xff) != patterns[i]) {
            CCTRL_ERR(CCTRL_DBG_SS, "MISMATCH in read value exp 0x%08x rcv 0x%08x.", patterns[i], v);
            return DIAG_TEST_FAILURE;
        }
    }
    return DIAG_TEST_SUCCESS;
}

int cctrl_gold_test(caller_flag_t flag, u32 cmd, void *data)
{
    diag_reg_mem_access_test_result_t r;
    int rc = 0;

    if (copy_from_user(&r, (const void __user *)data, sizeof(r))) {
        printk(KERN_CRIT "copy_from_user: %s %d\n", __func__, __LINE__);
        return -EFAULT;
    }
    if (r.device_id != 1 && r.device_id != 25) {
        CCTRL_ERR(CCTRL_DBG_SS, "Unsupported DEV ID %d", r.device_id);
        return -EINVAL;
    }
    switch (r.test_type) {
    case DIAG_ASIC_REGISTER_TEST:
    case DIAG_ASIC_MEMORY_TEST:
        r.result = DIAG_TEST_UNTESTED;
        rc = -EINVAL;
        break;
    case DIAG_SCRATCH_REGISTER_TEST:
        r.result = diag_scratch(r.device_id);
        break;
    default:
        CCTRL_ERR(CCTRL_DBG_SS, "Unsupported test type %d", r.test_type);
        return -EINVAL;
    }
    if (copy_to_user((void __user *)data, &r, sizeof(r))) {
        printk(KERN_CRIT "copy_to_user: %s %d \n", __func__, __LINE__);
        return -EFAULT;
    }
    return rc;
}

/* Pieces are joined with newlines; the text is cut at size - 1. */
static void text_add(char *t, size_t cap, const char *piece)
{
    size_t n = strlen(t);

    if (n && n + 1 < cap)
        t[n++] = '\n', t[n] = 0;
    strncpy(t + n, piece, cap - n - 1);
    t[cap - 1] = 0;
}

static void mod_status_text(char *t, size_t cap)
{
    char piece[64];

    t[0] = 0;
    text_add(t, cap, "CCTRL module status:");
    snprintf(piece, sizeof(piece), "Type: KORVEN DECA %d windows", g_num_windows);
    text_add(t, cap, piece);
}

static const char *access_name(unsigned char attr)
{
    switch (attr) {
    case CC_R: return "CC_R";
    case CC_W: return "CC_W";
    case CC_RW: return "CC_RW";
    case CC_D: return "CC_D";
    case CC_RWD: return "CC_RWD";
    default: return "UNKNOWN";
    }
}

static void sig_info_text(cc_ctrl_t sig, char *t, size_t cap)
{
    unsigned int win = CCTRL_SIG_WIN(sig), off = CCTRL_SIG_IDX(sig);
    cctrl_rec_t *tbl, *r;
    char piece[128];

    t[0] = 0;
    if (!off || cctrl_validate2(win, off, &tbl)) {
        text_add(t, cap, "CCTRL signal INVALID");
        return;
    }
    r = &tbl[off];
    snprintf(piece, sizeof(piece), "CCTRL signal 0x%x info: ", sig);
    text_add(t, cap, piece);
    snprintf(piece, sizeof(piece), "win_id %d sig_offset 0x%x", win, off);
    text_add(t, cap, piece);
    snprintf(piece, sizeof(piece), "cont 0x%x reg addr 0x%08x sz %d lo %d hi %d act %s def 0x%x ",
             r->control, r->addr, r->reg_sz, r->off_lo, r->off_hi, r->actve_hi ? "HI" : "LO",
             r->def_val);
    text_add(t, cap, piece);
    text_add(t, cap, access_name(r->attr));
}

/* The text is built here, bounded, and min(length + 1, size) bytes go out,
 * the last of them the terminator. */
static int text_out(char __user *buf, int size, char *t)
{
    size_t n = strlen(t) + 1;

    if (n > (size_t)size) {
        n = (size_t)size;
        t[n - 1] = 0;
    }
    return copy_to_user(buf, t, n) ? -EFAULT : 0;
}

int sys_card_ctrl_get_mod_status(char *buf, int size)
{
    char t[CCTRL_STATUS_TEXT];

    if (size <= 0)
        return -EINVAL;
    mod_status_text(t, sizeof(t));
    return text_out((char __user *)buf, size, t);
}

int sys_card_ctrl_get_sig_info(cc_ctrl_t sig, char *buf, int size)
{
    char t[CCTRL_STATUS_TEXT];

    if (size <= 0)
        return -EINVAL;
    sig_info_text(sig, t, sizeof(t));
    return text_out((char __user *)buf, size, t);
}

static int cctrl_get_status(caller_flag_t flag, cctrl_get_stat_params_t __user *up_)
{
    cctrl_get_stat_params_t p;
    int rc;

    if (flag != CALLED_FROM_USER_SPACE)
        return -EINVAL;
    if (copy_from_user(&p, up_, sizeof(p)))
        return -EFAULT;
    switch (p.type) {
    case 1:
        rc = sys_card_ctrl_get_mod_status(p.buf, p.size);
        break;
    case 2:
        rc = sys_card_ctrl_get_sig_info(p.signal, p.buf, p.size);
        break;
    case 3: {
        cctrl_sup_type_t st;

        rc = sys_card_ctrl_get_sup_type(&st);
        p.signal = st;
        break;
    }
    default:
        return -EINVAL;
    }
    if (rc)
        return rc;
    return copy_to_user(up_, &p, sizeof(p)) ? -EFAULT : 0;
}

int sys_srvc_cctrl_get_status_compat(caller_flag_t flag, u32 cmd, void *data)
{
    compat_cctrl_get_stat_params_t c;
    cctrl_get_stat_params_t n;
    cctrl_get_stat_params_t __user *up_;
    unsigned int sig;
    int rc;

    if (flag != CALLED_FROM_USER_SPACE)
        return -EINVAL;
    if (copy_from_user(&c, (const void __user *)data, sizeof(c))) {
        printk(KERN_ERR "%s: %d: copy_from_user failed \n", __func__, __LINE__);
        return -EFAULT;
    }
    up_ = vurm_compat_alloc_user_space(sizeof(n));
    memset(&n, 0, sizeof(n));
    n.type = c.type;
    n.buf = (char *)compat_ptr(c.buf);
    n.size = c.size;
    n.signal = c.signal;
    if (!up_ || copy_to_user(up_, &n, sizeof(n))) {
        printk(KERN_ERR "%s: %d: copy_to_user failed \n", __func__, __LINE__);
        return -EFAULT;
    }
    rc = cctrl_get_status(flag, up_);
    if (__get_user(sig, &up_->signal)) {
        printk(KERN_ERR "%s: %d: __get_user failed \n", __func__, __LINE__);
        return -EFAULT;
    }
    if (copy_to_user((char __user *)data + offsetof(compat_cctrl_get_stat_params_t, signal), &sig,
                     sizeof(sig)))
        return -EFAULT;
    return rc;
}

int sys_card_ctrl_test_wdt(void)
{
    CCTRL_ERR(CCTRL_DBG_SS, "WDT TESTING NOW !!!");
    local_irq_disable();
    CCTRL_ERR(CCTRL_DBG_SS, "INTERRUPTS LOCKED HANGGING THE SYSTEM");
    for (;;)
        cpu_relax();
    return 0;
}
