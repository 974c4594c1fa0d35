/* Port LED controls: per LED class a force, blink and invert switch, and
 * per port and class the forced data bit, in the class configuration
 * registers of both halves of the chip. */
#include "sw_phy.h"

const GT_SW_LED_REG swLedReg = {
    .ledCtrl = {0x04004100, 0x05004100},
    .classConfig = {{0x04004108, 0x05004108},
                    {0x04804108, 0x05804108},
                    {0x0400410C, 0x0500410C},
                    {0x0480410C, 0x0580410C},
                    {0x04804100, 0x05804100}},
    .groupConfig = {{0x04004104, 0x05004104}, {0x04804104, 0x05804104}},
};

/* The class's configuration pair: classes 0-1, 2-3, then one each. */
static int class_pair(GT_LED_CLASS c)
{
    if (c <= GT_LED_CLASS_1)
        return 0;
    if (c <= GT_LED_CLASS_3)
        return 1;
    return (int)c - 2;
}

/* Odd classes of the shared pairs use the upper half-word. */
static u8 class_shift(GT_LED_CLASS c)
{
    return (c == GT_LED_CLASS_1 || c == GT_LED_CLASS_3) ? 16 : 0;
}

syserr_t ledSetManipulation(GT_LED_CLASS ledClass, GT_LED_OP op, bool enabled)
{
    static const u8 op_bit[3] = {12, 13, 15};
    int pair, i;

    if ((u32)ledClass > GT_LED_CLASS_6)
        return SYSERR_EOBCSW_OUT_OF_RANGE;
    if ((u32)op > GT_LED_INVERT_OP)
        return SYSERR_EOBCSW_BAD_PARAM;
    pair = class_pair(ledClass);
    for (i = 0; i < 2; i++)
        if (hwPpSetRegField(0, swLedReg.classConfig[pair][i], (u8)(op_bit[op] + class_shift(ledClass)), 1,
                            enabled))
            return SYSERR_EOBCSW_HW_ERROR;
    return 0;
}

syserr_t ledSetForceData(GT_LPORT port, GT_LED_CLASS ledClass, bool forceData)
{
    u8 p = GT_LPORT_PORT(port);
    u8 bit;
    int idx;

    if (port < 0 || ((u32)port >> 16) != 0 || !gtSysPpIsValid(GT_LPORT_DEV(port)))
        return SYSERR_EOBCSW_FAILURE;
    /* a larger port would land on another port's bit */
    if (p > 23)
        return SYSERR_EOBCSW_BAD_PARAM;
    if ((u32)ledClass > GT_LED_CLASS_6)
        return SYSERR_EOBCSW_OUT_OF_RANGE;
    idx = p < 12 ? 0 : 1;
    bit = (u8)(p - 12 * idx + class_shift(ledClass));
    if (hwPpSetRegField(GT_LPORT_DEV(port), swLedReg.classConfig[class_pair(ledClass)][idx], bit, 1, forceData))
        return SYSERR_EOBCSW_HW_ERROR;
    return 0;
}
