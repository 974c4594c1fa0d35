/* External PHY registers through the chip's two SMI masters: a command
 * word written to the master's register, then that register read until
 * the master shows the read data (or no longer busy). */
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include "sw_phy.h"

const u32 SW_SMI_BaseAddr[2] = {0x04004054, 0x05004054};

/* One command and its polls at a time, so two callers never take each
 * other's data; taken outside the register transport's locks. */
static DEFINE_SPINLOCK(smi_phy_spin_lock);

/* The port's device, master register and PHY address. */
static syserr_t phy_target(GT_LPORT port, u8 reg, u8 *dev, u32 *master, u32 *phyAddr)
{
    GT_PP_PHY_INFO info = 0;

    if (port < 0 || ((u32)port >> 16) != 0 || !gtSysPpIsValid(GT_LPORT_DEV(port)))
        return SYSERR_EOBCSW_BAD_PARAM;
    /* a register number above 31 would reach the command bits */
    if (reg > 31)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (gtSysGetPpPortPhyAddr(GT_LPORT_DEV(port), GT_LPORT_PORT(port), &info))
        return SYSERR_EOBCSW_FAILURE;
    if (GT_PHY_SMI_ID(info) > 1)
        return SYSERR_EOBCSW_BAD_PARAM;
    *dev = GT_LPORT_DEV(port);
    *master = SW_SMI_BaseAddr[GT_PHY_SMI_ID(info)];
    *phyAddr = GT_PHY_ADDR(info);
    return 0;
}

/* Writes the command, then reads the master until (value & mask) == want. */
static syserr_t phy_command(u8 dev, u32 master, u32 cmd, u32 mask, u32 want, u32 *last)
{
    syserr_t rc;
    u32 v = 0;
    int i;

    spin_lock_bh(&smi_phy_spin_lock);
    rc = hwPpWriteRegister(dev, master, cmd);
    for (i = 0; !rc && i < SW_SMI_MASTER_POLLS; i++) {
        rc = hwPpReadRegister(dev, master, &v);
        if (!rc && (v & mask) == want)
            break;
    }
    spin_unlock_bh(&smi_phy_spin_lock);
    if (rc)
        return rc;
    if (i == SW_SMI_MASTER_POLLS)
        return SYSERR_EOBCSW_TIMEOUT;
    *last = v;
    return 0;
}

syserr_t psmiReadPortSmiPhyRegister(GT_LPORT port, u8 reg, u16 *value)
{
    u32 master, phyAddr, v = 0;
    u8 dev;
    syserr_t rc;

    if (!value)
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = phy_target(port, reg, &dev, &master, &phyAddr);
    if (rc)
        return rc;
    rc = phy_command(dev, master, phyAddr << 16 | (u32)reg << 21 | SW_SMI_READ_CMD, SW_SMI_READ_VALID,
                     SW_SMI_READ_VALID, &v);
    if (rc)
        return rc;
    *value = (u16)v;
    return 0;
}

syserr_t psmiWritePortPhyRegister(GT_LPORT port, u8 reg, u16 data)
{
    u32 master, phyAddr, v = 0;
    u8 dev;
    syserr_t rc;

    rc = phy_target(port, reg, &dev, &master, &phyAddr);
    if (rc)
        return rc;
    return phy_command(dev, master, phyAddr << 16 | (u32)reg << 21 | data, SW_SMI_BUSY, 0, &v);
}

syserr_t psmiGetPortPhyId(GT_LPORT port, u32 *id)
{
    u16 hi = 0, lo = 0;
    syserr_t rc;

    if (!id)
        return SYSERR_EOBCSW_BAD_PARAM;
    *id = 0;
    rc = psmiReadPortSmiPhyRegister(port, PHY_ID0, &hi);
    if (!rc)
        rc = psmiReadPortSmiPhyRegister(port, PHY_ID1, &lo);
    if (rc)
        return rc;
    *id = (u32)hi << 16 | lo;
    return 0;
}
