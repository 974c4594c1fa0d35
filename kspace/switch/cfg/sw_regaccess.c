/* Register transport: 32-bit chip registers through the chip's SMI slave,
 * whose 16-bit registers boardctl reaches on the I/O FPGA's MDIO master;
 * field access, the packet-processor record and port expansion. */
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/bug.h>
#include <linux/string.h>
#pragma GCC visibility push(default)
#include "cctrl_tw.h"
#pragma GCC visibility pop
#include "sw_cfg.h"

/* SMI slave registers */
#define SMI_WR_ADDR_HI 0
#define SMI_WR_ADDR_LO 1
#define SMI_WR_DATA_HI 2
#define SMI_WR_DATA_LO 3
#define SMI_RD_ADDR_HI 4
#define SMI_RD_ADDR_LO 5
#define SMI_RD_DATA_HI 6
#define SMI_RD_DATA_LO 7
#define SMI_STATUS 31
#define SMI_STATUS_READ_READY 0x1
#define SMI_STATUS_WRITE_DONE 0x2
#define SMI_POLLS 10000

const u32 SW_PORT_BaseAddr[4] = {0x04000000, 0x04800000, 0x05000000, 0x05800000};
const u32 SW_MAC_MIB_BaseAddr[4] = {0x04010000, 0x04810000, 0x05010000, 0x05810000};

const GT_PP_INFO gtDevInfo = {
    .deviceId = 0x0D1411AB,
    .accessMode = 1,
    .baseAddr = 16,
    .numOfPorts = 24,
    .cpuPortNum = 30,
    .portList = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0},
    .phyAddrList = {0},
    .portType = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2},
    .cascadePortsMap = 0,
    .baseXPortsMap = 0,
    .toCascadePort = 0xFF,
    .toCpuPort = 0xFF,
    .dev_num = 16,
};

GT_PP_INFO PSSG_PP_Info[1];
u32 PSS_PP_VALID = 1;
u32 PSS_CSCD_BMP;
u32 dev_num;

/* smi_rmw_spin_lock is taken outside smi_rw_spin_lock. */
static spinlock_t smi_rw_spin_lock;
static spinlock_t smi_rmw_spin_lock;

int platformReadSmi(u8 smiAddr, u32 reg, u32 *value)
{
    unsigned char buf[2] = {0, 0};
    int rc = sys_cctrl_tw_read(CCTRL_TW_TYPE_MDIO_SWITCH, smiAddr, 0, reg, buf, 2, 1);

    *value = (u32)buf[0] << 8 | buf[1];
    return rc;
}

int platformWriteSmi(u8 smiAddr, u32 reg, u32 value)
{
    unsigned char buf[2];

    buf[0] = (unsigned char)(value >> 8);
    buf[1] = (unsigned char)value;
    return sys_cctrl_tw_write(CCTRL_TW_TYPE_MDIO_SWITCH, smiAddr, 0, reg, buf, 2, 1);
}

void my_delay(void)
{
    mdelay(1);
}

/* Reads the status until the bit shows; the last read's value is not
 * looked at. */
static syserr_t smi_poll(u8 smiAddr, u32 bit)
{
    u32 st = 0;
    int i, rc;

    for (i = 0; i < SMI_POLLS; i++) {
        rc = platformReadSmi(smiAddr, SMI_STATUS, &st);
        if (rc)
            return rc;
        mdelay(1);
        if (i < SMI_POLLS - 1 && (st & bit))
            return 0;
    }
    return SYSERR_EOBCSW_FAILURE;
}

syserr_t hwIfSmiWriteReg(u8 smiAddr, u32 regAddr, u32 value)
{
    int rc;

    if ((rc = platformWriteSmi(smiAddr, SMI_WR_ADDR_HI, regAddr >> 16)) ||
        (rc = platformWriteSmi(smiAddr, SMI_WR_ADDR_LO, regAddr & 0xffff)) ||
        (rc = platformWriteSmi(smiAddr, SMI_WR_DATA_HI, value >> 16)) ||
        (rc = platformWriteSmi(smiAddr, SMI_WR_DATA_LO, value & 0xffff)))
        return rc;
    return smi_poll(smiAddr, SMI_STATUS_WRITE_DONE);
}

syserr_t hwIfSmiReadReg(u8 smiAddr, u32 regAddr, u32 *value)
{
    u32 hi = 0, lo = 0;
    int rc;

    if ((rc = platformWriteSmi(smiAddr, SMI_RD_ADDR_HI, regAddr >> 16)) ||
        (rc = platformWriteSmi(smiAddr, SMI_RD_ADDR_LO, regAddr & 0xffff)))
        return rc;
    rc = smi_poll(smiAddr, SMI_STATUS_READ_READY);
    if (rc)
        return rc;
    if ((rc = platformReadSmi(smiAddr, SMI_RD_DATA_HI, &hi)) ||
        (rc = platformReadSmi(smiAddr, SMI_RD_DATA_LO, &lo)))
        return rc;
    *value = hi << 16 | (lo & 0xffff);
    return 0;
}

syserr_t hwIfSmiInitDriver(void)
{
    return 0;
}

syserr_t driverHwCntlInit(void)
{
    spin_lock_init(&smi_rw_spin_lock);
    spin_lock_init(&smi_rmw_spin_lock);
    return hwIfSmiInitDriver();
}

static u32 field_mask(u8 off, u8 len)
{
    if ((u32)off + len >= 32)
        return off >= 32 ? 0 : ~0u << off;
    return ((1u << (off + len)) - (1u << off));
}

syserr_t hwPpReadRegister(u8 devNum, u32 regAddr, u32 *value)
{
    u8 type, addr;
    syserr_t rc;

    if (gtSysGetPpDeviceAddr(devNum, &type, &addr))
        return SYSERR_EOBCSW_FAILURE;
    BUG_ON(in_irq());
    spin_lock_bh(&smi_rw_spin_lock);
    rc = hwIfSmiReadReg(addr, regAddr, value);
    spin_unlock_bh(&smi_rw_spin_lock);
    return rc;
}

syserr_t hwPpWriteRegister(u8 devNum, u32 regAddr, u32 value)
{
    u8 type, addr;
    syserr_t rc;

    if (gtSysGetPpDeviceAddr(devNum, &type, &addr))
        return SYSERR_EOBCSW_FAILURE;
    BUG_ON(in_irq());
    spin_lock_bh(&smi_rw_spin_lock);
    rc = hwIfSmiWriteReg(addr, regAddr, value);
    spin_unlock_bh(&smi_rw_spin_lock);
    return rc;
}

syserr_t hwPpGetRegField(u8 devNum, u32 regAddr, u8 fieldOffset, u8 fieldLength, u32 *fieldData)
{
    u32 v = 0;
    syserr_t rc = hwPpReadRegister(devNum, regAddr, &v);

    if (rc)
        return rc;
    *fieldData = (v & field_mask(fieldOffset, fieldLength)) >> fieldOffset;
    return 0;
}

syserr_t hwPpSetRegField(u8 devNum, u32 regAddr, u8 fieldOffset, u8 fieldLength, u32 fieldData)
{
    u32 mask = field_mask(fieldOffset, fieldLength), v = 0;
    syserr_t rc;

    if (!gtSysPpIsValid(devNum))
        return SYSERR_EOBCSW_FAILURE;
    BUG_ON(in_irq());
    spin_lock_bh(&smi_rmw_spin_lock);
    rc = hwPpReadRegister(devNum, regAddr, &v);
    if (!rc) {
        v = (v & ~mask) | ((fieldOffset < 32 ? fieldData << fieldOffset : 0) & mask);
        rc = hwPpWriteRegister(devNum, regAddr, v);
    }
    spin_unlock_bh(&smi_rmw_spin_lock);
    return rc;
}

syserr_t hwPpReadRegBitMask(u8 devNum, u32 regAddr, u32 mask, u32 *value)
{
    u32 v = 0;
    syserr_t rc = hwPpReadRegister(devNum, regAddr, &v);

    if (rc)
        return rc;
    *value = v & mask;
    return 0;
}

syserr_t hwPpWriteRegBitMask(u8 devNum, u32 regAddr, u32 mask, u32 value)
{
    u32 v = 0;
    syserr_t rc;

    if (!gtSysPpIsValid(devNum))
        return SYSERR_EOBCSW_FAILURE;
    BUG_ON(in_irq());
    spin_lock_bh(&smi_rmw_spin_lock);
    if (mask == 0xFFFFFFFFu) {
        rc = hwPpWriteRegister(devNum, regAddr, value);
    } else {
        rc = hwPpReadRegister(devNum, regAddr, &v);
        if (!rc)
            rc = hwPpWriteRegister(devNum, regAddr, (value & mask) | (v & ~mask));
    }
    spin_unlock_bh(&smi_rmw_spin_lock);
    return rc;
}

bool gtSysPpIsValid(u8 devNum)
{
    return devNum == 0 && (PSS_PP_VALID & 1);
}

syserr_t gtSysGetFirstAvailablePp(u8 *devNum, bool *found)
{
    if (gtSysPpIsValid(0) && PSSG_PP_Info[0].deviceId) {
        *devNum = 0;
        *found = true;
    } else {
        *found = false;
    }
    return 0;
}

syserr_t gtSysGetPpDeviceAddr(u8 devNum, u8 *type, u8 *devAddr)
{
    if (!gtSysPpIsValid(devNum))
        return SYSERR_EOBCSW_FAILURE;
    *type = 1;
    *devAddr = PSSG_PP_Info[0].baseAddr;
    return 0;
}

syserr_t gtSysGetPpPortPhyAddr(u8 devNum, u8 port, GT_PP_PHY_INFO *phyAddr)
{
    if (!gtSysPpIsValid(devNum) || port >= GT_MAX_PORTS)
        return SYSERR_EOBCSW_FAILURE;
    *phyAddr = PSSG_PP_Info[0].phyAddrList[port];
    return 0;
}

syserr_t gtSysGetPpPortNum(u8 devNum, u8 *numOfPorts)
{
    if (!gtSysPpIsValid(devNum))
        return SYSERR_EOBCSW_FAILURE;
    *numOfPorts = PSSG_PP_Info[0].numOfPorts;
    return 0;
}

syserr_t gtGetPortList(GT_LPORT port, GT_LPORT *portList, u8 *portListLen)
{
    if (GT_LPORT_IS_TRUNK(port) && GT_LPORT_PORT(port) != GT_CPU_PORT) {
        *portListLen = SW_TRUNK_MEMBERS;
        if (gtTrunkGetGroupMembers(port, portList, portListLen, NULL))
            return SYSERR_EOBCSW_FAILURE;
        return 0;
    }
    if ((!GT_LPORT_IS_TRUNK(port) && gtSysPpIsValid(GT_LPORT_DEV(port)) &&
         GT_LPORT_PORT(port) < PSSG_PP_Info[0].numOfPorts && ((u32)port >> 16) == 0) ||
        GT_LPORT_PORT(port) == GT_CPU_PORT) {
        portList[0] = port;
        *portListLen = 1;
        return 0;
    }
    return SYSERR_EOBCSW_BAD_PARAM;
}

u32 internalGprtGetRegAddress(u8 port, u8 type)
{
    u32 g = port / 6, i;

    if (g > 3)
        g = 3;
    i = port - 6 * g;
    if (type == SW_GOP_SERIAL_PARAMETERS)
        return SW_PORT_BaseAddr[g] + 0x4018;
    return SW_PORT_BaseAddr[g] + i * 0x100 + (u32)type * 4;
}

u32 internalGcntGetCounterAddress(u8 port, u8 counter)
{
    u32 k = counter == 0 ? 0 : counter <= 13 ? 4 : 8;

    return SW_MAC_MIB_BaseAddr[port / 6] + (port % 6) * 0x80 + (u32)counter * 4 + k;
}
