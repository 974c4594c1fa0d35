// The PHY, cable-test, DSCP and LED operations as the tests call them, in
// plain C types (sw_phy.h is kernel code).
#ifndef SW_PHY_TEST_API_H
#define SW_PHY_TEST_API_H

#include "sw_test_api.h"

#ifndef SYSERR_EOBCSW_OUT_OF_RANGE
#define SYSERR_EOBCSW_OUT_OF_RANGE 0x40E60002
#endif

extern "C" {

struct GT_VCT_STATUS {
    int testStatus;
    uint8_t errCableLen;
};

struct GT_CABLE_STATUS {
    GT_VCT_STATUS cableStatus[4];
    int normalCableLen;
    int phyType;
    int phyModel;
};
static_assert(sizeof(GT_CABLE_STATUS) == 44, "cable status record");

struct GT_COS {
    uint8_t userPriority;
    int dropPrecedence;
    uint8_t trafficClass;
};

enum { GT_TEST_FAIL, GT_NORMAL_CABLE, GT_OPEN_CABLE, GT_SHORT_CABLE, GT_IMPEDANCE_MISMATCH };
enum { GT_LESS_THAN_50M, GT_50M_80M, GT_80M_110M, GT_110M_140M, GT_MORE_THAN_140, GT_UNKNOWN_LEN };
enum { PHY_100M, PHY_1000M, PHY_10000M, PHY_1000M_B, PHY_1000M_MP };
enum { DP_GREEN, DP_YELLOW, DP_RED };
enum { GT_LED_FORCE_OP, GT_LED_BLINK_OP, GT_LED_INVERT_OP };

syserr_t psmiReadPortSmiPhyRegister(GT_LPORT port, uint8_t reg, uint16_t *value);
syserr_t psmiWritePortPhyRegister(GT_LPORT port, uint8_t reg, uint16_t data);
syserr_t psmiGetPortPhyId(GT_LPORT port, uint32_t *id);
syserr_t vctGetCableDiag(GT_LPORT port, GT_CABLE_STATUS *status);
syserr_t gtSetDscpToCos(uint8_t dscp, GT_COS cos);
syserr_t gtGetDscpToCos(uint8_t dscp, GT_COS *cos);
syserr_t gcosSetPortDscpMapEnable(GT_LPORT port, bool toTc, bool toDp, bool toUp);
syserr_t gcosGetPortDscpMapEnable(GT_LPORT port, bool *toTc, bool *toDp, bool *toUp);
syserr_t ledSetManipulation(int ledClass, int op, bool enabled);
syserr_t ledSetForceData(GT_LPORT port, int ledClass, bool forceData);
}

#endif
