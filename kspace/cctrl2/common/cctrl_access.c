/* Register windows and the signal-id operations. Every register access
 * runs under reg_lock with interrupts saved, so callers may be in hard
 * interrupt context, timers or process context. */
#include <linux/module.h>
#include "cctrl_priv.h"

DEFINE_SPINLOCK(reg_lock);
unsigned int g_num_windows;

#define CCTRL_SLOT_UNREAD 0xffffffffu
static unsigned int cctrl_slot_reg = CCTRL_SLOT_UNREAD;

/* While the kernel prints an oops the lock may be held by the dying
 * context, so it is neither taken nor released. */
#define REG_LOCK(flags)                                                         \
    do {                                                                        \
        if (!oops_in_progress)                                                  \
            spin_lock_irqsave(&reg_lock, flags);                                \
    } while (0)
#define REG_UNLOCK(flags)                                                       \
    do {                                                                        \
        if (!oops_in_progress)                                                  \
            spin_unlock_irqrestore(&reg_lock, flags);                           \
    } while (0)

static unsigned int field_mask(const cctrl_rec_t *r)
{
    unsigned int width = (unsigned int)r->off_hi - r->off_lo + 1;

    if (width >= 32)
        return 0xffffffffu;
    return ((1u << width) - 1) << r->off_lo;
}

static int field_ok(const cctrl_rec_t *r)
{
    return r->off_lo <= r->off_hi && r->off_hi < 32;
}

/* Window checks shared by every raw access: -22 for a bad or unmapped
 * window, -1 when the 4-byte access would leave the window. */
static int cctrl_check_access(unsigned int offset, unsigned int win_id)
{
    const cctrl_main_table_rec_t *w;

    if (win_id >= CCTRL_MAX_WINID)
        return -EINVAL;
    w = &cctrl_main_global_table[win_id];
    if (!w->win_base_addr)
        return -EINVAL;
    if (w->hw_region_size < 4 || offset > w->hw_region_size - 4) {
        CCTRL_ERR(CCTRL_DBG_CMN, "addr >= hw_region_size, win_id %d add 0x%x proc %s",
                  win_id, offset, current->comm);
        return -1;
    }
    return 0;
}

static void __iomem *reg_addr(unsigned int offset, unsigned int win_id)
{
    return (char __iomem *)cctrl_main_global_table[win_id].win_base_addr + offset;
}

int cctrl_read_reg2(unsigned int offset, unsigned int *val, unsigned int win_id)
{
    unsigned long flags = 0;
    int rc = cctrl_check_access(offset, win_id);

    if (rc)
        return rc;
    REG_LOCK(flags);
    *val = readl(reg_addr(offset, win_id));
    REG_UNLOCK(flags);
    return 0;
}

int cctrl_write_reg2(unsigned int offset, unsigned int val, unsigned int win_id)
{
    unsigned long flags = 0;
    int rc = cctrl_check_access(offset, win_id);

    if (rc)
        return rc;
    REG_LOCK(flags);
    writel(val, reg_addr(offset, win_id));
    REG_UNLOCK(flags);
    return 0;
}

/* One locked read-modify-write: the bits of mask take the values of bits. */
static int cctrl_rmw_reg2(unsigned int offset, unsigned int mask, unsigned int bits,
                          unsigned int win_id)
{
    unsigned long flags = 0;
    unsigned int v;
    int rc = cctrl_check_access(offset, win_id);

    if (rc)
        return rc;
    REG_LOCK(flags);
    v = readl(reg_addr(offset, win_id));
    writel((v & ~mask) | (bits & mask), reg_addr(offset, win_id));
    REG_UNLOCK(flags);
    return 0;
}

int cctrl_set_a_bit2(unsigned int offset, unsigned int bit, unsigned int win_id)
{
    if (bit >= 32)
        return -EINVAL;
    if (win_id >= CCTRL_MAX_WINID || !cctrl_main_global_table[win_id].win_base_addr)
        return -EINVAL;
    return cctrl_rmw_reg2(offset, 1u << bit, 1u << bit, win_id);
}

int cctrl_clr_a_bit2(unsigned int offset, unsigned int bit, unsigned int win_id)
{
    if (bit >= 32)
        return -EINVAL;
    if (win_id >= CCTRL_MAX_WINID || !cctrl_main_global_table[win_id].win_base_addr)
        return -EINVAL;
    return cctrl_rmw_reg2(offset, 1u << bit, 0, win_id);
}

int cctrl_is_a_bit_set2(unsigned int offset, unsigned int bit, unsigned int win_id)
{
    unsigned int v;

    if (bit >= 32 || cctrl_read_reg2(offset, &v, win_id))
        return 0;
    return (v >> bit) & 1u;
}

int cctrl_is_a_bit_clr2(unsigned int offset, unsigned int bit, unsigned int win_id)
{
    unsigned int v;

    if (bit >= 32 || cctrl_read_reg2(offset, &v, win_id))
        return 0;
    return !((v >> bit) & 1u);
}

int cctrl_validate2(unsigned int win_id, unsigned int sig_off, cctrl_rec_t **tbl)
{
    const cctrl_main_table_rec_t *w;

    if (win_id >= CCTRL_MAX_WINID) {
        CCTRL_ERR(CCTRL_DBG_SS, "Invalid win_id %d max = %d, pid:%d(%s)", win_id,
                  CCTRL_MAX_WINID - 1, current->pid, current->comm);
        return -EINVAL;
    }
    w = &cctrl_main_global_table[win_id];
    if (sig_off < CCTRL_SIG_IDX(w->start_sig) || sig_off > CCTRL_SIG_IDX(w->end_sig) ||
        sig_off >= w->lkup_size) {
        CCTRL_ERR(CCTRL_DBG_SS,
                  "Invalid sig_offset in card ctrl request %d  %d (%d -> %d) pid:%d(%s)",
                  win_id, sig_off, CCTRL_SIG_IDX(w->start_sig), CCTRL_SIG_IDX(w->end_sig),
                  current->pid, current->comm);
        return -EINVAL;
    }
    if (CCTRL_SIG_IDX(w->lkup_tbl[sig_off].control) == 0) {
        CCTRL_ERR(CCTRL_DBG_SS, "Invalid control (%d) for win %d signal offset %d pid %d(%s)",
                  w->lkup_tbl[sig_off].control, win_id, sig_off, current->pid, current->comm);
        return -EINVAL;
    }
    *tbl = w->lkup_tbl;
    return 0;
}

/* Validates id and hands back its record. */
static int cctrl_lookup(cc_ctrl_t id, const cctrl_rec_t **rec)
{
    cctrl_rec_t *tbl;
    int rc = cctrl_validate2(CCTRL_SIG_WIN(id), CCTRL_SIG_IDX(id), &tbl);

    if (rc)
        return rc;
    *rec = &tbl[CCTRL_SIG_IDX(id)];
    return 0;
}

int sys_card_ctrl_get_reg(cc_ctrl_t id, unsigned int *val)
{
    const cctrl_rec_t *r;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    return cctrl_read_reg2(r->addr, val, CCTRL_SIG_WIN(id));
}

int sys_card_ctrl_set_reg(cc_ctrl_t id, unsigned int val)
{
    const cctrl_rec_t *r;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    return cctrl_write_reg2(r->addr, val, CCTRL_SIG_WIN(id));
}

int sys_card_ctrl_init_reg(cc_ctrl_t id, unsigned int val)
{
    return sys_card_ctrl_set_reg(id, val);
}

int sys_card_ctrl_get_reg_field(cc_ctrl_t id, unsigned int *val)
{
    const cctrl_rec_t *r;
    unsigned int v;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (!field_ok(r))
        return -EINVAL;
    rc = cctrl_read_reg2(r->addr, &v, CCTRL_SIG_WIN(id));
    if (rc)
        return rc;
    *val = (v & field_mask(r)) >> r->off_lo;
    return 0;
}

int sys_card_ctrl_get_reg_field_pol(cc_ctrl_t id, cctrl_rw_params_t *p)
{
    const cctrl_rec_t *r;
    unsigned int v, f, mask;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (!field_ok(r))
        return -EINVAL;
    rc = cctrl_read_reg2(r->addr, &v, CCTRL_SIG_WIN(id));
    if (rc)
        return rc;
    mask = field_mask(r);
    f = (v & mask) >> r->off_lo;
    p->data = (p->polarity == r->actve_hi) ? f : (~f & (mask >> r->off_lo));
    return 0;
}

int sys_card_ctrl_set_reg_field(cc_ctrl_t id, unsigned int val)
{
    const cctrl_rec_t *r;
    unsigned int v;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (!field_ok(r))
        return -EINVAL;
    v = r->actve_hi ? val : ~val;
    /* a shift by 32 is undefined; off_lo is below 32 here */
    return cctrl_rmw_reg2(r->addr, field_mask(r), v << r->off_lo, CCTRL_SIG_WIN(id));
}

/* Asserts (on) or de-asserts a single-bit signal. A refused write is an
 * error for the caller, not a silent success. */
static int cctrl_set_clear(cc_ctrl_t id, int on)
{
    unsigned int win = CCTRL_SIG_WIN(id), sig = CCTRL_SIG_IDX(id);
    const cctrl_rec_t *r;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (!(r->attr & CC_W)) {
        CCTRL_ERR(CCTRL_DBG_SS,
                  "Write to read-only signal. Win ID %d sig offset %d pid %d(%s) addr %x, lo %x, hi %x",
                  win, sig, current->pid, current->comm, r->addr, r->off_lo, r->off_hi);
        return -EINVAL;
    }
    if (r->off_lo != r->off_hi) {
        CCTRL_ERR(CCTRL_DBG_SS,
                  "There are multiple signals. Win ID %d sig offset %d pid %d(%s) addr %x, lo %d, hi %d",
                  win, sig, current->pid, current->comm, r->addr, r->off_lo, r->off_hi);
        return -EINVAL;
    }
    if (!!on == !!r->actve_hi)
        return cctrl_set_a_bit2(r->addr, r->off_hi, win);
    return cctrl_clr_a_bit2(r->addr, r->off_hi, win);
}

int sys_card_ctrl_set(cc_ctrl_t id)
{
    return cctrl_set_clear(id, 1);
}

int sys_card_ctrl_clear(cc_ctrl_t id)
{
    return cctrl_set_clear(id, 0);
}

/* 1 asserted, 0 not asserted or unreadable: callers treat any non-zero as
 * asserted, so a read failure must not come back negative. */
int sys_card_ctrl_is_set(cc_ctrl_t id)
{
    unsigned int win = CCTRL_SIG_WIN(id), sig = CCTRL_SIG_IDX(id);
    cctrl_rec_t *tbl;
    const cctrl_rec_t *r;
    int rc = cctrl_validate2(win, sig, &tbl);

    if (rc) {
        CCTRL_ERR(CCTRL_DBG_SS, "cctrl_validate2 failed. win_id=%d, sig_offset=%d, rc=%d",
                  win, sig, rc);
        return rc;
    }
    r = &tbl[sig];
    if (r->off_lo != r->off_hi) {
        CCTRL_ERR(CCTRL_DBG_SS, "There are multiple signals. Win ID %d sig off %d pid %d(%s)",
                  win, sig, current->pid, current->comm);
        return -EINVAL;
    }
    if (r->actve_hi)
        return cctrl_is_a_bit_set2(r->addr, r->off_hi, win);
    return cctrl_is_a_bit_clr2(r->addr, r->off_hi, win);
}

/* The register bit of instance n, or -1 when the record has none. */
static int instance_bit(const cctrl_rec_t *r, unsigned int n)
{
    if (r->reg_sz == 0 || r->off_lo + n > r->off_hi)
        return -1;
    return (int)((r->off_lo + n) % r->reg_sz);
}

static int cctrl_multi(cc_ctrl_t id, unsigned char inst, int on)
{
    unsigned int win = CCTRL_SIG_WIN(id), sig = CCTRL_SIG_IDX(id);
    const cctrl_rec_t *r;
    int bit, rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (!(r->attr & CC_W)) {
        CCTRL_ERR(CCTRL_DBG_SS, "Write to read-only reg. Win ID %d sig offset %d pid %d(%s)",
                  win, sig, current->pid, current->comm);
        return -EINVAL;
    }
    bit = instance_bit(r, inst);
    if (bit < 0) {
        CCTRL_ERR(CCTRL_DBG_SS, "Instance %d out of range.Win ID %d sig off %d pid %d(%s)",
                  inst, win, sig, current->pid, current->comm);
        return -EINVAL;
    }
    if (!!on == !!r->actve_hi)
        return cctrl_set_a_bit2(r->addr, (unsigned int)bit, win);
    return cctrl_clr_a_bit2(r->addr, (unsigned int)bit, win);
}

int sys_card_ctrl_set_multi(cc_ctrl_t id, unsigned char inst)
{
    return cctrl_multi(id, inst, 1);
}

int sys_card_ctrl_clear_multi(cc_ctrl_t id, unsigned char inst)
{
    return cctrl_multi(id, inst, 0);
}

int sys_card_ctrl_is_set_multi(cc_ctrl_t id, unsigned char inst)
{
    unsigned int win = CCTRL_SIG_WIN(id), sig = CCTRL_SIG_IDX(id);
    const cctrl_rec_t *r;
    int bit, rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (!(r->attr & CC_R))
        return -EINVAL;
    bit = instance_bit(r, inst);
    if (bit < 0) {
        CCTRL_ERR(CCTRL_DBG_SS, "Instance out of range. Win ID %d sig offset %d pid %d(%s)",
                  win, sig, current->pid, current->comm);
        return -EINVAL;
    }
    if (r->actve_hi)
        return cctrl_is_a_bit_set2(r->addr, (unsigned int)bit, win);
    return cctrl_is_a_bit_clr2(r->addr, (unsigned int)bit, win);
}

static int cctrl_all(cc_ctrl_t id, int on)
{
    const cctrl_rec_t *r;
    unsigned int n;
    int rc = cctrl_lookup(id, &r);

    if (rc)
        return rc;
    if (r->off_hi < r->off_lo)
        return 0;
    for (n = 0; n <= (unsigned int)(r->off_hi - r->off_lo); n++) {
        rc = cctrl_multi(id, (unsigned char)n, on);
        if (rc)
            return rc;
    }
    return 0;
}

int sys_card_ctrl_set_all(cc_ctrl_t id)
{
    return cctrl_all(id, 1);
}

int sys_card_ctrl_clear_all(cc_ctrl_t id)
{
    return cctrl_all(id, 0);
}

unsigned char sys_get_card_slotnum(void)
{
    unsigned int v;
    int rc;

    if (cctrl_slot_reg == CCTRL_SLOT_UNREAD) {
        rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_CS_SLOT_ID, &v);
        if (rc) {
            /* no error channel: the caller gets (0xffffffff & 0x1f) - 1 */
            CCTRL_ERR(CCTRL_DBG_SS, "Reading slot register failed rc %d", rc);
            return (unsigned char)((CCTRL_SLOT_UNREAD & 0x1f) - 1);
        }
        cctrl_slot_reg = v;
        CCTRL_DBG(CCTRL_DBG_SS, "SLOT = %d", v & 0x1f);
    }
    return (unsigned char)((cctrl_slot_reg & 0x1f) - 1);
}

int sys_set_lc_status(lc_init_status_t status)
{
    sys_card_ctrl_set_reg(CCTRL_SS_PM_ERR_CODE_REG, (unsigned int)status);
    return 0;
}

unsigned int cctrl_get_first_win_id(void)
{
    return CCTRL_SS_IO_CS_REG_WINID;
}

unsigned int cctrl_get_table_size(unsigned int win_id, unsigned int type)
{
    if (win_id >= CCTRL_MAX_WINID) {
        CCTRL_ERR(CCTRL_DBG_CMN, "UNKNOWN win_id %d table type %d", win_id, type);
        return 0;
    }
    if (type > 1) {
        CCTRL_ERR(CCTRL_DBG_CMN, "UNKNOWN table type %d win_id %d", type, win_id);
        return 0;
    }
    return type ? cctrl_main_global_table[win_id].lkup_size
                : cctrl_main_global_table[win_id].gtbl_size;
}

/* Places every record at the slot of its own index; the first bad record
 * stops the window and leaves the ones before it in place. */
int cctrl_build_lkup_tbl(cctrl_main_table_rec_t *w)
{
    unsigned int i, idx;

    memset(w->lkup_tbl, 0, w->lkup_size * sizeof(cctrl_rec_t));
    CCTRL_DBG(CCTRL_DBG_CMN,
              "win %02d ltbl_ent %d gtbl_ent %d startsig %d endsig %d reglow %d reghi %d",
              w->win_id, w->lkup_size, w->gtbl_size, w->start_sig, w->end_sig, w->reg_off_low,
              w->reg_off_hi);
    if (w->lkup_size < w->gtbl_size) {
        CCTRL_ERR(CCTRL_DBG_CMN, "num_ltbl_entries(%d) < num_gtbl_entries(%d)", w->lkup_size,
                  w->gtbl_size);
        return -EFAULT;
    }
    for (i = 0; i < w->gtbl_size; i++) {
        const cctrl_rec_t *r = &w->gtable[i];

        idx = CCTRL_SIG_IDX(r->control);
        if (r->control < w->start_sig || r->control > w->end_sig || idx >= w->lkup_size) {
            CCTRL_ERR(CCTRL_DBG_CMN, "win %d Invalid control (0x%x) at %d (0x%x - 0x%x)",
                      w->win_id, r->control, i, w->start_sig, w->end_sig);
            return -EFAULT;
        }
        if (r->addr < w->reg_off_low || r->addr > w->reg_off_hi) {
            CCTRL_ERR(CCTRL_DBG_CMN,
                      "win %d  Invalid addr at %d addr = %08x, offset-low %08x offset-high %08x",
                      w->win_id, i, r->addr, w->reg_off_low, w->reg_off_hi);
            return -EFAULT;
        }
        w->lkup_tbl[idx] = *r;
    }
    return 0;
}

int cctrl_update_table2(void)
{
    unsigned int w;
    int rc, first_rc = 0;

    g_num_windows = 0;
    for (w = cctrl_get_first_win_id(); w < CCTRL_MAX_WINID; w++) {
        cctrl_main_table_rec_t *t = &cctrl_main_global_table[w];

        g_num_windows++;
        if (t->dup_lkup_tbl) {
            CCTRL_DBG(CCTRL_DBG_CMN, "Skip win %d update", w);
            continue;
        }
        rc = cctrl_build_lkup_tbl(t);
        if (rc && !first_rc)
            first_rc = rc;
    }
    CCTRL_DBG(CCTRL_DBG_CMN, "Total windows = %d", g_num_windows);
    return first_rc;
}

int cctrl_access_init(void)
{
    unsigned int w;

    spin_lock_init(&reg_lock);
    for (w = cctrl_get_first_win_id(); w < CCTRL_MAX_WINID; w++) {
        cctrl_main_table_rec_t *t = &cctrl_main_global_table[w];

        t->win_base_addr = ioremap_nocache(t->hw_base_addr, t->hw_region_size);
        if (!t->win_base_addr) {
            CCTRL_ERR(CCTRL_DBG_INIT, "Unable to map IO region, win_id %d", w);
            continue;
        }
        CCTRL_INFO(CCTRL_DBG_INIT, "Window %d HW base %08llx REMAP %08x SIZE 0x%x", w,
                   t->hw_base_addr, (unsigned int)(unsigned long)t->win_base_addr,
                   t->hw_region_size);
    }
    return 0;
}

void cctrl_access_cleanup(void)
{
    unsigned int w;

    for (w = cctrl_get_first_win_id(); w < CCTRL_MAX_WINID; w++) {
        cctrl_main_table_rec_t *t = &cctrl_main_global_table[w];

        if (t->win_base_addr) {
            iounmap(t->win_base_addr);
            t->win_base_addr = NULL;
        }
    }
    CCTRL_INFO(CCTRL_DBG_CMN, "cleanup complete...");
}

int cctrl_check_revs(void)
{
    unsigned int w, v;
    int rc, failed = 0;

    for (w = 0; w < g_num_windows && w < CCTRL_MAX_WINID; w++) {
        const cctrl_main_table_rec_t *t = &cctrl_main_global_table[w];

        if (!t->check_rev) {
            CCTRL_INFO(CCTRL_DBG_CMN, "No version check for win %d", w);
            continue;
        }
        rc = sys_card_ctrl_get_reg(t->rev_reg_sig, &v);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_CMN, "sys_card_ctrl_get_reg() FAILED rc %d sig %d(0x%x) win_id %d",
                      rc, t->rev_reg_sig, t->rev_reg_sig, w);
            failed++;
        } else if ((v & t->rev_reg_mask) != t->exp_rev) {
            CCTRL_ERR(CCTRL_DBG_CMN, "Win %d EXP 0x%X GOT 0x%X signal 0x%X", w, t->exp_rev,
                      v & t->rev_reg_mask, t->rev_reg_sig);
            failed++;
        } else {
            CCTRL_INFO(CCTRL_DBG_CMN, "Win %d version check OK (0x%08x)", w, v & t->rev_reg_mask);
        }
    }
    return failed;
}

/* Fresh module data for a load in a process that loaded us before. */
void cctrl_access_reset(void)
{
    cctrl_slot_reg = CCTRL_SLOT_UNREAD;
    cctrl_tables_reset(0);
}

EXPORT_SYMBOL(sys_card_ctrl_get_reg);
EXPORT_SYMBOL(sys_card_ctrl_set_reg);
EXPORT_SYMBOL(sys_card_ctrl_init_reg);
EXPORT_SYMBOL(sys_card_ctrl_get_reg_field);
EXPORT_SYMBOL(sys_card_ctrl_set_reg_field);
EXPORT_SYMBOL(sys_card_ctrl_get_reg_field_pol);
EXPORT_SYMBOL(sys_card_ctrl_set);
EXPORT_SYMBOL(sys_card_ctrl_clear);
EXPORT_SYMBOL(sys_card_ctrl_is_set);
EXPORT_SYMBOL(sys_card_ctrl_set_multi);
EXPORT_SYMBOL(sys_card_ctrl_clear_multi);
EXPORT_SYMBOL(sys_card_ctrl_is_set_multi);
EXPORT_SYMBOL(sys_card_ctrl_set_all);
EXPORT_SYMBOL(sys_card_ctrl_clear_all);
EXPORT_SYMBOL(sys_get_card_slotnum);
EXPORT_SYMBOL(sys_set_lc_status);
