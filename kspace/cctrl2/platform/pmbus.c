/* PMBus/I2C master of the power-management FPGA (power controllers, the
 * board SPROM, sensors). cctrl_pmbio_sem is held for the whole of one
 * transaction; twobus takes it too, through the exported lock pair. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/semaphore.h>
#include "cctrl_priv.h"
#include "cctrl_bus.h"

#define PMB_ST_BUSY 0x1
#define PMB_ST_NACK 0x2
#define PMB_WAIT_POLLS 20

static DEFINE_SEMAPHORE(cctrl_pmbio_sem);

int cctrl_lock_pmb_direct(void)
{
    if (down_interruptible(&cctrl_pmbio_sem)) {
        CCTRL_ERR(CCTRL_DBG_PMBIO, "Call interrupted ?");
        return -EINTR;
    }
    return 0;
}
EXPORT_SYMBOL(cctrl_lock_pmb_direct);

void cctrl_unlock_pmb_direct(void)
{
    up(&cctrl_pmbio_sem);
}
EXPORT_SYMBOL(cctrl_unlock_pmb_direct);

static int cctrl_wait_bus_busy(void)
{
    unsigned int st = 0;
    int i, rc;

    for (i = 0; i < PMB_WAIT_POLLS; i++) {
        rc = sys_card_ctrl_get_reg_field(CCTRL_SS_PM_12C_STA_REG, &st);
        if (rc)
            return rc;
        if (!(st & PMB_ST_BUSY)) {
            if (st & PMB_ST_NACK) {
                CCTRL_ERR(CCTRL_DBG_PMBIO, "Got NACK");
                return -EIO;
            }
            CCTRL_DBG(CCTRL_DBG_PMBIO, "R/W done in %d retries", i);
            return 0;
        }
        udelay(100);
    }
    CCTRL_ERR(CCTRL_DBG_PMBIO, "Bus busy timeout");
    return -EBUSY;
}

/* Steps shared by every transaction after the lock is taken: defaults,
 * device selection and lengths. The first failing register write ends it. */
static int pmb_setup(atw_device_t type, int write, unsigned int alen, unsigned int dlen)
{
    int err;

    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC_BYTE_CMD, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC_BYTE_DATA, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC2_NUM_DEV_IN_CMD, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2C_DEV1_ADDR_REG, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2C_DEV2_ADDR_REG, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2C_DEV3_ADDR_REG, 0);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_PM_SPROM_CTRL_REG, 16);
    if (err)
        return err;
    err = sys_card_ctrl_set(CCTRL_SS_PM_CTRL_IDPROM_EN);
    if (err)
        return err;

    switch (type) {
    case ATW_BOARD_SPROM:
        err = sys_card_ctrl_set(CCTRL_SS_PM_CTRL_IDPROM_EN);
        if (err)
            return err;
        err = sys_card_ctrl_set(CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS);
        if (err)
            return err;
        if (write) {
            err = sys_card_ctrl_clear(CCTRL_SS_PM_PM_SPROMC_WR_PROT_EN);
            if (err)
                return err;
        } else {
            err = sys_card_ctrl_set(CCTRL_SS_PM_PM_SPROMC_WR_PROT_EN);
            if (err)
                return err;
        }
        /* the board SPROM keeps its own address mode, but the master must
         * still be told how many bytes to move: left at one, the data
         * registers above it would hand back an earlier transfer's bytes */
        if (dlen < 1 || dlen > 4) {
            CCTRL_ERR(CCTRL_DBG_PMBIO, "Bad data len %d", dlen);
            return -EINVAL;
        }
        err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC_BYTE_DATA, dlen - 1);
        if (err)
            return err;
        return 0;
    case ATW_SENSOR:
    case ATW_LTC_DEVICE:
        err = sys_card_ctrl_set(CCTRL_SS_PM_CTRL_IDPROM_EN);
        if (err)
            return err;
        break;
    case ATW_CPU0_PWR_CTRL:
    case ATW_CPU1_PWR_CTRL:
    case ATW_ASIC_PWR_CTRL:
    case ATW_DAC_VMARG:
        err = sys_card_ctrl_set(type == ATW_CPU0_PWR_CTRL   ? CCTRL_SS_PM_PM_SPROMC_CPU0_PCTL_SEL
                                : type == ATW_CPU1_PWR_CTRL ? CCTRL_SS_PM_PM_SPROMC_CPU1_PCTL_SEL
                                : type == ATW_ASIC_PWR_CTRL ? CCTRL_SS_PM_PM_SPROMC_ASIC_PCTL_SEL
                                                            : CCTRL_SS_PM_PM_SPROMC_DAC_VOLT_MARG);
        if (err)
            return err;
        err = sys_card_ctrl_clear(CCTRL_SS_PM_CTRL_IDPROM_EN);
        if (err)
            return err;
        break;
    default:
        CCTRL_ERR(CCTRL_DBG_PMBIO, "BAD type %d op %d", type, write);
        return -EINVAL;
    }

    if (alen < 1 || alen > 4) {
        CCTRL_ERR(CCTRL_DBG_PMBIO, "Bad address len %d", alen);
        return -EINVAL;
    }
    if (dlen < 1 || dlen > 4) {
        CCTRL_ERR(CCTRL_DBG_PMBIO, "Bad data len %d", dlen);
        return -EINVAL;
    }
    if (alen <= 2) {
        err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS, alen - 1);
        if (err)
            return err;
        err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC_BYTE_CMD, 0);
        if (err)
            return err;
    } else {
        err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS, 0);
        if (err)
            return err;
        err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC_BYTE_CMD, alen - 1);
        if (err)
            return err;
    }
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC_BYTE_DATA, dlen - 1);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC2_NUM_DEV_IN_CMD, 0);
    if (err)
        return err;
    return 0;
}

static const cc_ctrl_t pmb_data_reg[4] = {
    CCTRL_SS_PM_12C_RW_DATA_REG, CCTRL_SS_PM_I2C_RW_DATA_REG1, CCTRL_SS_PM_I2C_RW_DATA_REG2,
    CCTRL_SS_PM_I2C_RW_DATA_REG3};

/* Offset and data, with data register 0 last: writing it starts the
 * transfer. */
static int pmb_send(atw_device_t type, unsigned short offset, const unsigned char *buf,
                    unsigned int dlen)
{
    int err, i;

    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_CMD_REG0, offset & 0xff);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_CMD_REG1, offset >> 8);
    if (err)
        return err;
    for (i = 3; i >= 1; i--) {
        if ((unsigned int)i < dlen) {
            err = sys_card_ctrl_set_reg_field(pmb_data_reg[i], buf[i]);
            if (err)
                return err;
        }
    }
    err = sys_card_ctrl_set_reg_field(pmb_data_reg[0], buf[0]);
    if (err)
        return err;
    if (type == ATW_BOARD_SPROM)
        msleep(5);
    return cctrl_wait_bus_busy();
}

static int pmb_read(atw_device_t type, unsigned char addr, unsigned short offset,
                    unsigned char *buf, unsigned int dlen)
{
    unsigned int v;
    int err, i;

    err = pmb_setup(type, 0, 1, dlen);
    if (err)
        return err;
    err = cctrl_wait_bus_busy();
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_DEV_ADDR_REG, (addr << 1) | 1);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_CMD_REG0, offset & 0xff);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_CMD_REG1, offset >> 8);
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_RW_DATA_REG, 0);
    if (err)
        return err;
    err = cctrl_wait_bus_busy();
    if (err)
        return err;
    memset(buf, 0, dlen);
    for (i = 3; i >= 0; i--) {
        if ((unsigned int)i >= dlen)
            continue;
        err = sys_card_ctrl_get_reg_field(pmb_data_reg[i], &v);
        if (err)
            return err;
        buf[i] = v & 0xff;
    }
    return 0;
}

static unsigned char pmb_byte(const unsigned char *buf, unsigned int dlen, unsigned int i)
{
    return buf && i < dlen && dlen <= 4 ? buf[i] : 0;
}

int cctrl_pmb_direct_read(atw_device_t type, unsigned char addr, unsigned short offset,
                          unsigned char *buf, unsigned int dlen)
{
    int rc;

    CCTRL_DBG(CCTRL_DBG_PMBIO, "type %d addr 0x%x alen %d dlen %d off %d", type, addr, 1, dlen,
              offset);
    if (!buf)
        return -EINVAL;
    rc = cctrl_lock_pmb_direct();
    if (rc)
        return rc;
    rc = pmb_read(type, addr, offset, buf, dlen);
    cctrl_unlock_pmb_direct();
    CCTRL_DBG(CCTRL_DBG_PMBIO, "Return: %d data %x:%x:%x:%x", -rc, pmb_byte(buf, dlen, 0),
              pmb_byte(buf, dlen, 1), pmb_byte(buf, dlen, 2), pmb_byte(buf, dlen, 3));
    return rc;
}

static int pmb_write(atw_device_t type, unsigned char addr, unsigned short offset,
                     const unsigned char *buf, unsigned int dlen)
{
    int err;

    err = pmb_setup(type, 1, 1, dlen);
    if (err)
        return err;
    err = cctrl_wait_bus_busy();
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_DEV_ADDR_REG, addr << 1);
    if (err)
        return err;
    return pmb_send(type, offset, buf, dlen);
}

int cctrl_pmb_direct_write(atw_device_t type, unsigned char addr, unsigned short offset,
                           unsigned char *buf, unsigned int dlen)
{
    int rc;

    CCTRL_DBG(CCTRL_DBG_PMBIO, "type %d addr 0x%x alen %d dlen %d off %d val 0x%x", type, addr, 1,
              dlen, offset, pmb_byte(buf, dlen, 0));
    if (!buf)
        return -EINVAL;
    rc = cctrl_lock_pmb_direct();
    if (rc)
        return rc;
    rc = pmb_write(type, addr, offset, buf, dlen);
    cctrl_unlock_pmb_direct();
    CCTRL_DBG(CCTRL_DBG_PMBIO, "Return: %d wrote %x:%x:%x:%x", -rc, pmb_byte(buf, dlen, 0),
              pmb_byte(buf, dlen, 1), pmb_byte(buf, dlen, 2), pmb_byte(buf, dlen, 3));
    return rc;
}

static const cc_ctrl_t pmb_dev_reg[3] = {
    CCTRL_SS_PM_I2C_DEV1_ADDR_REG, CCTRL_SS_PM_I2C_DEV2_ADDR_REG, CCTRL_SS_PM_I2C_DEV3_ADDR_REG};

static int pmb_group_write(atw_device_t type, unsigned int ndev, const unsigned char *addrs,
                           unsigned short offset, const unsigned char *buf, unsigned int dlen)
{
    unsigned int i;
    int err;

    err = pmb_setup(type, 1, 1, dlen);
    if (err)
        return err;
    err = cctrl_wait_bus_busy();
    if (err)
        return err;
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_I2CC2_NUM_DEV_IN_CMD, ndev - 1);
    if (err)
        return err;
    for (i = 1; i < ndev; i++) {
        err = sys_card_ctrl_set_reg_field(pmb_dev_reg[i - 1], addrs[i] << 1);
        if (err)
            return err;
    }
    err = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_12C_DEV_ADDR_REG, addrs[0] << 1);
    if (err)
        return err;
    return pmb_send(type, offset, buf, dlen);
}

int cctrl_pmb_direct_repeat_write(atw_device_t type, unsigned int group, unsigned int ndev,
                                  const unsigned char *addrs, unsigned short offset,
                                  unsigned char *buf, unsigned int dlen)
{
    int rc;

    CCTRL_DBG(CCTRL_DBG_PMBIO, "type %d group %d ndev %d addr %x,%x,%x,%x alen %d dlen %d off %d val 0x%x",
              type, group, ndev, pmb_byte(addrs, ndev, 0), pmb_byte(addrs, ndev, 1),
              pmb_byte(addrs, ndev, 2), pmb_byte(addrs, ndev, 3), 1, dlen, offset,
              pmb_byte(buf, dlen, 0));
    /* 0 devices would write -1 into the device count */
    if (ndev < 1 || ndev > 4 || !addrs || !buf) {
        CCTRL_ERR(CCTRL_DBG_PMBIO, "Bad device count %d", ndev);
        return -EINVAL;
    }
    rc = cctrl_lock_pmb_direct();
    if (rc)
        return rc;
    rc = pmb_group_write(type, ndev, addrs, offset, buf, dlen);
    cctrl_unlock_pmb_direct();
    CCTRL_DBG(CCTRL_DBG_PMBIO, "Return: %d rwrote %x:%x:%x:%x", -rc, pmb_byte(buf, dlen, 0),
              pmb_byte(buf, dlen, 1), pmb_byte(buf, dlen, 2), pmb_byte(buf, dlen, 3));
    return rc;
}
