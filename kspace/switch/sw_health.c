/* Health monitor: a timer that watches drops, pause frames from the
 * active remote supervisor, buffer allocation and, in debug mode, the
 * ports' queues and flow-control state. Runs in timer context: every chip
 * access busy-waits under the register layer's bottom-half locks (at
 * least 1 ms each), which is why the debug part is off by default. */
#include <linux/kernel.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/stddef.h>
#include <linux/string.h>
#include "sw_priv.h"

#define HM_FIRST_DELAY 10
#define HM_PERIOD 100
#define BUF_ALLOCATED_REG 0x03000058
#define TXQ_DEPTH_REG(p) (0x01800200u + (u32)(p) * 0x1000)
#define RX_DESC_REG(p) (0x03000100u + (u32)(p) * 4)
#define S2S_PORT 15
#define FC_READ_TRIES 5
#define FC_LEVEL_KEEP 100
#define BMA_THRESHOLD 300
#define COUNT_INT_MAX 0x7FFFFFFF

struct eobc_drop_reg_s {
    u32 offset;
    char name[50];
    u16 read_clear_flag;
    u32 value;
    u32 prev;
};
_Static_assert(sizeof(struct eobc_drop_reg_s) == 64, "drop record");
_Static_assert(offsetof(struct eobc_drop_reg_s, name) == 4, "drop record name");
_Static_assert(offsetof(struct eobc_drop_reg_s, read_clear_flag) == 54, "drop record flag");
_Static_assert(offsetof(struct eobc_drop_reg_s, value) == 56, "drop record value");
_Static_assert(offsetof(struct eobc_drop_reg_s, prev) == 60, "drop record prev");

struct eobc_read_err_s {
    syserr_t rc;
    u32 addr;
};
_Static_assert(sizeof(struct eobc_read_err_s) == 8, "read error event");

struct eobc_bma_level_s {
    u32 val, prev, max;
};
_Static_assert(sizeof(struct eobc_bma_level_s) == 12, "buffer level event");

struct eobc_fc_status_s {
    u32 status;
    int fc_tx_cnt;
    int port;
    int slot;
    int rx_cnt;
    int tx_cnt_0;
    int tx_b_cnt_0;
    u32 tx_q_tc0_dsc[SW_NUM_PORTS];
    u32 rx_dsc;
};
_Static_assert(sizeof(struct eobc_fc_status_s) == 128, "flow-control status event");
_Static_assert(offsetof(struct eobc_fc_status_s, tx_q_tc0_dsc) == 28, "flow-control status queues");
_Static_assert(offsetof(struct eobc_fc_status_s, rx_dsc) == 124, "flow-control status descriptors");

/* Names padded with spaces to 35 characters. */
static struct eobc_drop_reg_s drop_r[7] = {
    {0x01800F00, "Bridge Egress Filtered Packet Count", 1, 0, 0},
    {0x01800F04, "Tx Queue Filtered Packet Count     ", 1, 0, 0},
    {0x020400E4, "Ingress Filtered Packet Count      ", 1, 0, 0},
    {0x020400E8, "Security Filtered Packet Count     ", 1, 0, 0},
    {0x020400EC, "Bridge Filtered Packet Count       ", 1, 0, 0},
    {0x0401005C, "Port  0 (CPU) Drop Count           ", 0, 0, 0},
    {0x058102DC, "Port 23 (S2S) Drop Count           ", 0, 0, 0},
};

struct timer_list health_mon_timer;

static u32 fc_rx_cnt_last, fc_rx_ppi, fc_rx_ppi_max;
static u32 bma_prev, bma_max;
static u32 tx_q_tc0_dsc[SW_NUM_PORTS], rx_dsc[SW_NUM_PORTS], mac_sts[SW_NUM_PORTS], dsc_max[SW_NUM_PORTS];
static u32 rx_cnt_prev[SW_NUM_PORTS], fc_tx_cnt_prev[SW_NUM_PORTS];
static int rx_cnt[SW_NUM_PORTS], fc_tx_cnt[SW_NUM_PORTS];
static u32 tx_cnt_prev_0, tx_b_cnt_prev_0;
static int tx_cnt_0, tx_b_cnt_0;

/* What a free-running counter counted since its last reading. A reading
 * below the last one means the counter was cleared or wrapped: the
 * reading itself is what was counted since, not the distance back. */
static u32 since(u32 now, u32 last)
{
    return now >= last ? now - last : now;
}

/* The event fields are int: a larger count is kept at the largest. */
static int count_int(u32 v)
{
    return v > COUNT_INT_MAX ? COUNT_INT_MAX : (int)v;
}

static void read_err(syserr_t rc, u32 addr)
{
    struct eobc_read_err_s e = {rc, addr};

    eobc_hist(EOBCSW_READ_ERROR, sizeof(e), &e);
}

/* Every entry is examined on every run. A cumulative count below its last
 * reading was reset: the reading itself is what was counted since. */
static void drop_monitor(void)
{
    int i;

    for (i = 0; i < (int)ARRAY_SIZE(drop_r); i++) {
        struct eobc_drop_reg_s *d = &drop_r[i];
        u32 v = 0;
        syserr_t rc = hwPpReadRegister((u8)dev_num, d->offset, &v);

        if (rc) {
            read_err(rc, d->offset);
            continue;
        }
        d->value = v;
        if (v == 0 || ACCESS_ONCE(eobc_supsw_global.link_status) == 0)
            continue;
        if (d->read_clear_flag) {
            eobc_hist(EOBCSW_PKT_DROP, sizeof(*d), d);
            continue;
        }
        d->value = v >= d->prev ? v - d->prev : v;
        d->prev = v;
        if (d->value)
            eobc_hist(EOBCSW_PKT_DROP, sizeof(*d), d);
    }
}

static void s2s_fc_monitor(void)
{
    GT_U64 c;
    syserr_t rc;
    int n;

    for (n = 0; n < FC_READ_TRIES; n++) {
        rc = gcntGetMacCounters(S2S_PORT, GT_GOOD_FC_RCV, &c);
        if (rc) {
            printk(KERN_CRIT "%s: gcntGetMacCounters returned error %d\n", "s2s_fc_monitor", rc);
            return;
        }
        if (c.l[0] != 0xFFFFFFFFu)
            break;
    }
    if (n == FC_READ_TRIES) {
        read_err(0, GT_GOOD_FC_RCV);
        return;
    }
    fc_rx_ppi = since(c.l[0], fc_rx_cnt_last);
    fc_rx_cnt_last = c.l[0];
    if (fc_rx_ppi > fc_rx_ppi_max) {
        eobc_hist(EOBCSW_FC_LEVEL, sizeof(fc_rx_ppi), &fc_rx_ppi);
        if (fc_rx_ppi < FC_LEVEL_KEEP)
            fc_rx_ppi_max = fc_rx_ppi;
    } else if (fc_rx_ppi == 0 && fc_rx_ppi_max) {
        fc_rx_ppi_max--;
    }
}

static void bm_alloc_monitor(void)
{
    struct eobc_bma_level_s e;
    u32 b = 0;
    syserr_t rc = hwPpReadRegister(0, BUF_ALLOCATED_REG, &b);

    if (rc) {
        read_err(rc, BUF_ALLOCATED_REG);
        return;
    }
    if (b > BMA_THRESHOLD && b > bma_prev) {
        e.val = b;
        e.prev = bma_prev;
        e.max = bma_max;
        eobc_hist(EOBCSW_BMA_LEVEL, sizeof(e), &e);
    }
    if (b > bma_max) {
        e.val = b;
        e.prev = bma_prev;
        e.max = b;
        eobc_hist(EOBCSW_BMA_LEVEL, sizeof(e), &e);
        bma_max = b;
        bma_prev = b;
    } else {
        bma_prev = b;
    }
}

static int counter_low(int port, GT_MAC_COUNTERS id, u32 *v)
{
    GT_U64 c;
    syserr_t rc = gcntGetMacCounters(port, id, &c);

    if (rc) {
        read_err(rc, id);
        return -1;
    }
    *v = c.l[0];
    return 0;
}

static void fc_stat_monitor(void)
{
    u32 v;
    int p;

    for (p = 0; p < SW_NUM_PORTS; p++) {
        syserr_t rc;

        if (p == 0) {
            if (!counter_low(0, GT_GOOD_PKTS_SENT, &v)) {
                tx_cnt_0 = count_int(since(v, tx_cnt_prev_0));
                tx_cnt_prev_0 = v;
            }
            if (!counter_low(0, GT_GOOD_OCTETS_SENT, &v)) {
                tx_b_cnt_0 = count_int(since(v, tx_b_cnt_prev_0));
                tx_b_cnt_prev_0 = v;
            }
        }
        rc = hwPpReadRegister(0, TXQ_DEPTH_REG(p), &v);
        if (rc) {
            read_err(rc, TXQ_DEPTH_REG(p));
        } else {
            tx_q_tc0_dsc[p] = v;
            if (v > 10)
                printk(KERN_ERR "%s: %lu: TxQ depth %d port %d\n", "fc_stat_monitor", jiffies, (int)v, p);
        }
        if ((p >= 1 && p <= 5) || p == 14)
            continue;
        if (!counter_low(p, GT_GOOD_PKTS_RCV, &v)) {
            rx_cnt[p] = count_int(since(v, rx_cnt_prev[p]));
            rx_cnt_prev[p] = v;
        }
        rc = hwPpReadRegister(0, RX_DESC_REG(p), &v);
        if (rc) {
            read_err(rc, RX_DESC_REG(p));
        } else {
            rx_dsc[p] = v;
            if (v > dsc_max[p]) {
                printk(KERN_DEBUG "%s: reached max desc value %d for port %d\n", "fc_stat_monitor", (int)v, p);
                dsc_max[p] = v;
            }
        }
        rc = hwPpReadRegister(0, internalGprtGetRegAddress((u8)p, SW_MAC_STATUS), &v);
        if (rc)
            read_err(rc, internalGprtGetRegAddress((u8)p, SW_MAC_STATUS));
        else
            mac_sts[p] = v & 0xC0;
        if (!counter_low(p, GT_FC_SENT, &v) && v != 0 && v != 0xFFFFFFFFu) {
            fc_tx_cnt[p] = count_int(since(v, fc_tx_cnt_prev[p]));
            fc_tx_cnt_prev[p] = v;
        }
    }
    for (p = 0; p < SW_NUM_PORTS; p++) {
        struct eobc_fc_status_s s;

        if (!mac_sts[p] && fc_tx_cnt[p] <= 25)
            continue;
        memset(&s, 0, sizeof(s));
        s.status = mac_sts[p];
        s.fc_tx_cnt = fc_tx_cnt[p];
        s.port = p;
        s.slot = port2slot ? (int)port2slot[p] : 0;
        s.rx_cnt = rx_cnt[p];
        s.tx_cnt_0 = tx_cnt_0;
        s.tx_b_cnt_0 = tx_b_cnt_0;
        memcpy(s.tx_q_tc0_dsc, tx_q_tc0_dsc, sizeof(s.tx_q_tc0_dsc));
        s.rx_dsc = rx_dsc[p];
        eobc_hist(EOBCSW_FC_STS_CHANGE, sizeof(s), &s);
    }
}

void health_mon_handler(unsigned long data)
{
    if (ACCESS_ONCE(eobc_supsw_global.health_monitor_on)) {
        drop_monitor();
        s2s_fc_monitor();
        bm_alloc_monitor();
    }
    if (ACCESS_ONCE(eobc_supsw_global.debug_monitor_on))
        fc_stat_monitor();
    mod_timer(&health_mon_timer, jiffies + HM_PERIOD);
}

void health_mon_init(void)
{
    eobc_supsw_global.health_monitor_on = 1;
    eobc_supsw_global.debug_monitor_on = 0;
    setup_timer(&health_mon_timer, health_mon_handler, 0);
    mod_timer(&health_mon_timer, jiffies + HM_FIRST_DELAY);
}
