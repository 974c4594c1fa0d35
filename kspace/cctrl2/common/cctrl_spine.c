/* Devices behind the spine two-wire controllers, reached byte by byte by
 * driving a controller whose registers sit behind the power-management
 * FPGA's two-wire interface (twobus services 448 and 449). Entered with
 * atw_lock held; twobus takes its channel semaphore inside. */
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <plat/srv.h>
#include "cctrl_priv.h"
#include "fatw_params.h"

#define STW_DEV_ADDR 0x20
#define STW_REG_CTRL 0x05 /* bit 5 claims the controller */
#define STW_REG_MODE 0x0f
#define STW_REG_ADDR 0x18
#define STW_REG_OFF 0x19
#define STW_REG_ZERO 0x1a
#define STW_REG_DATA 0x1b
#define STW_REG_STATUS 0x1c /* bit 0 busy, bit 1 NACK */
#define STW_REG_LEN 0x4a
#define STW_CLAIM 0x20
#define STW_MODE_BIT 0x10
#define STW_POLLS 300
#define STW_NAP_EVERY 50

static unsigned short stw_cmd(unsigned int inst, unsigned int reg)
{
    return (unsigned short)((((inst + 21) & 0x1f) << 8) | reg);
}

static int stw_rd(unsigned int inst, unsigned int reg, unsigned char *v)
{
    fatw_read_param_t p;
    int rc;

    memset(&p, 0, sizeof(p));
    p.channel = FATW_CHANNEL_PWRMGMT;
    p.busToUse = SMB_USE_BUS_ANY;
    p.devAddr = STW_DEV_ADDR;
    p.cmdReg = stw_cmd(inst, reg);
    p.data = v;
    p.access_size = 1;
    rc = sys_srv_invoke(SYSSRV_FATW_READ_STUB, &p);
    CCTRL_DBG(CCTRL_DBG_STW, "Reg 0x%x: 0x%x", reg, *v);
    return rc;
}

static int stw_wr(unsigned int inst, unsigned int reg, unsigned char v)
{
    fatw_write_param_t p;

    memset(&p, 0, sizeof(p));
    p.channel = FATW_CHANNEL_PWRMGMT;
    p.busToUse = SMB_USE_BUS_ANY;
    p.devAddr = STW_DEV_ADDR;
    p.cmdReg = stw_cmd(inst, reg);
    p.data = v;
    p.data_array[0] = v;
    p.access_size = 1;
    CCTRL_DBG(CCTRL_DBG_STW, "Writing reg 0x%x: 0x%x", reg, v);
    return sys_srv_invoke(SYSSRV_FATW_WRITE_STUB, &p);
}

/* Read-modify-write of one register: set or clear the bits of mask. */
static int stw_rmw(unsigned int inst, unsigned int reg, unsigned char mask, int set)
{
    unsigned char v = 0;
    int rc = stw_rd(inst, reg, &v);

    if (rc < 0)
        return rc;
    return stw_wr(inst, reg, set ? (unsigned char)(v | mask) : (unsigned char)(v & ~mask));
}

/* 300 readings 50 us apart, with a one-jiffy nap after every 50th that
 * still shows busy. which is 1 or 2 for the log line. */
static int stw_busy_poll(unsigned int inst, int which, unsigned char *status)
{
    int i, rc;

    for (i = 1; i <= STW_POLLS; i++) {
        udelay(50);
        rc = stw_rd(inst, STW_REG_STATUS, status);
        if (rc < 0)
            return rc;
        if (!(*status & 1))
            return 0;
        if (i % STW_NAP_EVERY == 0)
            schedule_timeout_uninterruptible(1);
    }
    CCTRL_ERR(CCTRL_DBG_STW, "I2C busy %d", which);
    return -ETIMEDOUT;
}

/* Steps 2 to 7 of a transfer: length code, mode, address phase, data
 * phase and the NACK check. */
static int stw_xfer(unsigned int inst, unsigned char len_code, unsigned char addr_byte,
                    unsigned char offset, unsigned char data)
{
    unsigned char st = 0;
    int rc;

    rc = stw_wr(inst, STW_REG_LEN, len_code);
    if (rc < 0 && len_code)
        return rc;
    udelay(50);
    rc = stw_rmw(inst, STW_REG_MODE, STW_MODE_BIT, 0);
    if (rc < 0)
        return rc;
    udelay(50);
    if ((rc = stw_wr(inst, STW_REG_ADDR, addr_byte)) < 0 ||
        (rc = stw_wr(inst, STW_REG_OFF, offset)) < 0 || (rc = stw_wr(inst, STW_REG_ZERO, 0)) < 0)
        return rc;
    rc = stw_busy_poll(inst, 1, &st);
    if (rc < 0)
        return rc;
    rc = stw_wr(inst, STW_REG_DATA, data);
    if (rc < 0)
        return rc;
    rc = stw_busy_poll(inst, 2, &st);
    if (rc < 0)
        return rc;
    if (st & 2) {
        CCTRL_ERR(CCTRL_DBG_STW, "I2C NACK");
        return -ENOTCONN;
    }
    return 0;
}

/* Once the claim succeeded the release always runs, so an error never
 * leaves the controller claimed; the first error is returned. */
static int stw_release(unsigned int inst, int write, int rc)
{
    int rel = stw_rmw(inst, STW_REG_CTRL, STW_CLAIM, 0);

    udelay(50);
    if (rel < 0) {
        if (write)
            CCTRL_ERR(CCTRL_DBG_STW, "fatw_write_sse() FAILED (%d)", rel);
        else
            CCTRL_ERR(CCTRL_DBG_STW, "fatw_read_sse() FAILED (%d)", rel);
    }
    return rc < 0 ? rc : rel;
}

static int atw_spine_read_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                                unsigned short offset, unsigned char *buf)
{
    int rc;

    CCTRL_DBG(CCTRL_DBG_STW, "type %d inst %d addr 0x%x offset %d", type, inst, addr, offset);
    CCTRL_DBG(CCTRL_DBG_STW, "Reading reg 0x%x, cmd_reg = 0x%x", offset, stw_cmd(inst, 0));
    rc = stw_rmw(inst, STW_REG_CTRL, STW_CLAIM, 1);
    if (rc < 0)
        return rc;
    udelay(50);
    rc = stw_xfer(inst, 0, (unsigned char)(addr * 2 + 1), (unsigned char)offset, 0);
    if (!rc)
        rc = stw_rd(inst, STW_REG_DATA, buf);
    return stw_release(inst, 0, rc);
}

static int atw_spine_write_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                                 unsigned short offset, unsigned char val)
{
    int rc;

    CCTRL_DBG(CCTRL_DBG_STW, "type %d inst %d addr 0x%x offset %d", type, inst, addr, offset);
    rc = stw_rmw(inst, STW_REG_CTRL, STW_CLAIM, 1);
    if (rc < 0)
        return rc;
    udelay(50);
    rc = stw_xfer(inst, 0, (unsigned char)(addr * 2), (unsigned char)offset, val);
    return stw_release(inst, 1, rc);
}

static int atw_spine_read_multi(atw_device_t type, unsigned int inst, unsigned char addr,
                                unsigned short offset, unsigned char *buf)
{
    static const unsigned char more[] = {0x4d, 0x4e, 0x4f};
    unsigned int n, i;
    int rc, close;

    CCTRL_DBG(CCTRL_DBG_STW, "type %d inst %d addr 0x%x offset %d", type, inst, addr, offset);
    if (type < ATW_SPINE_2_BYTES || type > ATW_SPINE_4_BYTES) {
        CCTRL_ERR(CCTRL_DBG_STW, "Error, Unsupported type %d", type);
        return -1;
    }
    n = (unsigned int)(type - ATW_SPINE_2_BYTES) + 2;
    rc = stw_xfer(inst, (unsigned char)(8 * (n - 1)), (unsigned char)(addr * 2 + 1),
                  (unsigned char)offset, 0);
    if (!rc)
        rc = stw_rd(inst, STW_REG_DATA, &buf[0]);
    for (i = 1; !rc && i < n; i++)
        rc = stw_rd(inst, more[i - 1], &buf[i]);
    if (!rc) {
        CCTRL_DBG(CCTRL_DBG_STW, "Reg 0x%x: 0x%x 0x%x", STW_REG_DATA, buf[0], buf[1]);
        udelay(50);
    }
    close = stw_wr(inst, STW_REG_LEN, 0);
    return rc < 0 ? rc : close;
}

/* Every byte comes from the same offset; the first failure ends the
 * transfer and is returned as it is. */
int atw_spine_read(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                   unsigned char *buf, unsigned int count)
{
    unsigned int i;
    int rc;

    CCTRL_DBG(CCTRL_DBG_STW, "type %d inst %d addr 0x%x offset %d count %d", type, inst, addr,
              offset, count);
    if (type >= ATW_SPINE_2_BYTES && type <= ATW_SPINE_4_BYTES) {
        if (count < (unsigned int)(type - ATW_SPINE_2_BYTES) + 2)
            return -EINVAL;
        rc = atw_spine_read_multi(type, inst, addr, offset, buf);
        if (rc)
            CCTRL_ERR(CCTRL_DBG_STW, "atw_spine_read_multi() FAILED rc 0x%x", rc);
        return rc;
    }
    for (i = 0; i < count; i++) {
        rc = atw_spine_read_uint8(type, inst, addr, offset, &buf[i]);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_STW, "atw_spine_read_uint8() FAILED");
            return rc;
        }
    }
    return 0;
}

int atw_spine_write(atw_device_t type, unsigned int inst, unsigned char addr,
                    unsigned short offset, unsigned char *buf, unsigned int count)
{
    unsigned int i;
    int rc;

    for (i = 0; i < count; i++) {
        rc = atw_spine_write_uint8(type, inst, addr, offset, buf[i]);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_STW, "atw_spine_write_uint8() FAILED");
            return rc;
        }
    }
    return 0;
}
