/* External PHYs behind the chip's two SMI masters, the virtual cable test,
 * the DSCP-to-class-of-service map and the port LED controls. */
#ifndef SW_PHY_H
#define SW_PHY_H

#include "sw_cfg.h"

/* ---- PHY register access (sw_phy.c) ---- */
enum {
    PHY_CNTRL = 0,
    PHY_STATUS = 1,
    PHY_ID0 = 2,
    PHY_ID1 = 3,
    PHY_SPEC_STATUS = 17,
    GE_PHY_EXT_ADDR = 22,
    FE_PHY_CABLE_DIAG1 = 26,
    FE_PHY_CABLE_DIAG2 = 27,
    EXT_PHY_STATUS = 27,
    GE_PHY_CABLE_DIAG = 28,
    PHY_REG29 = 29,
    PHY_REG30 = 30,
    PHY_REG31 = 31,
};

#define GT_PHY_SMI_ID(info) ((u8)((info) & 7))
#define GT_PHY_ADDR(info) ((u8)((info) >> 3))

/* The SMI master command register: PHY address bits 16-20, register
 * bits 21-25, read command bit 26, read valid bit 27, busy bit 28. */
#define SW_SMI_READ_CMD (1u << 26)
#define SW_SMI_READ_VALID (1u << 27)
#define SW_SMI_BUSY (1u << 28)
/* Reads of the master register before an access is given up. */
#define SW_SMI_MASTER_POLLS 10000

extern const u32 SW_SMI_BaseAddr[2];

syserr_t psmiReadPortSmiPhyRegister(GT_LPORT port, u8 reg, u16 *value);
syserr_t psmiWritePortPhyRegister(GT_LPORT port, u8 reg, u16 data);
syserr_t psmiGetPortPhyId(GT_LPORT port, u32 *id);

/* ---- virtual cable test (sw_vct.c) ---- */
typedef enum {
    GT_TEST_FAIL = 0,
    GT_NORMAL_CABLE = 1,
    GT_OPEN_CABLE = 2,
    GT_SHORT_CABLE = 3,
    GT_IMPEDANCE_MISMATCH = 4
} GT_TEST_STATUS;

typedef enum {
    GT_LESS_THAN_50M = 0,
    GT_50M_80M = 1,
    GT_80M_110M = 2,
    GT_110M_140M = 3,
    GT_MORE_THAN_140 = 4,
    GT_UNKNOWN_LEN = 5
} GT_NORMAL_CABLE_LEN;

typedef enum { PHY_100M = 0, PHY_1000M = 1, PHY_10000M = 2, PHY_1000M_B = 3, PHY_1000M_MP = 4 } GT_PHY_TYPES;

typedef enum {
    DEV_E104X = 2,
    DEV_EC010 = 3,
    DEV_E3082 = 8,
    DEV_E1112 = 9,
    DEV_E1149 = 10,
    DEV_E1111 = 12,
    DEV_E114X = 13,
    DEV_E1180 = 14
} GT_PHY_MODELS;

typedef struct {
    GT_TEST_STATUS testStatus;
    u8 errCableLen; /* metres */
} GT_VCT_STATUS;

#define GT_MDI_PAIR_NUM 4

typedef struct {
    GT_VCT_STATUS cableStatus[GT_MDI_PAIR_NUM];
    GT_NORMAL_CABLE_LEN normalCableLen;
    GT_PHY_TYPES phyType;
    GT_PHY_MODELS phyModel;
} GT_CABLE_STATUS;

/* PHY ids the cable test knows. */
#define VCT_PHY_ID_MIN 0x01410C00u
#define VCT_PHY_ID_MAX 0x01410FFFu
/* Reads of a cable-test or reset bit before the test is given up. */
#define VCT_TEST_POLLS 60000
#define VCT_RESET_POLLS 10000

extern u16 reg_27_val;
extern u32 phy_link_st;
extern const u32 swPhyAddrReg[4];

syserr_t vctGetCableDiag(GT_LPORT port, GT_CABLE_STATUS *status);
syserr_t startTdrTestFe(GT_LPORT port);
syserr_t getCableStatus_Phy1000M(GT_LPORT port, u16 reg17, GT_CABLE_STATUS *status);
void analyzePhy100MVCTResult(u16 reg, GT_VCT_STATUS *pair);
syserr_t softReset(GT_LPORT port);
syserr_t enableTdrFe1WorkAround(GT_LPORT port);
syserr_t disableTdrFe1WorkAround(GT_LPORT port);
/* The PHY type of an id, or NOT_SUPPORTED. */
syserr_t vctPhyTypeOf(u32 id, GT_PHY_TYPES *type, GT_PHY_MODELS *model);
/* Distance in metres of a TDR byte: the 100M/1000M rule and the MP rule. */
u8 vctDistance(u8 b);
u8 vctDistanceMp(u8 b);

/* ---- DSCP map (sw_dscp.c) ---- */
typedef enum { DP_GREEN = 0, DP_YELLOW = 1, DP_RED = 2 } GT_DP_LEVEL;

typedef struct {
    u8 userPriority;
    GT_DP_LEVEL dropPrecedence;
    u8 trafficClass;
} GT_COS;

#define SW_DSCP_MAP_BASE 0x02040200u
#define SW_DSCP_MAP_ADDR(dscp) (SW_DSCP_MAP_BASE + ((u32)(dscp) / 2) * 4)

syserr_t gtSetDscpToCos(u8 dscp, GT_COS cos);
syserr_t gtGetDscpToCos(u8 dscp, GT_COS *cos);
syserr_t gcosSetPortDscpMapEnable(GT_LPORT port, bool toTc, bool toDp, bool toUp);
syserr_t gcosGetPortDscpMapEnable(GT_LPORT port, bool *toTc, bool *toDp, bool *toUp);

/* ---- LED control (sw_led.c) ---- */
typedef enum { GT_LED_FORCE_OP = 0, GT_LED_BLINK_OP = 1, GT_LED_INVERT_OP = 2 } GT_LED_OP;

typedef enum {
    GT_LED_CLASS_0 = 0, GT_LED_CLASS_1, GT_LED_CLASS_2, GT_LED_CLASS_3, GT_LED_CLASS_4, GT_LED_CLASS_5,
    GT_LED_CLASS_6, GT_LED_CLASS_7, GT_LED_CLASS_8, GT_LED_CLASS_9, GT_LED_CLASS_10, GT_LED_CLASS_11,
    GT_LED_CLASS_12, GT_LED_CLASS_13
} GT_LED_CLASS;

typedef struct {
    u32 ledCtrl[2];
    u32 classConfig[5][2];
    u32 groupConfig[2][2];
} GT_SW_LED_REG;

extern const GT_SW_LED_REG swLedReg;

syserr_t ledSetManipulation(GT_LED_CLASS ledClass, GT_LED_OP op, bool enabled);
syserr_t ledSetForceData(GT_LPORT port, GT_LED_CLASS ledClass, bool forceData);

#endif
