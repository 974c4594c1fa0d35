/* The transfer engine: admission per channel, the ATW interfaces
 * (power-management PMBus on channel 2, spine control on 4 and 5) and the
 * SMBus controller on channel 6. Every register access is a boardctl
 * signal-id call. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/semaphore.h>
#include "fatw_priv.h"

/* Describes one path of an ATW interface: the signal ids of its registers and the status bits that
   belong to that path. The polling functions work from this alone and know no register by name. */
typedef struct atw_bus_ctrl {
    const char *atw_id;
    cc_ctrl_t atw_cfg_reg, atw_status_reg, atw_cmd_reg, atw_to_err_reg, atw_pec_err_reg,
        atw_nack_err_reg;
    /* A set bus_ready_val bit means that the bus is busy, whatever the name suggests; both polling
       functions refuse to start while it is set and look at the error bits only once it is clear. */
    unsigned int bus_ready_val, data_ready_val, to_error_status, pec_error_status,
        nack_error_status;
} atw_bus_ctrl_t;

/* All ids and masks are 0. No status test can match a mask of 0, so a transfer on such a channel
   ends through the result of its register calls. */
#define ATW_DUMMY(n) {"dummy interface#" #n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
/* The two paths share every register but the command register and differ in their status bits. sh
   is 0 for path A and 1 for path B: busy moves from 0x100 to 0x200, data ready from 0x1 to 0x2,
   and the three error bits move up as a group of three, from 0x4, 0x8, 0x10 to 0x20, 0x40, 0x80. */
#define ATW_PMB(cmd, sh)                                                                       \
    {"Power-Management ATW interface:", CCTRL_SS_PM_PMB_CFG_REG, CCTRL_SS_PM_PMB_STA_REG, cmd,  \
     CCTRL_SS_PM_PMB_TOUT_CTR_REG, CCTRL_SS_PM_PMB_PEC_ERR_CTR_REG,                             \
     CCTRL_SS_PM_PMB_NCK_ERR_CNT_REG, 0x100u << (sh), 0x1u << (sh), 0x4u << (3 * (sh)),        \
     0x8u << (3 * (sh)), 0x10u << (3 * (sh))}
/* Same status layout as the power-management interface, on the spine-control registers. */
#define ATW_SPCT(cmd, sh)                                                                      \
    {"SPINE-control ATW interface:", CCTRL_SS_IO_SPCT_CFG_REG, CCTRL_SS_IO_SPCT_STA_REG, cmd,   \
     CCTRL_SS_IO_SPCT_TOUT_ERR_CTR_REG, CCTRL_SS_IO_SPCT_PEC_ERR_CTR_REG,                       \
     CCTRL_SS_IO_SPCT_NACK_ERR_CTR_REG, 0x100u << (sh), 0x1u << (sh), 0x4u << (3 * (sh)),      \
     0x8u << (3 * (sh)), 0x10u << (3 * (sh))}

/* Indexed by channel, then by path. Rows 4 and 5 are identical, which is why these channels must
   not run at the same time. The SMBus row holds only a name, since fatw_lcl_xfer() sends that
   channel to functions with a register map of their own. */
static const atw_bus_ctrl_t atw_bus_ctrl_tbl[FATW_CHANNEL_MAX + 1][2] = {
    {ATW_DUMMY(0), ATW_DUMMY(0)},
    {ATW_DUMMY(1), ATW_DUMMY(1)},
    {ATW_PMB(CCTRL_SS_PM_PMB_CMD_REG, 0), ATW_PMB(CCTRL_SS_PM_PMB_SIL_CMD_REG, 1)},
    {ATW_DUMMY(3), ATW_DUMMY(3)},
    {ATW_SPCT(CCTRL_SS_IO_SPCT_CMD_REG, 0), ATW_SPCT(CCTRL_SS_IO_SPCT_SIL_CMD_REG, 1)},
    {ATW_SPCT(CCTRL_SS_IO_SPCT_CMD_REG, 0), ATW_SPCT(CCTRL_SS_IO_SPCT_SIL_CMD_REG, 1)},
    {{"System Management Bus ATW interface:", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {"System Management Bus ATW interface:", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

/* The five registers of segment s over path p follow each other in the
 * signal list, segment by segment, path A before B. */
#define SMB_ROW(s, p)                                                                          \
    {s, CCTRL_SS_PM_SMB1A_CMD_REG0 + 5 * (2 * (s) + (p)),                                       \
     CCTRL_SS_PM_SMB1A_CMD_REG1 + 5 * (2 * (s) + (p)),                                          \
     CCTRL_SS_PM_SMB1A_RD_DATA_REG + 5 * (2 * (s) + (p)),                                       \
     CCTRL_SS_PM_SMB1A_BUSY + 5 * (2 * (s) + (p)),                                              \
     CCTRL_SS_PM_SMB1A_RD_DATA_READY + 5 * (2 * (s) + (p)), 1u << ((s) + 16 * (p)),             \
     1u << ((s) + 8 + 16 * (p))}
/* The order of the pair matters, as the path number is the index. Example for s = 4 and path B:
   the ids lie 5 * (2 * 4 + 1) = 45 places after those of the first row, and the mask bits are 1 <<
   20 and 1 << 28. */
#define SMB_SEG(s) {SMB_ROW(s, 0), SMB_ROW(s, 1)}

static const smbus_cctrl_reg_map_t smbus_cctrl_reg_map_tbl[8][2] = {
    SMB_SEG(0), SMB_SEG(1), SMB_SEG(2), SMB_SEG(3), SMB_SEG(4), SMB_SEG(5), SMB_SEG(6), SMB_SEG(7)};

/* Starting contents of the device map: type, instance, address, segment, address width and path. A
   path of 0 leaves the choice to the caller, while the backplane rows fix it. The SMB_DEV_NULL row
   ends the map, and a lookup does not see rows placed after it. */
static const smbus_dev_map_t smbus_dev_map_init[SMBUS_DEV_MAP_ROWS] = {
    {SMB_DEV_PS_MUX, 0, 0xE2, SMB_5, 1, 0, 0}, {SMB_DEV_PS_MUX, 1, 0xE0, SMB_5, 1, 0, 0},
    {SMB_DEV_PS_MUX, 2, 0xE4, SMB_6, 1, 0, 0}, {SMB_DEV_PS_MUX, 3, 0xE6, SMB_6, 1, 0, 0},
    {SMB_DEV_PS, 0, 0x82, SMB_5, 1, 0, 0},     {SMB_DEV_PS, 1, 0x80, SMB_5, 1, 0, 0},
    {SMB_DEV_PS, 2, 0x84, SMB_6, 1, 0, 0},     {SMB_DEV_PS, 3, 0x86, SMB_6, 1, 0, 0},
    {SMB_DEV_FAN, 0, 0xC0, SMB_1, 1, 0, 1},    {SMB_DEV_FAN, 1, 0xC2, SMB_2, 1, 0, 1},
    {SMB_DEV_FAN, 2, 0xC4, SMB_3, 1, 0, 1},    {SMB_DEV_FAN, 3, 0xC6, SMB_4, 1, 0, 1},
    {SMB_DEV_BPLANE, 0, 0xA0, SMB_5, 2, SMB_USE_BUS_A, 0},
    {SMB_DEV_BPLANE, 1, 0xA0, SMB_5, 2, SMB_USE_BUS_B, 0},
    {SMB_DEV_NULL, 0, 0, SMB_1, 1, 0, 0},
};

/* The working copy that lookups read. fatw_xfer_reset() fills it from the table above, so before
   that call it is all zero. */
smbus_dev_map_t smbus_dev_map_tbl[SMBUS_DEV_MAP_ROWS];
/* One per channel number, held across a whole transfer, because a command, its polls and its
   result registers belong together. On the SMBus channel it also keeps the addressing and size
   signals steady, as all segments share them. */
struct semaphore fatw_sem[FATW_NUM_SEMS];
static atw_stats_t atw_stats[FATW_NUM_SEMS];
/* The path taken when the caller asks for the active one; standby means the other. */
static fatw_bus_path_t smb_act_instance;
/* Index of the row that the last successful search found. It is only a hint and is checked against
   the map before each use. */
static unsigned int smb_dev_cache;

/* Has to run before the first transfer, since the semaphores are unusable until then. It must not
   run while a transfer is in progress: setting a held semaphore back to 1 would admit a second
   caller, and the holder's up() would then raise the count to 2. */
void fatw_xfer_reset(void)
{
    int i;

    memcpy(smbus_dev_map_tbl, smbus_dev_map_init, sizeof(smbus_dev_map_tbl));
    memset(atw_stats, 0, sizeof(atw_stats));
    smb_act_instance = FATW_BUS_A;
    smb_dev_cache = 0;
    for (i = 0; i < FATW_NUM_SEMS; i++)
        sema_init(&fatw_sem[i], 1);
}

/* Channels 4 and 5 drive one spine-control register set, so they share
 * one lock; their counters stay apart. */
static struct semaphore *fatw_chan_sem(unsigned int ch)
{
    return &fatw_sem[ch == FATW_CHANNEL_XBAR_REMOTE ? FATW_CHANNEL_XBAR_LOCAL : ch];
}

/* ---- SMBus ---- */

static fatw_bus_path_t fatw_get_smbus_bus_id(smb_bus_use_t busToUse)
{
    /* Compared as a plain number, so a value outside the enumeration lands in the default and gets
       the active path. */
    switch ((unsigned int)busToUse) {
    case SMB_USE_BUS_A:
        return FATW_BUS_A;
    case SMB_USE_BUS_B:
        return FATW_BUS_B;
    case SMB_USE_BUS_STANDBY:
        /* Relative to the current choice: once path B has been made active, standby is path A. */
        return smb_act_instance == FATW_BUS_A ? FATW_BUS_B : FATW_BUS_A;
    default:
        return smb_act_instance;
    }
}

/* Routing for callers that give only an address. The address decides segment and width, and the
   signals for them are set here. On -EINVAL no signal has been changed and the caller's width and
   map are untouched. */
static int fatw_get_smbus_access_reg_map_from_addr(int instance, smb_bus_use_t busToUse,
                                                   unsigned char *devAddr, int *addrWidth,
                                                   const smbus_cctrl_reg_map_t **map)
{
    fatw_bus_path_t path = fatw_get_smbus_bus_id(busToUse);
    unsigned char a = *devAddr;
    int seg;

    /* Only a coarse bound. An address inside it, such as 0x81, can still end in the default case
       below. */
    if (a < 0x80 || a > 0xF2)
        return -EINVAL;
    switch (a) {
    case 0xC0: case 0xC2: case 0xC4: case 0xC6:
        /* Fan addresses step by two and their segments by one: 0xC4 gives SMB_1 + 2, which is
           SMB_3. */
        seg = SMB_1 + (a - 0xC0) / 2;
        break;
    case 0x80: case 0x82: case 0xE0: case 0xE2:
        seg = SMB_5;
        break;
    case 0x84: case 0x86: case 0xE4: case 0xE6:
        seg = SMB_6;
        break;
    case 0xA0:
        /* Both backplane instances answer at 0xA0 and differ only by path, so the instance
           overrides the caller's choice of bus. fatw_read() and fatw_write() pass instance 0 and
           so reach path A. */
        path = instance == 0 ? FATW_BUS_A : FATW_BUS_B;
        *addrWidth = 2;
        *map = &smbus_cctrl_reg_map_tbl[SMB_5][path];
        sys_card_ctrl_set(path == FATW_BUS_A ? CCTRL_SS_PM_ENABLE_SMB_A : CCTRL_SS_PM_ENABLE_SMB_B);
        sys_card_ctrl_set(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
        return 0;
    case 0xF0: case 0xF2:
        *addrWidth = 2;
        *map = &smbus_cctrl_reg_map_tbl[SMB_7][path];
        sys_card_ctrl_set(CCTRL_SS_PM_ENABLE_SMB_A);
        sys_card_ctrl_set(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
        return 0;
    default:
        return -EINVAL;
    }
    *addrWidth = 1;
    *map = &smbus_cctrl_reg_map_tbl[seg][path];
    sys_card_ctrl_set(CCTRL_SS_PM_ENABLE_SMB_A);
    sys_card_ctrl_clear(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
    return 0;
}

/* After a new map is set the cached row may lie past its end marker. */
static int fatw_cache_in_map(void)
{
    unsigned int i;

    /* Tested first, because the loop below indexes the map up to and including the cached row. */
    if (smb_dev_cache >= SMBUS_DEV_MAP_ROWS)
        return 0;
    /* The cached row itself is included. With the cache at 10 and an end marker now at row 3, the
       hint is dropped and the caller searches from the start. */
    for (i = 0; i <= smb_dev_cache; i++)
        if (smbus_dev_map_tbl[i].devType == SMB_DEV_NULL)
            return 0;
    return 1;
}

/* Turns a device type and instance, or a bare address, into the register row, the address width
   and the real bus address. *devAddr is overwritten with the map's address, which the callers then
   send and log. data must point to at least one byte, as the error message prints it; cmdReg and
   read_write serve that message only. */
int fatw_get_smbus_access_reg_map(smb_dev_t devType, int instance, smb_bus_use_t busToUse,
                                  unsigned char *devAddr, int *addrWidth,
                                  const smbus_cctrl_reg_map_t **bus_cctrl_reg_map,
                                  unsigned short cmdReg, unsigned char *data, int read_write)
{
    const smbus_dev_map_t *row = NULL;
    fatw_bus_path_t path;
    unsigned int i;

    if (devType == SMB_DEV_NULL)
        return fatw_get_smbus_access_reg_map_from_addr(instance, busToUse, devAddr, addrWidth,
                                                       bus_cctrl_reg_map);
    if (fatw_cache_in_map() &&
        smbus_dev_map_tbl[smb_dev_cache].devType == devType &&
        smbus_dev_map_tbl[smb_dev_cache].instance == (unsigned char)instance) {
        row = &smbus_dev_map_tbl[smb_dev_cache];
    } else {
        /* Stops at the end marker or at the table size, whichever comes first, so a map filled
           without a marker does not lead past the array. Of duplicate rows the first one wins. */
        for (i = 0; i < SMBUS_DEV_MAP_ROWS; i++) {
            if (smbus_dev_map_tbl[i].devType == SMB_DEV_NULL)
                break;
            if (smbus_dev_map_tbl[i].devType == devType &&
                smbus_dev_map_tbl[i].instance == (unsigned char)instance) {
                row = &smbus_dev_map_tbl[i];
                /* Stored before the segment is checked. That does no harm, since the check below
                   is applied to cached rows too and a row with a bad segment fails on every
                   lookup. */
                smb_dev_cache = i;
                break;
            }
        }
    }
    /* a map row from user space may name any segment: only eight exist */
    if (!row || (unsigned int)row->busId > SMB_8) {
        printk(KERN_ALERT "ERROR: SMBUS device not found: type=%d, instance=%d, busToUse=%d, "
                          "cmdReg=%x, data=%x, read_write=%d\n",
               devType, instance, busToUse, cmdReg, data[0], read_write);
        return -ENODEV;
    }
    /* A row that names a path wins over the caller. Any nonzero value other than SMB_USE_BUS_A
       counts as path B. */
    if (row->busToUse == 0)
        path = fatw_get_smbus_bus_id(busToUse);
    else
        path = row->busToUse == SMB_USE_BUS_A ? FATW_BUS_A : FATW_BUS_B;
    *devAddr = row->devAddr;
    *addrWidth = row->busAddrWidth;
    *bus_cctrl_reg_map = &smbus_cctrl_reg_map_tbl[row->busId][path];
    sys_card_ctrl_set(CCTRL_SS_PM_ENABLE_SMB_A);
    sys_card_ctrl_set(CCTRL_SS_PM_ENABLE_SMB_B);
    return 0;
}

/* Runs with the channel semaphore held. It routes the request, sets the width and size signals,
   issues the command, waits for idle, and fetches the data before judging the error bits. With
   -EAGAIN or -EIO from those bits the data has therefore been stored and counted already. */
static int fatw_smbus_read_polled(atw_stats_t *st, smb_bus_use_t busToUse, smb_dev_t devType,
                                  unsigned char *devAddr, unsigned char inst,
                                  unsigned short cmdReg, unsigned char *data,
                                  unsigned char data_size)
{
    const smbus_cctrl_reg_map_t *m = NULL;
    unsigned int v = 0, sts = 0;
    int width = 1, rc, i, busy = 1;

    rc = fatw_get_smbus_access_reg_map(devType, inst, busToUse, devAddr, &width, &m, cmdReg,
                                       data, 0);
    if (rc < 0)
        return rc;
    /* The width signal is one for all segments and keeps its last value, so it is set or cleared
       for each transfer and not only when a wide device is used. */
    if (width != 1)
        sys_card_ctrl_set(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
    else
        sys_card_ctrl_clear(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
    if (data_size == 1)
        sys_card_ctrl_clear(CCTRL_SS_PM_2_BYTE_READ);
    else if (data_size == 2)
        sys_card_ctrl_set(CCTRL_SS_PM_2_BYTE_READ);
    else
        return -EINVAL;
    /* A value of 1 here means that the segment is still occupied, so the transfer is refused and
       no command register has been written yet. */
    if (sys_card_ctrl_is_set(m->bus_ready_sts_reg) == 1) {
        st->read_busy_count++;
        fatw_err("FATW read errror: busy/ready bit not set, channel = SMBUS, busToUse = %d.\n",
                 busToUse);
        return -EBUSY;
    }
    /* The low address bit marks a read: 0xC4 goes out as 0xC5. The second command register is
       written only when this write has succeeded, so a command number is not paired with an old
       address. */
    rc = sys_card_ctrl_set_reg(m->smbus_cmd0_reg, *devAddr | 1);
    if (!rc)
        rc = sys_card_ctrl_set_reg(m->smbus_cmd1_reg, cmdReg);
    if (rc) {
        st->read_access_errors++;
        return rc;
    }
    udelay(10);
    /* Together with the delay before the loop this waits at most 10 + 500 * 10 = 5010 us, all of
       it with the channel held. */
    for (i = 0; i < 500; i++) {
        if (sys_card_ctrl_is_set(m->bus_busy_sts_reg) != 1) {
            busy = 0;
            break;
        }
        udelay(10);
    }
    /* a segment that never goes idle is a failed transfer, not an empty
     * success */
    if (busy) {
        st->read_busy_count++;
        fatw_err("FATW read errror: busy/ready bit not set, channel = SMBUS, busToUse = %d.\n",
                 busToUse);
        return -EBUSY;
    }
    rc = sys_card_ctrl_get_reg(m->smbus_data_reg, &v);
    if (rc) {
        st->read_access_errors++;
        return rc;
    }
    /* The first register's byte is in the low half: 0x1234 gives 0x34 in data[0] and 0x12 in
       data[1]. A caller asking for two bytes must supply room for both. */
    data[0] = v & 0xff;
    if (data_size == 2)
        data[1] = (v >> 8) & 0xff;
    /* Counts transfers, so a two-byte read also adds 1. */
    st->bytes_read++;
    rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_SMB_1_8_ERR_STAT_REG, &sts);
    if (rc) {
        st->read_access_errors++;
        return rc;
    }
    /* The status register covers all segments on both paths; the masks in the row pick out the
       bits of the one just used. */
    if (sts & m->smbus_pec_bit_mask) {
        st->read_pec_errors++;
        fatw_err("SMBUS PEC error on read: channel = SMBUS, busToUse = %d, devAddr = %4X , cmdReg = %4X, data = %4x,PMB_PEC_ERR_REG %08X\n",
                 busToUse, *devAddr, cmdReg, data[0], sts);
        rc = -EAGAIN;
    }
    /* Checked after PEC and not instead of it: with both bits set both counters move, and -EIO
       replaces -EAGAIN. */
    if (sts & m->smbus_nack_bit_mask) {
        st->read_nack_errors++;
        fatw_err("SMBUS NACK error on read: channel = SMBUS, busToUse = %d, devType = %4X, devAddr = %4X , cmdReg = %4X, data = %4x,PMB_PEC_ERR_REG %08X\n",
                 busToUse, devType, *devAddr, cmdReg, data[0], sts);
        rc = -EIO;
    }
    udelay(10);
    return rc;
}

/* Writes exactly one byte. Unlike the read, it requires both the busy and the ready signal to be
   clear before it counts the transfer as finished, and it looks at the error bits inside the poll
   loop. */
static int fatw_smbus_write_polled(atw_stats_t *st, smb_bus_use_t busToUse, smb_dev_t devType,
                                   unsigned char *devAddr, unsigned char inst,
                                   unsigned short cmdReg, unsigned char *data,
                                   unsigned char data_size)
{
    const smbus_cctrl_reg_map_t *m = NULL;
    unsigned int sts = 0;
    int width = 1, rc, i, ended = 0, res = 0;

    if (data_size != 1)
        return -EINVAL;
    sys_card_ctrl_clear(CCTRL_SS_PM_2_BYTE_READ);
    rc = fatw_get_smbus_access_reg_map(devType, inst, busToUse, devAddr, &width, &m, cmdReg,
                                       data, 1);
    if (rc < 0)
        return rc;
    if (width != 1)
        sys_card_ctrl_set(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
    else
        sys_card_ctrl_clear(CCTRL_SS_PM_SMB_2_BYTE_ACCESS);
    if (sys_card_ctrl_is_set(m->bus_ready_sts_reg) == 1) {
        st->write_busy_count++;
        fatw_err("FATW write errror: busy/ready bit not set, channel = SMBUS, busToUse = %d.\n",
                 busToUse);
        return -EBUSY;
    }
    /* The address goes out with its low bit as given, which for the even device addresses means a
       write. The data byte travels above the command number: 0x5a for register 20 makes 0x5a0014. */
    rc = sys_card_ctrl_set_reg(m->smbus_cmd0_reg, *devAddr);
    if (!rc)
        rc = sys_card_ctrl_set_reg(m->smbus_cmd1_reg, ((unsigned int)data[0] << 16) | cmdReg);
    if (rc) {
        st->write_access_errors++;
        return rc;
    }
    udelay(10);
    for (i = 0; i < 500 && !ended; i++) {
        if (sys_card_ctrl_is_set(m->bus_busy_sts_reg) != 1) {
            rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_SMB_1_8_ERR_STAT_REG, &sts);
            if (rc) {
                st->write_access_errors++;
                return rc;
            }
            /* Started afresh on each pass, so the result comes from the last status read and not
               from an earlier one. */
            res = 0;
            if (sts & m->smbus_pec_bit_mask) {
                st->write_pec_errors++;
                fatw_err("SMBUS PEC error on write: channel = SMBUS, busToUse = %d, devAddr = %4X , cmdReg = %4X, data = %4x,PMB_PEC_ERR_REG %08X\n",
                         busToUse, *devAddr, cmdReg, data[0], sts);
                res = -EAGAIN;
            }
            if (sts & m->smbus_nack_bit_mask) {
                st->write_nack_errors++;
                res = -EIO;
            }
            if (sys_card_ctrl_is_set(m->bus_ready_sts_reg) != 1) {
                st->bytes_written++;
                ended = 1;
                break;
            }
        }
        udelay(10);
    }
    /* The ready signal is sampled once more after the loop. If it is 1 again, or the loop ran out,
       -EBUSY replaces any PEC or NACK result. */
    if (sys_card_ctrl_is_set(m->bus_ready_sts_reg) == 1 || !ended) {
        st->write_busy_count++;
        fatw_err("FATW write op incomplete: busy/ready bit not set, channel = SMBUS, busToUse = %d.\n",
                 busToUse);
        return -EBUSY;
    }
    return res;
}

/* ---- ATW ---- */

static int fatw_get_bus_indx(smb_bus_use_t busToUse)
{
    /* An ATW channel tells only standby from the rest. The active path set for the SMBus plays no
       part here, and an explicit A or B is answered with a message and path A. */
    if (busToUse == SMB_USE_BUS_STANDBY)
        return FATW_BUS_B;
    if (busToUse == SMB_USE_BUS_A || busToUse == SMB_USE_BUS_B)
        printk(KERN_CRIT "<2> fatw PMB/SPCT bus can not be accessed using BUS_A, BUS_B\n");
    return FATW_BUS_A;
}

/* Reads one byte through an ATW interface: check for idle, send the command word, poll up to five
   times, then take the byte from the command register. The caller holds the channel semaphore and,
   for power management, the PMBus master as well. */
static int fatw_read_polled(unsigned int ch, atw_stats_t *st, const atw_bus_ctrl_t *c,
                            smb_bus_use_t busToUse, unsigned char addr, unsigned short cmd,
                            unsigned char *data)
{
    /* Used once after the command and once after each failed poll, so a read that is never ready
       takes 6 * 30 = 180 us, or 120 us on channel 5. */
    unsigned int delay = ch == FATW_CHANNEL_XBAR_REMOTE ? 20 : 30;
    unsigned int sts = 0, v = 0, word;
    int rc, i;

    sys_card_ctrl_get_reg(c->atw_pec_err_reg, &v);
    rc = sys_card_ctrl_get_reg(c->atw_status_reg, &sts);
    if (rc) {
        st->read_access_errors++;
        return rc;
    }
    if (sts & c->bus_ready_val) {
        st->read_busy_count++;
        fatw_err("FATW read errror: busy/ready bit not set, channel = %s, busToUse = %d, STS_REG %04X\n",
                 c->atw_id, busToUse, sts);
        return -EBUSY;
    }
    /* The command starts at bit 7, the address lies below it with bit 4 masked out, and bit 23
       marks a read. Address 0x20 and command 0xad give 0x5680 | 0x20 | 0x800000 = 0x8056a0. */
    word = ((unsigned int)cmd << 7) | (addr & 0xEF) | 0x800000u;
    rc = sys_card_ctrl_set_reg(c->atw_cmd_reg, word);
    if (rc) {
        st->read_access_errors++;
        return rc;
    }
    udelay(delay);
    for (i = 0; i < 5; i++) {
        rc = sys_card_ctrl_get_reg(c->atw_status_reg, &sts);
        if (rc) {
            st->read_access_errors++;
            return rc;
        }
        /* Tested before the busy bit, so data that is ready while the bus still shows busy is
           accepted. It also takes precedence over the error bits. */
        if (sts & c->data_ready_val)
            break;
        if (!(sts & c->bus_ready_val)) {
            /* The order fixes the result when several error bits are set: time-out, then PEC, then
               NACK. Each branch returns, so one transfer moves one error counter. */
            if (sts & c->to_error_status) {
                st->read_timeout_errors++;
                sys_card_ctrl_get_reg(c->atw_to_err_reg, &v);
                return -ETIMEDOUT;
            }
            if (sts & c->pec_error_status) {
                st->read_pec_errors++;
                sys_card_ctrl_get_reg(c->atw_pec_err_reg, &v);
                fatw_err("PMB PEC error on read: channel = %s, busToUse = %d, devAddr = %4X , cmdReg = %4X, data = %4x,PMB_PEC_ERR_REG %08X\n",
                         c->atw_id, busToUse, addr, cmd, data[0], v);
                return -EAGAIN;
            }
            if (sts & c->nack_error_status) {
                st->read_nack_errors++;
                /* If the NACK register cannot be read, that error is returned in place of -EIO.
                   The NACK has been counted either way. */
                rc = sys_card_ctrl_get_reg(c->atw_nack_err_reg, &v);
                return rc ? rc : -EIO;
            }
        }
        udelay(delay);
    }
    /* Reached with 5 only when no poll saw data; success on the last poll leaves i at 4. This
       ending moves no counter. */
    if (i == 5) {
        fatw_err("FATW read errror: data was never ready, channel = %s, busToUse = %d, devAddr = %4X , cmdReg = %4X\n,",
                 c->atw_id, busToUse, addr, cmd);
        return -EAGAIN;
    }
    rc = sys_card_ctrl_get_reg(c->atw_cmd_reg, &v);
    if (rc) {
        st->read_access_errors++;
        return rc;
    }
    /* The command register hands the byte back in its top eight bits: 0x5c8056a0 yields 0x5c. */
    data[0] = v >> 24;
    st->bytes_read++;
    return 0;
}

/* Writes have no data-ready bit to wait for. An idle bus with none of the three error bits set is
   the success condition, so the error tests must come before the byte is counted. */
static int fatw_write_polled(atw_stats_t *st, const atw_bus_ctrl_t *c, smb_bus_use_t busToUse,
                             unsigned char addr, unsigned short cmd, unsigned char byte)
{
    unsigned int sts = 0, v = 0, word;
    int rc, i;

    rc = sys_card_ctrl_get_reg(c->atw_status_reg, &sts);
    if (rc) {
        st->write_access_errors++;
        return rc;
    }
    if (sts & c->bus_ready_val) {
        st->write_busy_count++;
        fatw_err("FATW write op incomplete: busy/ready bit not set, channel = %s, busToUse = %d.\n",
                 c->atw_id, busToUse);
        return -EBUSY;
    }
    /* The byte sits in bits 15 to 22, which leaves bit 23 clear and so marks a write. Byte 0x7e,
       command 4 and address 0x23 give 0x3f0000 | 0x200 | 0x23 = 0x3f0223. A folded
       power-management command is at most 0xff and fills bits 7 to 14, just below the byte. */
    word = ((unsigned int)cmd << 7) | (addr & 0xEF) | ((unsigned int)byte << 15);
    rc = sys_card_ctrl_set_reg(c->atw_cmd_reg, word);
    if (rc) {
        st->write_access_errors++;
        return rc;
    }
    udelay(10);
    for (i = 0; i < 5; i++) {
        /* a failed status read ends the write: a stale value must not
         * decide it */
        rc = sys_card_ctrl_get_reg(c->atw_status_reg, &sts);
        if (rc) {
            st->write_access_errors++;
            return rc;
        }
        if (!(sts & c->bus_ready_val)) {
            if (sts & c->to_error_status) {
                st->write_timeout_errors++;
                sys_card_ctrl_get_reg(c->atw_to_err_reg, &v);
                return -ETIMEDOUT;
            }
            if (sts & c->pec_error_status) {
                st->write_pec_errors++;
                sys_card_ctrl_get_reg(c->atw_pec_err_reg, &v);
                fatw_err("PMB PEC error on write: channel = %s, busToUse = %d, devAddr = %4X , cmdReg = %4X, data = %4x,PMB_PEC_ERR_REG %08X\n",
                         c->atw_id, busToUse, addr, cmd, byte, v);
                return -EAGAIN;
            }
            if (sts & c->nack_error_status) {
                st->write_nack_errors++;
                sys_card_ctrl_get_reg(c->atw_nack_err_reg, &v);
                return -EIO;
            }
            st->bytes_written++;
            return 0;
        }
        udelay(10);
    }
    /* The bus stayed busy through all five polls, about 60 us. No counter moves, and -EAGAIN is
       also the code for a PEC error, so only the log tells the two apart. */
    fatw_err("FATW write errror: data is never ready, channel = %s, busToUse = %d, devAddr = %4X , cmdReg = %4X\n,",
             c->atw_id, busToUse, addr, cmd);
    return -EAGAIN;
}

static int fatw_atw_xfer(unsigned int ch, smb_bus_use_t busToUse, unsigned char devAddr,
                         unsigned short cmdReg, unsigned char *data, int write)
{
    atw_bus_ctrl_t c = atw_bus_ctrl_tbl[ch][fatw_get_bus_indx(busToUse)];
    unsigned char addr = devAddr;
    unsigned short cmd = cmdReg;
    int rc;

    /* Spreads the 16-bit register number over address and command: bits 3 to 6 go into the low
       address bits, bits 0 to 2 stay, and bits 8 to 12 move down to 3 to 7. With address 0x20,
       0x151b becomes address 0x23 and command 0xab. Bits 7 and 13 to 15 are dropped. */
    if (ch == FATW_CHANNEL_PWRMGMT) {
        addr = (unsigned char)(devAddr | ((cmdReg & 0x78) >> 3));
        cmd = (cmdReg & 0x7) | ((cmdReg & 0x1F00) >> 5);
        /* Boardctl runs its own transactions on the same PMBus master, so the channel semaphore
           alone is not enough. It is taken second, after that semaphore. On failure nothing has
           been sent, and the caller still releases the channel. */
        rc = cctrl_lock_pmb_direct();
        if (rc)
            return rc;
    }
    rc = write ? fatw_write_polled(&atw_stats[ch], &c, busToUse, addr, cmd, data[0])
               : fatw_read_polled(ch, &atw_stats[ch], &c, busToUse, addr, cmd, data);
    if (ch == FATW_CHANNEL_PWRMGMT)
        cctrl_unlock_pmb_direct();
    return rc;
}

/* The one way into a transfer, for reads and writes alike. After the semaphore is taken there is a
   single exit, so each error from below passes the up() at the end. */
static int fatw_lcl_xfer(fatw_channel_t _channel, smb_bus_use_t busToUse, smb_dev_t devType,
                         unsigned char devAddr, unsigned char inst, unsigned short cmdReg,
                         unsigned char *data, unsigned char data_size, int write)
{
    unsigned int ch = (unsigned int)_channel;
    unsigned char addr = devAddr;
    int rc;

    /* The unsigned comparison also rejects negative channels, and it has to come before the
       channel is used as an index for the semaphore, counters and table. */
    if (ch > FATW_CHANNEL_MAX || !data)
        return -EINVAL;
    if (down_interruptible(fatw_chan_sem(ch)))
        return -EINTR;
    if (ch == FATW_CHANNEL_SMBUS) {
        /* addr is a local copy that the lookup replaces with the real address. The wait below can
           therefore recognise the multiplexers however they were named: masking with 0xF9 maps
           0xE0, 0xE2, 0xE4 and 0xE6 to 0xE0. */
        rc = write ? fatw_smbus_write_polled(&atw_stats[ch], busToUse, devType, &addr, inst,
                                             cmdReg, data, data_size)
                   : fatw_smbus_read_polled(&atw_stats[ch], busToUse, devType, &addr, inst,
                                            cmdReg, data, data_size);
        /* power supplies and their multiplexers need time between commands */
        if (write && (devType == SMB_DEV_PS || (addr & 0xF9) == 0xE0))
            udelay(16 * 10);
    } else {
        /* data_size is not passed on: an ATW transfer moves just data[0], whatever size the caller
           gave. */
        rc = fatw_atw_xfer(ch, busToUse, devAddr, cmdReg, data, write);
    }
    up(fatw_chan_sem(ch));
    return rc;
}

int fatw_lcl_read(fatw_channel_t _channel, smb_bus_use_t busToUse, smb_dev_t devType,
                  unsigned char devAddr, unsigned char inst, unsigned short cmdReg,
                  unsigned char *data, unsigned char data_size)
{
    return fatw_lcl_xfer(_channel, busToUse, devType, devAddr, inst, cmdReg, data, data_size, 0);
}

int fatw_lcl_write(fatw_channel_t _channel, smb_bus_use_t busToUse, smb_dev_t devType,
                   unsigned char devAddr, unsigned char inst, unsigned short cmdReg,
                   unsigned char *data, unsigned char data_size)
{
    return fatw_lcl_xfer(_channel, busToUse, devType, devAddr, inst, cmdReg, data, data_size, 1);
}

/* Reads one byte by address over the active path. With no device type given, the device map is not
   consulted and SMBus routing depends on the address alone. */
int fatw_read(fatw_channel_t _channel, unsigned char devAddr, unsigned short cmdReg,
              unsigned char *data)
{
    return fatw_lcl_read(_channel, SMB_USE_BUS_ACTIVE, SMB_DEV_NULL, devAddr, 0, cmdReg, data, 1);
}
EXPORT_SYMBOL(fatw_read);

int fatw_write(fatw_channel_t _channel, unsigned char devAddr, unsigned short cmdReg,
               unsigned char data)
{
    unsigned char b = data;

    return fatw_lcl_write(_channel, SMB_USE_BUS_ACTIVE, SMB_DEV_NULL, devAddr, 0, cmdReg, &b, 1);
}
EXPORT_SYMBOL(fatw_write);

/* Takes no lock itself; fatw_set_bus_active() calls it with the SMBus semaphore held, so the path
   does not change under a running transfer. It enables the new path and leaves the other one
   enabled. */
void fatw_set_smbus_active(fatw_bus_path_t instance)
{
    smb_act_instance = instance;
    sys_card_ctrl_set(instance == FATW_BUS_A ? CCTRL_SS_PM_ENABLE_SMB_A : CCTRL_SS_PM_ENABLE_SMB_B);
}

/* Accepts each channel that has a semaphore, including those above the last transfer channel, for
   which it does nothing and returns 0. For the SMBus it changes the path later transfers use by
   default; for power management it only sets a select signal. */
int fatw_set_bus_active(fatw_channel_t _channel, fatw_bus_path_t _path)
{
    unsigned int ch = (unsigned int)_channel, path = (unsigned int)_path;

    if (ch >= FATW_NUM_SEMS || path > FATW_BUS_B)
        return -EINVAL;
    if (down_interruptible(ch <= FATW_CHANNEL_MAX ? fatw_chan_sem(ch) : &fatw_sem[ch]))
        return -EINTR;
    if (ch == FATW_CHANNEL_PWRMGMT)
        sys_card_ctrl_set(path == FATW_BUS_A ? CCTRL_SS_PM_CS_GC_PMB_A_SEL : CCTRL_SS_PM_CS_GC_PMB_B_SEL);
    else if (ch == FATW_CHANNEL_SMBUS)
        fatw_set_smbus_active((fatw_bus_path_t)path);
    else if (ch <= FATW_CHANNEL_XBAR_REMOTE)
        printk(KERN_ALERT "<1> FATW NOT SUPPORTED/IMPLEMENTED.\n");
    up(ch <= FATW_CHANNEL_MAX ? fatw_chan_sem(ch) : &fatw_sem[ch]);
    return 0;
}

int fatw_bus_get_clr_cntrs(fatw_bus_cntr_param_t *param)
{
    unsigned int ch;

    if (!param)
        return -EINVAL;
    ch = (unsigned int)param->channel;
    if (ch >= FATW_NUM_SEMS)
        return -EINVAL;
    /* Get copies the counters out and leaves them running; clear zeroes them and does not touch
       the caller's copy. Any other operation changes nothing and still returns 0. */
    if (param->oper == FATW_BUS_CNTR_GET)
        param->cntrs = atw_stats[ch];
    else if (param->oper == FATW_BUS_CNTR_CLR)
        memset(&atw_stats[ch], 0, sizeof(atw_stats[ch]));
    return 0;
}
