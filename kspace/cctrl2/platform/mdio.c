/* MDIO master of the I/O FPGA: two buses, one command/status register
 * each. Used from process and timer context, so nothing here sleeps: the
 * waits busy-wait under the bus's spin lock. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/spinlock.h>
#include "cctrl_priv.h"
#include "cctrl_bus.h"

#define MDIO_BUSY 0x20000000u
#define MDIO_DATA_AVAIL 0x10000000u
#define MDIO_CMD_READ 0x48000000u
#define MDIO_CMD_WRITE 0x44000000u
#define MDIO_READ_ECHO_MASK 0x4fff0000u
#define MDIO_WRITE_ECHO_MASK 0x4fffffffu
#define MDIO_WAIT_POLLS 1000

static spinlock_t cctrl_mdio_lock[CCTRL_MDIO_NUM_BUSSES] = {
    __SPIN_LOCK_UNLOCKED(cctrl_mdio_lock), __SPIN_LOCK_UNLOCKED(cctrl_mdio_lock)};

static const cc_ctrl_t mdio_reg_id[CCTRL_MDIO_NUM_BUSSES] = {
    CCTRL_SS_IO_TW_MDIO_CTRL_STA_0_REG, CCTRL_SS_IO_TW_MDIO_CTRL_STA_1_REG};

int cctrl_wait_for_pfm_mdio_status(unsigned int bus, unsigned int mask, unsigned int value)
{
    unsigned int data = 0;
    int i, rc;

    for (i = 0; i < MDIO_WAIT_POLLS; i++) {
        rc = sys_card_ctrl_get_reg(mdio_reg_id[bus], &data);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_MDIO, "register read failed (rc=%d)", rc);
            return rc;
        }
        if ((data & mask) == value)
            return 0;
        udelay(10);
    }
    CCTRL_ERR(CCTRL_DBG_MDIO, "testing register %x, mask=%x, value=%x timed out (data=%x)",
              mdio_reg_id[bus], mask, value, data);
    return -EFAULT;
}

/* The checks see the full 64-bit arguments, before any narrowing. */
static int mdio_args_ok(cctrl_tw_addr_t addr, cctrl_tw_inst_t inst, cctrl_tw_offset_t off,
                        p_cctrl_tw_data_t data)
{
    if (inst >= CCTRL_MDIO_NUM_BUSSES) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "Invalid MDIO bus instance (%d)", (int)inst);
        return -EINVAL;
    }
    if (off > 31 || !data || addr > 31) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "INVALID arg(s)");
        return -EINVAL;
    }
    return 0;
}

int cctrl_pfm_mdio_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                        cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count)
{
    unsigned long flags;
    unsigned int bus, cmd, rdback = 0, val = 0;
    int rc = mdio_args_ok(addr, inst, off, data);

    if (rc)
        return rc;
    bus = (unsigned int)inst;
    spin_lock_irqsave(&cctrl_mdio_lock[bus], flags);
    rc = cctrl_wait_for_pfm_mdio_status(bus, MDIO_BUSY, 0);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "initial busy check failed");
        goto out;
    }
    cmd = ((unsigned int)off << 21) | MDIO_CMD_READ | ((unsigned int)addr << 16);
    CCTRL_DBG(CCTRL_DBG_MDIO, "mdio_reg 0x%08x data 0x%08x", mdio_reg_id[bus], cmd);
    rc = sys_card_ctrl_set_reg(mdio_reg_id[bus], cmd);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "sys_card_ctrl_set_reg(0x%x, 0x%x) FAILED %d",
                  mdio_reg_id[bus], cmd, rc);
        goto out;
    }
    rc = sys_card_ctrl_get_reg(mdio_reg_id[bus], &rdback);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "sys_card_ctrl_get_reg(0x%x, data %d) FAILED %d",
                  mdio_reg_id[bus], rdback, rc);
        goto out;
    }
    if ((rdback & MDIO_READ_ECHO_MASK) != cmd) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "DATA MISMATCH EXP 0x%08x RCV 0x%08x reg data 0x%08x !!!!",
                  cmd, rdback & MDIO_READ_ECHO_MASK, rdback);
        rc = -EFAULT;
        goto out;
    }
    rc = cctrl_wait_for_pfm_mdio_status(bus, MDIO_BUSY | MDIO_DATA_AVAIL, MDIO_DATA_AVAIL);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "busy/data_avail check failed type %d addr 0x%lx inst %ld off %ld, count %d",
                  type, (unsigned long)addr, (long)inst, (long)off, (int)count);
        goto out;
    }
    rc = sys_card_ctrl_get_reg(mdio_reg_id[bus], &val);
    if (!rc) {
        data[0] = (val >> 8) & 0xff;
        data[1] = val & 0xff;
    }
out:
    spin_unlock_irqrestore(&cctrl_mdio_lock[bus], flags);
    return rc;
}

int cctrl_pfm_mdio_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                         cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count)
{
    unsigned long flags;
    unsigned int bus, woff, cmd, rdback = 0;
    int rc = mdio_args_ok(addr, inst, off, data);

    if (rc)
        return rc;
    bus = (unsigned int)inst;
    woff = bus * 4;
    spin_lock_irqsave(&cctrl_mdio_lock[bus], flags);
    rc = cctrl_wait_for_pfm_mdio_status(bus, MDIO_BUSY, 0);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "initial busy check failed");
        goto out;
    }
    cmd = ((unsigned int)off << 21) | MDIO_CMD_WRITE | ((unsigned int)addr << 16) |
          ((unsigned int)data[0] << 8) | data[1];
    CCTRL_DBG(CCTRL_DBG_MDIO, "mdio_reg 0x%08x data 0x%08x", mdio_reg_id[bus], cmd);
    rc = cctrl_write_reg2(woff, cmd, CCTRL_SS_IO_TW_REG_WINID);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "cctrl_write_reg2(0x%x, 0x%x) FAILED %d", woff, cmd, rc);
        goto out;
    }
    rc = cctrl_read_reg2(woff, &rdback, CCTRL_SS_IO_TW_REG_WINID);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "cctrl_read_reg2(0x%x, data, %d) FAILED %d", woff,
                  CCTRL_SS_IO_TW_REG_WINID, rc);
        goto out;
    }
    if ((rdback & MDIO_WRITE_ECHO_MASK) != cmd) {
        CCTRL_ERR(CCTRL_DBG_MDIO, "DATA MISMATCH EXP 0x%08x RCV 0x%08x reg data 0x%08x !!!!",
                  cmd, rdback & MDIO_WRITE_ECHO_MASK, rdback);
        rc = -EFAULT;
        goto out;
    }
    rc = cctrl_wait_for_pfm_mdio_status(bus, MDIO_BUSY, 0);
    if (rc)
        CCTRL_ERR(CCTRL_DBG_MDIO, "final busy check failed type %d addr 0x%lx inst %ld off %ld count %d",
                  type, (unsigned long)addr, (long)inst, (long)off, (int)count);
out:
    spin_unlock_irqrestore(&cctrl_mdio_lock[bus], flags);
    return rc;
}

int cctrl_mdio_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                    cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count, unsigned char inc)
{
    CCTRL_DBG(CCTRL_DBG_MDIO, "type %d addr 0x%lx inst %ld off %ld, count %d inc %d", type,
              (unsigned long)addr, (long)inst, (long)off, (int)count, inc);
    return cctrl_pfm_mdio_read(type, addr, inst, off, data, count);
}

int cctrl_mdio_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                     cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count)
{
    CCTRL_DBG(CCTRL_DBG_MDIO, "type %d addr 0x%lx inst %ld off %ld, count %d", type,
              (unsigned long)addr, (long)inst, (long)off, (int)count);
    return cctrl_pfm_mdio_write(type, addr, inst, off, data, count);
}

int cctrl_is_valid_mdio_interface(cctrl_tw_type_t type, unsigned char bus)
{
    return (type == CCTRL_TW_TYPE_MDIO_SERDES || type == CCTRL_TW_TYPE_MDIO_PHY ||
            type == CCTRL_TW_TYPE_MDIO_SWITCH) &&
           bus < CCTRL_MDIO_NUM_BUSSES;
}

int cctrl_pfm_get_num_busses(void)
{
    return CCTRL_MDIO_NUM_BUSSES;
}

int cctrl_mdio_init(void)
{
    return 0;
}
