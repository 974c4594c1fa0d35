/* /proc diagnostics under the hardware directory: table dumps, the egress
 * registers, per-port counters and the root-only `registers` commands.
 * Each dump goes into a 4096-byte buffer (at most 4095 characters). */
#include <linux/kernel.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/spinlock.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <plat/platform.h>
#include "sw_priv.h"

#define DUMP_SIZE 4096
#define MAC_TBL_BASE 0x06100000u
#define MAC_TBL_ENTRIES 8192
#define MAC_TBL_PRINT_MAX 1000
#define MAC_TBL_YIELD 10
#define VID_TRANS_WORDS 2048
#define REG_CMD_BUF 64
#define BUF_PROFILE0_REG 0x03000020
#define BUF_PROFILE1_REG 0x03000024

/* The table locks are only taken for reading: they order nothing against
 * each other and keep no dump from another. */
static rwlock_t mac_tbl_lock, mirror_tbl_lock, trunk_tbl_lock, vlan_tbl_lock, vlan_translation_tbl_lock;
static rwlock_t port_tbl_lock[GT_MAX_PORTS];
static bool vlan_legend = true, mac_legend = true;

static struct proc_dir_entry *eobc_dir, *ports_dir;
static char port_file_name[SW_NUM_PORTS][8];
static bool port_file_made[SW_NUM_PORTS];

static const struct {
    u32 offset;
    char name[50];
} egress_regs[17] = {
    {0x01800004, "Tx Queue Control                         "},
    {0x01850000, "Tx Queue Multicast FIFO                  "},
    {0x01800C80, "Profile 0 Port Desc & Buffer Limit       "},
    {0x01800C00, "Profile 0 TC0 Port Desc & Buffer Limit   "},
    {0x01800C10, "Profile 0 TC1 Port Desc & Buffer Limit   "},
    {0x01800C20, "Profile 0 TC2 Port Desc & Buffer Limit   "},
    {0x01800C30, "Profile 0 TC3 Port Desc & Buffer Limit   "},
    {0x01810C80, "Profile 1 Port Desc & Buffer Limit       "},
    {0x01810C00, "Profile 1 TC0 Port Desc & Buffer Limit   "},
    {0x01810C10, "Profile 1 TC1 Port Desc & Buffer Limit   "},
    {0x01810C20, "Profile 1 TC2 Port Desc & Buffer Limit   "},
    {0x01810C30, "Profile 1 TC3 Port Desc & Buffer Limit   "},
    {0x03000000, "Buffer Management Global Limits          "},
    {0x03000020, "Buffers Allocation Limits Profile 0      "},
    {0x03000024, "Buffers Allocation Limits Profile 1      "},
    {0x03000030, "Buffers Limit Profile Association        "},
    {0x03000058, "Buffers Allocated                        "},
};

struct dump {
    char *buf;
    size_t len;
};

/* Appends while there is room; the text stops at DUMP_SIZE - 1. */
static __printf(2, 3) void dp(struct dump *d, const char *fmt, ...)
{
    va_list ap;
    int n;

    if (d->len >= DUMP_SIZE - 1)
        return;
    va_start(ap, fmt);
    n = vsnprintf(d->buf + d->len, DUMP_SIZE - d->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    d->len += min((size_t)n, DUMP_SIZE - 1 - d->len);
}

static bool dump_full(const struct dump *d)
{
    return d->len >= DUMP_SIZE - 1;
}

syserr_t hwPpReadRam(u8 devNum, u32 addr, u32 length, u32 *value)
{
    syserr_t res = 0;
    u32 i;

    for (i = 0; i < length; i++)
        res |= hwPpReadRegister(devNum, addr + 4 * i, &value[i]);
    return res;
}

/* Runs one dump into a fresh buffer and hands its text to the reader. */
static int run_dump(struct seq_file *m, void (*fn)(struct dump *, u8 dev, void *arg), void *arg, bool check_dev)
{
    u8 dev = (u8)(uintptr_t)m->private;
    struct dump d;

    d.buf = kmalloc(DUMP_SIZE, GFP_KERNEL);
    if (!d.buf)
        return -ENOMEM;
    d.len = 0;
    d.buf[0] = 0;
    if (!check_dev || gtSysPpIsValid(dev))
        fn(&d, dev, arg);
    if (d.len)
        seq_write(m, d.buf, d.len);
    kfree(d.buf);
    return 0;
}

/* ---- registers ---- */

static void registers_dump(struct dump *d, u8 dev, void *arg)
{
    int i;

    read_lock(&mirror_tbl_lock);
    dp(d, "Egress registers:\n");
    dp(d, "-----------------\n");
    for (i = 0; i < (int)ARRAY_SIZE(egress_regs); i++) {
        u32 v = 0;

        if (hwPpReadRegister(dev, egress_regs[i].offset, &v))
            dp(d, "0x%07x %s register read failed!\n", egress_regs[i].offset, egress_regs[i].name);
        else
            dp(d, "0x%07x %s 0x%08x\n", egress_regs[i].offset, egress_regs[i].name, v);
    }
    dp(d, "\n");
    read_unlock(&mirror_tbl_lock);
}

static int registers_proc_read(struct seq_file *m, void *v)
{
    return run_dump(m, registers_dump, NULL, true);
}

/* ---- VID translation ---- */

static void vlan_trans_dump(struct dump *d, u8 dev, void *arg)
{
    u32 w, v;
    int half;

    read_lock(&vlan_translation_tbl_lock);
    dp(d, "\n=== HW VLAN TRANSLATION TABLE READ (dev %d) ===\n", dev);
    for (w = 0; w < VID_TRANS_WORDS && !dump_full(d); w++) {
        if (hwPpReadRegister(dev, SW_VID_TRANS_ADDR(2 * w), &v)) {
            dp(d, "\nERROR in index : %d\n", w);
            break;
        }
        if (w == 0)
            dp(d, "\nVid ) Vlan tbl entry (in the vlan table)\n");
        for (half = 0; half < 2; half++) {
            u32 f = (v >> (9 * half)) & 0x1ff;

            if (f & 0x100)
                dp(d, "\n%4.4d) %8.8x \n", 2 * w + half, f & 0xff);
        }
    }
    read_unlock(&vlan_translation_tbl_lock);
}

static int vlanTranslation_proc_read(struct seq_file *m, void *v)
{
    return run_dump(m, vlan_trans_dump, NULL, true);
}

/* ---- VLAN table ---- */

static void vlan_dump(struct dump *d, u8 dev, void *arg)
{
    u32 *trans = arg, e, w[3], count = 0, vid;
    u8 p;

    read_lock(&vlan_tbl_lock);
    dp(d, "\n== HW VLAN TABLE READ (dev %d)===\n", dev);
    for (e = 0; e < SW_VLAN_ENTRIES && !dump_full(d); e++) {
        u32 members = 0, tagged = 0;

        if (hwPpReadRam(dev, SW_VLAN_ENTRY_ADDR(e), 3, w)) {
            dp(d, "\nERROR in index : %d\n", e);
            continue;
        }
        if (!(w[0] & 1))
            continue;
        if (count == 0)
            dp(d, "\nVid ) Trnsltn Va Le Cp Ig Rs Sp  portMember  TagMember\n");
        count++;
        for (p = 0; p < SW_NUM_PORTS; p++) {
            u32 word, bit, f;

            sw_vlan_port_field(p, &word, &bit);
            f = (w[word] >> bit) & 3;
            members |= (f & 1) << p;
            tagged |= ((f >> 1) & 1) << p;
        }
        /* a VID is listed under the entry only while its translation is valid */
        for (vid = 0; vid < 2 * VID_TRANS_WORDS; vid++) {
            u32 f = (trans[vid / 2] >> (9 * (vid & 1))) & 0x1ff;

            if (!(f & 0x100) || (f & 0xff) != e)
                continue;
            dp(d, "\n%4.4d)  %4.4d   %1.1d  %1.1d  %1.1d  %1.1d  %1.1d  %1.1d   %8.8x    %8.8x\n", vid, e,
               w[0] & 1, (w[0] >> 1) & 1, (w[0] >> 4) & 1, (w[0] >> 12) & 1, (w[0] >> 13) & 1,
               (w[0] >> 15) & 0x3f, members, tagged);
        }
    }
    read_unlock(&vlan_tbl_lock);
    if (!count)
        dp(d, "\nVLAN table Empty. \n");
    dp(d, "\nEnd of table - Number of entries : %d\n", count);
    if (vlan_legend) {
        vlan_legend = false;
        dp(d, "\nvid          : The vid number\n");
        dp(d, "\nTrnsltn      : The index in the vlan table (not vid)\n");
        dp(d, "\nVa           : valid (print only valid entry)\n");
        dp(d, "\nLe           : learn_en\n");
        dp(d, "\nCp           : cpu_member\n");
        dp(d, "\nIg           : IgmpSnooping\n");
        dp(d, "\nRs           : RxSniffing\n");
        dp(d, "\nSp           : spanStatePtr\n");
        dp(d, "\nportMember   : all the ports that are member of that vlan\n");
        dp(d, "\nTagMember    : all the ports that are taged in that vlan\n");
    }
}

static int vlanDump_proc_read(struct seq_file *m, void *v)
{
    u8 dev = (u8)(uintptr_t)m->private;
    u32 *trans;
    u32 w;
    int rc;

    if (!gtSysPpIsValid(dev))
        return run_dump(m, vlan_dump, NULL, true);
    trans = kmalloc(VID_TRANS_WORDS * sizeof(u32), GFP_KERNEL);
    if (!trans)
        return -ENOMEM;
    /* the translation table once, rather than once per valid entry */
    for (w = 0; w < VID_TRANS_WORDS; w++)
        if (hwPpReadRegister(dev, SW_VID_TRANS_ADDR(2 * w), &trans[w]))
            trans[w] = 0;
    rc = run_dump(m, vlan_dump, trans, true);
    kfree(trans);
    return rc;
}

/* ---- MAC table ----
 *
 * Up to 1000 entries do not fit one 4096-byte dump, so this file is a
 * sequence of records (the title, one per entry, the summary) that the
 * reader gets across as many reads as it takes, never an entry cut in
 * two. The table is scanned once, at open, into a snapshot. */

struct mac_row {
    u32 idx;
    u32 w[3];
};

struct mac_snap {
    u8 dev;
    bool dev_valid, legend, failed;
    u32 shown, valid, skip, aged, rows, failed_idx;
    struct mac_row row[MAC_TBL_PRINT_MAX];
};

static void mac_scan(struct mac_snap *s)
{
    u32 i, w[4];

    read_lock(&mac_tbl_lock);
    for (i = 0; i < MAC_TBL_ENTRIES; i++) {
        /* the read lock is dropped around the yield: no sleeping under it */
        if (i && i % MAC_TBL_YIELD == 0) {
            read_unlock(&mac_tbl_lock);
            cond_resched();
            read_lock(&mac_tbl_lock);
        }
        /* a chip that cannot be read would cost every entry its
         * transport time-outs: the scan ends and says where */
        if (hwPpReadRam(s->dev, MAC_TBL_BASE + 16 * i, 4, w)) {
            s->failed = true;
            s->failed_idx = i;
            break;
        }
        if (!(w[0] & 1))
            continue;
        s->valid++;
        if (!((w[0] >> 2) & 1))
            s->aged++;
        if ((w[0] >> 1) & 1) {
            s->skip++;
            continue;
        }
        s->shown++;
        if (s->rows < MAC_TBL_PRINT_MAX) {
            s->row[s->rows].idx = i;
            memcpy(s->row[s->rows].w, w, sizeof(s->row[0].w));
            s->rows++;
        }
    }
    read_unlock(&mac_tbl_lock);
}

static void mac_show_row(struct seq_file *m, const struct mac_row *r)
{
    const u32 *w = r->w;

    /* MAC bytes 0-1 in word 0 bits 16-31, bytes 2-5 in word 1 */
    seq_printf(m, "\n%8.8d) %1.1d  %1.1d  %1.1d  %1.1d  %4.4u  %4.4x%8.8x  %2.2u  %3.3u  %1.1d  %1.1d  %1.1d  %1.1d  %1.1d  %1.1d  %1.1d  %1.1d",
               r->idx, w[0] & 1, (w[0] >> 1) & 1, (w[0] >> 2) & 1, (w[0] >> 3) & 1, (w[0] >> 4) & 0xfff, w[0] >> 16,
               w[1], w[2] & 0x1f, (w[2] >> 5) & 0x1ff, (w[2] >> 14) & 3, (w[2] >> 16) & 3, (w[2] >> 18) & 1,
               (w[2] >> 19) & 1, (w[2] >> 20) & 1, (w[2] >> 21) & 3, (w[2] >> 23) & 3, (w[2] >> 25) & 1);
}

static void mac_show_summary(struct seq_file *m, const struct mac_snap *s)
{
    static const char *const legend[] = {
        "\nVa   :  valid", "\nSk   :  skip", "\nAg   :  aging", "\nTr   :  trunk",
        "\nVid  :  vid", "\nMAC  :  macAddress", "\nPt   :  port / Trunk", "\nVidx :  vidx",
        "\nSp   :  SaPriority", "\nDp   :  DaPriority", "\nSt   :  static", "\nMc   :  multiple",
        "\nL3   :  forceL3Cos", "\nDC   :  DaCmd", "\nSC   :  SaCmd", "\nRS   :  RxSniff",
    };
    int k;

    if (s->failed)
        seq_printf(m, "\nERROR in index : %d\n", s->failed_idx);
    if (!s->shown)
        seq_puts(m, "\nMAC table Empty. \n");
    seq_printf(m, "\nEnd of table - Number of entries : %d   ,%d valid ,%d skip ,%d Aged",
               min(s->shown, (u32)MAC_TBL_PRINT_MAX), s->valid, s->skip, s->aged);
    if (s->shown > MAC_TBL_PRINT_MAX)
        seq_puts(m, "\n=== Display only the first 1000 entries ===");
    if (s->legend)
        for (k = 0; k < (int)ARRAY_SIZE(legend); k++)
            seq_puts(m, legend[k]);
}

/* Records: 0 the title, 1 to rows the entries, rows + 1 the summary. The
 * position is the record number, so a reader that stops and goes on (or
 * a record shown again into a larger buffer) gets the same text. */
static void *mac_seq_start(struct seq_file *m, loff_t *pos)
{
    const struct mac_snap *s = m->private;

    if (!s->dev_valid || *pos < 0 || *pos > (loff_t)s->rows + 1)
        return NULL;
    return (void *)(uintptr_t)(*pos + 1);
}

static void *mac_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return mac_seq_start(m, pos);
}

static void mac_seq_stop(struct seq_file *m, void *v)
{
}

static int mac_seq_show(struct seq_file *m, void *v)
{
    const struct mac_snap *s = m->private;
    u32 rec = (u32)(uintptr_t)v - 1;

    if (rec == 0) {
        seq_printf(m, "\n=== HW MAC TABLE READ dev %d (adr 0x%x) ===", s->dev, MAC_TBL_BASE);
        if (s->rows)
            seq_puts(m, "\n        ) Va Sk Ag Tr Vid       MAC       Pt  Vidx Sp Dp St Mc L3 DC SC RS");
    } else if (rec <= s->rows) {
        mac_show_row(m, &s->row[rec - 1]);
    } else {
        mac_show_summary(m, s);
    }
    return 0;
}

static const struct seq_operations mac_seq_ops = {
    .start = mac_seq_start,
    .next = mac_seq_next,
    .stop = mac_seq_stop,
    .show = mac_seq_show,
};

static int macDump_proc_open(struct inode *inode, struct file *file)
{
    struct mac_snap *s = kzalloc(sizeof(*s), GFP_KERNEL);
    int rc;

    if (!s)
        return -ENOMEM;
    s->dev = (u8)(uintptr_t)PDE_DATA(inode);
    s->dev_valid = gtSysPpIsValid(s->dev);
    if (s->dev_valid) {
        mac_scan(s);
        s->legend = mac_legend;
        mac_legend = false;
    }
    rc = seq_open(file, &mac_seq_ops);
    if (rc) {
        kfree(s);
        return rc;
    }
    ((struct seq_file *)file->private_data)->private = s;
    return 0;
}

static int macDump_proc_release(struct inode *inode, struct file *file)
{
    struct seq_file *m = file->private_data;
    struct mac_snap *s = m ? m->private : NULL;

    seq_release(inode, file);
    kfree(s);
    return 0;
}

/* ---- mirroring ---- */

static void mirror_dump(struct dump *d, u8 dev, void *arg)
{
    u32 v;
    u8 p;

    read_lock(&mirror_tbl_lock);
    dp(d, "\nmirrorDump - Start \n");
    if (!hwPpReadRegister(dev, 0x02040034, &v)) {
        dp(d, "\nMAC Range Mirror Command Register \n");
        dp(d, "\n[0x%8.8x] macRangeFltMirrorCmd : \n", v);
        dp(d, "\nsrc mirror 3,2,1,0 [%d,%d,%d,%d] \n", (v >> 7) & 1, (v >> 5) & 1, (v >> 3) & 1, (v >> 1) & 1);
        dp(d, "\ndst mirror 3,2,1,0 [%d,%d,%d,%d] \n", (v >> 6) & 1, (v >> 4) & 1, (v >> 2) & 1, v & 1);
        dp(d, "\n");
    }
    if (!hwPpReadRegister(dev, 0x06000060, &v)) {
        dp(d, "\nIngress Mirroring Monitor and Mirroring to CPU Configuration Register \n");
        dp(d, "\n[0x%8.8x] rcvSniffMirror : \n", v);
        dp(d, "\nTC2TragetRxSniff [%d] , RxSniffTragetPort[%d] ,RxSniffTragetDevice [%d] , MirroredTC [%d] ,Mirror2CPUEn [%d] \n",
           (v >> 17) & 3, (v >> 11) & 0x1f, (v >> 3) & 0x1f, (v >> 1) & 3, v & 1);
        dp(d, "\n");
    }
    if (!hwPpReadRegister(dev, 0x06000064, &v)) {
        dp(d, "\nStatistic Sniffing and Monitoring Traffic Class Configuration Register \n");
        dp(d, "\n[0x%8.8x] trapSniffed : \n", v);
        dp(d, "\nOrigTC2TragetRxSniffEn [%d] , StatisticSniffRatio(Rx)[%d] \n", (v >> 13) & 1, (v >> 2) & 0x7ff);
        dp(d, "\n");
    }
    dp(d, "\nBridge Port<n> Control Register \n");
    for (p = 0; p < PSSG_PP_Info[0].numOfPorts; p++)
        if (!hwPpReadRegister(dev, sw_port_ctrl_addr(p), &v))
            dp(d, "\n[0x%8.8x] port[%d] - SnifferEnable(Rx)[%d] \n", sw_port_ctrl_addr(p), p, (v >> 24) & 1);
    dp(d, "\n");
    if (!hwPpReadRegister(dev, 0x02018000, &v)) {
        dp(d, "\n[0x%8.8x]Bridge CPU port Control Register \n", 0x02018000);
        dp(d, "\nSnifferEnable(Rx)[%d] \n", (v >> 24) & 1);
    }
    dp(d, "\n");
    dp(d, "\nPort<n> Transmit Configuration Register \n");
    for (p = 0; p < PSSG_PP_Info[0].numOfPorts; p++)
        if (!hwPpReadRegister(dev, 0x01800000u + p * 0x1000, &v))
            dp(d, "\n[0x%8.8x] port[%d] - PortEgressMirrEn (Tx)[%d] \n", 0x01800000u + p * 0x1000, p, (v >> 10) & 1);
    dp(d, "\n");
    if (!hwPpReadRegister(dev, 0x0181F000, &v)) {
        dp(d, "[0x%8.8x]Cpu port - Transmit Configuration Register\n", 0x0181F000);
        dp(d, " PortEgressMirrEn (Tx)[%d] \n", (v >> 10) & 1);
    }
    dp(d, "\n");
    if (!hwPpReadRegister(dev, 0x01800008, &v)) {
        dp(d, "Transmit Monitor Configuration Register / Transmit Sniffer Register \n");
        dp(d, "[0x%8.8x] trSniffMirrorReg : \n", v);
        dp(d, "TxStatSniffRate [%d], TxStatSniffEn [%d] TxSniffOrigTCEn [%d], TxSniffTC [%d] ,TxSniffDestPort [%d], TxSniffDestDev [%d] \n",
           (v >> 19) & 0x7ff, (v >> 18) & 1, (v >> 16) & 1, (v >> 14) & 3, (v >> 7) & 0x1f, v & 0x1f);
        dp(d, "\n");
    }
    read_unlock(&mirror_tbl_lock);
}

static int mirrorDump_proc_read(struct seq_file *m, void *v)
{
    return run_dump(m, mirror_dump, NULL, true);
}

/* ---- trunks ---- */

static void trunk_dump(struct dump *d, u8 dev, void *arg)
{
    u32 v, i, k;
    u8 p;

    read_lock(&trunk_tbl_lock);
    dp(d, "\ncoreSalsaTrunkDump - Start \n");
    if (!hwPpReadRegister(dev, 0x02040000, &v)) {
        dp(d, "\nLayer 2 Ingress Control Register \n");
        dp(d, "\n[0x%8.8x] l2IngressControl : \n", v);
        dp(d, "\nEnL4TrunkHash [%u] , EnIPTrunkHash[%u] \n", (v >> 21) & 1, (v >> 31) & 1);
        dp(d, "\n");
    }
    if (!hwPpReadRegister(dev, 0x06000000, &v)) {
        dp(d, "\nMAC Table Control Register \n");
        dp(d, "\n[0x%8.8x] macControlReg : \n", v);
        dp(d, "\nAgeTrunkEnable [%d] \n", (v >> 8) & 1);
        dp(d, "\n");
    }
    dp(d, "\nTrunk<n> Non-Trunk Members Register \n");
    for (i = 0; i < 32 && !dump_full(d); i++)
        if (!hwPpReadRegister(dev, 0x01800280u + i * 0x1000, &v)) {
            dp(d, "\n[0x%8.8x] trunk [%d]  :", 0x01800280u + i * 0x1000, i);
            dp(d, "\nnonTrunkBmpLow [0x%8.8x] ", v);
        }
    dp(d, "\n");
    dp(d, "\nTrunk Designated Ports hash<n> Register (0<=n<16)\n");
    for (i = 0; i < 16 && !dump_full(d); i++)
        if (!hwPpReadRegister(dev, 0x01800288u + i * 0x1000, &v)) {
            dp(d, "\n[0x%8.8x] Designated entry [%d]  :", 0x01800288u + i * 0x1000, i);
            dp(d, "\nDesPortTrunkBmpLow [0x%8.8x] ", v);
        }
    dp(d, "\n");
    dp(d, "\nBridge Port<n> Control Register \n");
    for (p = 0; p < PSSG_PP_Info[0].numOfPorts && !dump_full(d); p++)
        if (!hwPpReadRegister(dev, sw_port_ctrl_addr(p), &v))
            dp(d, "\n[0x%8.8x] port[%d] - TrunkGroupId [%d] ", sw_port_ctrl_addr(p), p, v & 0x1f);
    dp(d, "\n");
    dp(d, "\nTrunk<n> Members Table Word 0-3 (1<=n<32)");
    dp(d, "\n4 registers each trunk");
    for (k = 1; k < 32 && !dump_full(d); k++) {
        u32 base = 0x06000100u + (k - 1) * 16, j;

        dp(d, "\n[0x%8.8x] Trunk[%d] Members Table entry :", base, k);
        for (j = 0; j < 4; j++)
            if (!hwPpReadRegister(dev, base + 4 * j, &v)) {
                dp(d, "(%d,%d),", v & 0x1f, (v >> 5) & 0x1f);
                dp(d, "(%d,%d),", (v >> 10) & 0x1f, (v >> 15) & 0x1f);
            }
    }
    dp(d, "\n");
    for (i = 0; i < 4; i++)
        if (!hwPpReadRegister(dev, 0x02040170u + 4 * i, &v)) {
            dp(d, "\n[0x%8.8x] Trunk Table Register [%d]  :", 0x02040170u + 4 * i, i);
            dp(d, "\n [%d,%d,%d,%d,%d,%d,%d,%d]", v & 15, (v >> 4) & 15, (v >> 8) & 15, (v >> 12) & 15,
               (v >> 16) & 15, (v >> 20) & 15, (v >> 24) & 15, (v >> 28) & 15);
        }
    if (!hwPpReadRegister(dev, 0x06000020, &v)) {
        dp(d, "\n[0x%8.8x] MAC Table Action2 Register", 0x06000020);
        dp(d, "\nActTrunkPort[0x%x] , ActTrunkPortMask[0x%x], ActIsTrunk[%d] , ActTrunkMask [%d]", v & 0x1f,
           (v >> 5) & 0x1f, (v >> 10) & 1, (v >> 11) & 1);
    }
    read_unlock(&trunk_tbl_lock);
}

static int trunkDump_proc_read(struct seq_file *m, void *v)
{
    return run_dump(m, trunk_dump, NULL, true);
}

/* ---- port counters ---- */

static void portStatsDump(struct dump *d, u8 dev, void *arg)
{
    static const char dash[] = "-----------------------+----------+----------\n";
    u32 port = (u32)(uintptr_t)arg;
    GT_LPORT_MAC_COUNTER_SET s;
    GT_MAC_COUNTER_SET *c = &s.lportMacCounters;

    if (port >= GT_MAX_PORTS) {
        dp(d, "Error getting counters for port %u\n", port);
        return;
    }
    read_lock(&port_tbl_lock[port]);
    if (gcntGetMacCountersOnPort((GT_LPORT)port, &s)) {
        read_unlock(&port_tbl_lock[port]);
        dp(d, "Error getting counters\n");
        return;
    }
    read_unlock(&port_tbl_lock[port]);
    dp(d, "%s", dash);
    dp(d, "Port %2d MAC counters            RX         TX\n", port);
    dp(d, "%s", dash);
    dp(d, "good packets            %10u %10u\r\n", c->goodPktsRcv.l[0], c->goodPktsSent.l[0]);
    dp(d, "good octets             %10u %10u\r\n", c->goodOctetsRcv.l[0], c->goodOctetsSent.l[0]);
    dp(d, "broadcast packets       %10u %10u\r\n", c->brdcPktsRcv.l[0], c->brdcPktsSent.l[0]);
    dp(d, "multicast packets       %10u %10u\r\n", c->mcPktsRcv.l[0], c->mcPktsSent.l[0]);
    dp(d, "flow-ctrl packets       %10u %10u\r\n", c->goodFcRcv.l[0], c->fcSent.l[0]);
    dp(d, "%s", dash);
    dp(d, "64 bytes packets        %10u\r\n", c->pkts64Octets.l[0]);
    dp(d, "65-127 bytes packets    %10u\r\n", c->pkts65to127Octets.l[0]);
    dp(d, "128-255 bytes packets   %10u\r\n", c->pkts128to255Octets.l[0]);
    dp(d, "256-511 bytes packets   %10u\r\n", c->pkts256to511Octets.l[0]);
    dp(d, "512-1023 bytes packets  %10u\r\n", c->pkts512to1023Octets.l[0]);
    dp(d, "1024-max bytes packets  %10u\r\n", c->pkts1024tomaxOoctets.l[0]);
    dp(d, "%s", dash);
    dp(d, "bad packets             %10u\r\n", c->badPktsRcv.l[0]);
    dp(d, "bad packet octets       %10u\r\n", c->badOctetsRcv.l[0]);
    dp(d, "mac TX errors           %10u\r\n", c->macTransmitErr.l[0]);
    dp(d, "unrecognized mac ctrl   %10u\r\n", c->unrecogMacCntrRcv.l[0]);
    dp(d, "drop events             %10u\r\n", c->dropEvents.l[0]);
    dp(d, "undersized packets      %10u\r\n", c->undersizePkts.l[0]);
    dp(d, "fragmented packets      %10u\r\n", c->fragmentsPkts.l[0]);
    dp(d, "oversized packets       %10u\r\n", c->oversizePkts.l[0]);
    dp(d, "jabber packets          %10u\r\n", c->jabberPkts.l[0]);
    dp(d, "mac receive error       %10u\r\n", c->macRcvError.l[0]);
    dp(d, "bad CRC                 %10u\r\n", c->badCrc.l[0]);
    dp(d, "collisions              %10u\r\n", c->collisions.l[0]);
    dp(d, "late collisions         %10u\r\n", c->lateCollisions.l[0]);
    dp(d, "excessive collisions    %10u\r\n", c->excessiveCollisions.l[0]);
    dp(d, "bad flow-ctrl RX        %10u\r\n", c->badFcRcv.l[0]);
    dp(d, "in filtered             %10u\r\n", c->inFiltered.l[0]);
    dp(d, "out filtered            %10u\r\n", c->outFiltered.l[0]);
}

static int portStats_proc_read(struct seq_file *m, void *v)
{
    return run_dump(m, portStatsDump, m->private, false);
}

/* ---- the registers commands ---- */

#define RW_LOG(fmt, ...) printk(KERN_DEBUG "%s: " fmt, "registers_write", ##__VA_ARGS__)

void registers_command(const char *text)
{
    unsigned int p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    char c = 0;
    int n = sscanf(text, "%c %x %x %x %x", &c, &p1, &p2, &p3, &p4);
    u32 v;
    syserr_t rc;
    int p;

    if (n < 1)
        return;
    switch (c) {
    case 'h':
        eobc_supsw_global.health_monitor_on = !eobc_supsw_global.health_monitor_on;
        RW_LOG("health_monitor_on = %d\n", eobc_supsw_global.health_monitor_on);
        break;
    case 'd':
        eobc_supsw_global.debug_monitor_on = !eobc_supsw_global.debug_monitor_on;
        RW_LOG("debug_monitor_on = %d\n", eobc_supsw_global.debug_monitor_on);
        break;
    case 'C':
        for (p = 0; p < SW_NUM_PORTS; p++) {
            gcntResetMacCountersOnPort(p);
            cond_resched();
        }
        RW_LOG("clered all counters\n");
        break;
    case 'c':
        if (n < 2 || p1 > 23)
            break;
        gcntResetMacCountersOnPort((GT_LPORT)p1);
        RW_LOG("clered port %d counters\n", p1);
        break;
    case 'r':
        if (n < 2)
            break;
        v = 0;
        rc = hwPpReadRegister(0, p1, &v);
        if (rc)
            RW_LOG("hwPpReadRegister(0x%x) failed with rc=%d\n", p1, rc);
        else
            RW_LOG("hwPpReadRegister(0x%x) = 0x%x\n", p1, v);
        break;
    case 'w':
        if (n < 3)
            break;
        rc = hwPpWriteRegister(0, p1, p2);
        if (rc)
            RW_LOG("hwPpWriteRegister(0x%x,0x%x) failed with rc=%d\n", p1, p2, rc);
        else
            RW_LOG("hwPpWriteRegister(0x%x,0x%x)\n", p1, p2);
        break;
    case 'f':
        if (n < 5)
            break;
        hwPpWriteRegister(0, p1 ? BUF_PROFILE1_REG : BUF_PROFILE0_REG, (p2 << 20) | (p3 << 10) | p4);
        RW_LOG("port profile %d buf_limit %d xoff %d xon %d\n", p1, p2, p3, p4);
        break;
    case 'e':
        if (n < 3)
            break;
        gprtPortEnable((GT_LPORT)p1, p2 != 0);
        if (p2)
            RW_LOG("gprtPortEnable(%d, TRUE)\n", p1);
        else
            RW_LOG("gprtPortEnable(%d, FALSE)\n", p1);
        break;
    default:
        break;
    }
}

/* A copy fault is reported. A command longer than the local buffer is
 * not acted on: cut short, its last number would be another one. */
static ssize_t registers_proc_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
    char local[REG_CMD_BUF];
    size_t n = min(count, sizeof(local) - 1);

    if (copy_from_user(local, buf, n))
        return -EFAULT;
    local[n] = 0;
    if (count < sizeof(local))
        registers_command(local);
    return count;
}

/* ---- files ---- */

#define SHOW_OPEN(name, show)                                            \
    static int name(struct inode *inode, struct file *file)             \
    {                                                                    \
        return single_open(file, show, PDE_DATA(inode));                 \
    }

SHOW_OPEN(registers_proc_open, registers_proc_read)
SHOW_OPEN(vlanTranslation_proc_open, vlanTranslation_proc_read)
SHOW_OPEN(vlanDump_proc_open, vlanDump_proc_read)
SHOW_OPEN(trunkDump_proc_open, trunkDump_proc_read)
SHOW_OPEN(mirrorDump_proc_open, mirrorDump_proc_read)
SHOW_OPEN(portStats_proc_open, portStats_proc_read)

#define RO_FOPS(name, openfn)                                                            \
    static const struct file_operations name = {                                         \
        .open = openfn, .read = seq_read, .llseek = seq_lseek, .release = single_release, \
    }

static const struct file_operations mac_fops = {
    .open = macDump_proc_open, .read = seq_read, .llseek = seq_lseek, .release = macDump_proc_release,
};
RO_FOPS(mirror_fops, mirrorDump_proc_open);
RO_FOPS(trunk_fops, trunkDump_proc_open);
RO_FOPS(vlan_fops, vlanDump_proc_open);
RO_FOPS(vlan_trans_fops, vlanTranslation_proc_open);
RO_FOPS(port_fops, portStats_proc_open);

static const struct file_operations registers_fops = {
    .open = registers_proc_open,
    .read = seq_read,
    .write = registers_proc_write,
    .llseek = seq_lseek,
    .release = single_release,
};

static const struct {
    const char *name;
    const struct file_operations *fops;
} eobc_supsw_proc_entries[6] = {
    {"mac_tbl", &mac_fops},     {"mirror_tbl", &mirror_fops}, {"trunk_tbl", &trunk_fops},
    {"vlan_tbl", &vlan_fops}, {"vlan_trans_tbl", &vlan_trans_fops}, {"registers", &registers_fops},
};

static int table_files_made;

static void remove_tree(void)
{
    int p, i;

    if (ports_dir) {
        for (p = 0; p < SW_NUM_PORTS; p++)
            if (port_file_made[p])
                remove_proc_entry(port_file_name[p], ports_dir);
        remove_proc_entry("ports", eobc_dir);
    }
    for (i = table_files_made - 1; i >= 0; i--)
        remove_proc_entry(eobc_supsw_proc_entries[i].name, eobc_dir);
    if (eobc_dir)
        remove_proc_entry("eobc_supsw", proc_obru_hw);
    memset(port_file_made, 0, sizeof(port_file_made));
    ports_dir = NULL;
    eobc_dir = NULL;
    table_files_made = 0;
}

static void port_name(int p, char *out)
{
    if (p == 0)
        strlcpy(out, "cpu", 8);
    else if (p == 1)
        strlcpy(out, "cmp", 8);
    else if (p == 15)
        strlcpy(out, "sup2sup", 8);
    else if (port2slot && port2slot[p])
        snprintf(out, 8, "lc%d", port2slot[p]);
    else
        out[0] = 0;
}

int eobc_supsw_setup_proc_entries(u32 is_cleanup)
{
    void *dev = (void *)(uintptr_t)dev_num;
    int i, p;

    if (is_cleanup) {
        remove_tree();
        return 1;
    }
    rwlock_init(&mac_tbl_lock);
    rwlock_init(&mirror_tbl_lock);
    rwlock_init(&trunk_tbl_lock);
    rwlock_init(&vlan_tbl_lock);
    rwlock_init(&vlan_translation_tbl_lock);
    for (i = 0; i < GT_MAX_PORTS; i++)
        rwlock_init(&port_tbl_lock[i]);
    eobc_dir = proc_mkdir_data("eobc_supsw", 0, proc_obru_hw, dev);
    if (!eobc_dir)
        return 1;
    for (i = 0; i < (int)ARRAY_SIZE(eobc_supsw_proc_entries); i++) {
        if (!proc_create_data(eobc_supsw_proc_entries[i].name, 0, eobc_dir, eobc_supsw_proc_entries[i].fops, dev)) {
            remove_tree();
            return 1;
        }
        table_files_made++;
    }
    ports_dir = proc_mkdir("ports", eobc_dir);
    if (!ports_dir) {
        remove_tree();
        return 1;
    }
    for (p = 0; p < PSSG_PP_Info[0].numOfPorts && p < SW_NUM_PORTS; p++) {
        port_name(p, port_file_name[p]);
        if (!port_file_name[p][0])
            continue;
        if (!proc_create_data(port_file_name[p], 0, ports_dir, &port_fops, (void *)(uintptr_t)p)) {
            remove_tree();
            return 1;
        }
        port_file_made[p] = true;
    }
    return 0;
}
