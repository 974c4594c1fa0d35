/* Virtual cable test: time-domain reflectometry run by the port's PHY,
 * with the chip's automatic polling of that PHY switched off meanwhile.
 * Each pair is reported open, short, failed, mismatched or normal, with
 * the distance to the fault in metres. */
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include "sw_phy.h"

#define TEST_BIT 0x8000
#define RESET_BIT 0x8000
#define POWER_DOWN_BIT 0x0800
#define PAIR_CODE(r) (((r) >> 13) & 3)
#define PAIR_BYTE(r) ((u8)((r) & 0xff))
#define CODE_NORMAL 0
#define CODE_SHORT 1
#define CODE_OPEN 2
#define CODE_FAIL 3
/* An open pair this near is measured again in the short-cable mode. */
#define FE_NEAR_OPEN_M 14
#define POLL_FIELD_OFF 31

u16 reg_27_val;
u32 phy_link_st;
const u32 swPhyAddrReg[4] = {0x04004030, 0x04804030, 0x05004030, 0x05804030};

/* reg_27_val and phy_link_st belong to one test at a time. */
static DEFINE_MUTEX(vct_lock);

static syserr_t rd(GT_LPORT port, u8 reg, u16 *v)
{
    return psmiReadPortSmiPhyRegister(port, reg, v);
}

static syserr_t wr(GT_LPORT port, u8 reg, u16 v)
{
    return psmiWritePortPhyRegister(port, reg, v);
}

static syserr_t set_bits(GT_LPORT port, u8 reg, u16 bits)
{
    u16 v = 0;
    syserr_t rc = rd(port, reg, &v);

    return rc ? rc : wr(port, reg, v | bits);
}

/* Reads the register until bit 15 clears. */
static syserr_t wait_clear(GT_LPORT port, u8 reg, int polls)
{
    u16 v = 0;
    syserr_t rc;
    int i;

    for (i = 0; i < polls; i++) {
        rc = rd(port, reg, &v);
        if (rc)
            return rc;
        if (!(v & TEST_BIT))
            return 0;
    }
    return SYSERR_EOBCSW_TIMEOUT;
}

/* Register 29 := a, then each value of register 30 in turn. */
static syserr_t hidden(GT_LPORT port, u16 a, const u16 *vals, int n)
{
    syserr_t rc = wr(port, PHY_REG29, a);
    int i;

    for (i = 0; !rc && i < n; i++)
        rc = wr(port, PHY_REG30, vals[i]);
    return rc;
}

static syserr_t hidden1(GT_LPORT port, u16 a, u16 b)
{
    return hidden(port, a, &b, 1);
}

/* Rounded half up; a byte below the cable's start gives 0. */
u8 vctDistance(u8 b)
{
    s32 x = (s32)b * 7861 - 188620;

    return x <= 0 ? 0 : (u8)((x + 5000) / 10000);
}

u8 vctDistanceMp(u8 b)
{
    if (b < 36)
        return 0;
    return (u8)(((s32)b * 8018 - 287510 + 5000) / 10000);
}

syserr_t vctPhyTypeOf(u32 id, GT_PHY_TYPES *type, GT_PHY_MODELS *model)
{
    u32 m = (id >> 4) & 0x3f, rev = id & 0xf;

    if (id < VCT_PHY_ID_MIN || id > VCT_PHY_ID_MAX)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    switch (m) {
    case DEV_EC010:
    case DEV_E1111:
    case DEV_E114X:
    case DEV_E1180:
        *type = PHY_1000M;
        break;
    case DEV_E3082:
        *type = PHY_100M;
        break;
    case DEV_E1112:
    case DEV_E1149:
        *type = PHY_1000M_MP;
        break;
    case DEV_E104X:
        /* revisions 3 and above are one family */
        if (rev < 3)
            return SYSERR_EOBCSW_NOT_SUPPORTED;
        *type = PHY_1000M_B;
        break;
    default:
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    }
    *model = (GT_PHY_MODELS)m;
    return 0;
}

void analyzePhy100MVCTResult(u16 reg, GT_VCT_STATUS *pair)
{
    u8 b = PAIR_BYTE(reg);

    switch (PAIR_CODE(reg)) {
    case CODE_OPEN:
        pair->testStatus = GT_OPEN_CABLE;
        pair->errCableLen = vctDistance(b);
        break;
    case CODE_SHORT:
        pair->testStatus = GT_SHORT_CABLE;
        pair->errCableLen = vctDistance(b);
        break;
    case CODE_FAIL:
        pair->testStatus = GT_TEST_FAIL;
        pair->errCableLen = 0;
        break;
    default:
        if (b == 0xFF) {
            pair->testStatus = GT_NORMAL_CABLE;
            pair->errCableLen = 0;
        } else {
            pair->testStatus = GT_IMPEDANCE_MISMATCH;
            pair->errCableLen = vctDistance(b);
        }
        break;
    }
}

/* A gigabit pair's result; true when the pair is normal. */
static bool analyze_ge_pair(u16 reg, GT_VCT_STATUS *pair, u8 (*dist)(u8))
{
    u8 b = PAIR_BYTE(reg);

    pair->errCableLen = 0;
    switch (PAIR_CODE(reg)) {
    case CODE_OPEN:
        pair->testStatus = GT_OPEN_CABLE;
        pair->errCableLen = dist(b);
        return false;
    case CODE_FAIL:
        pair->testStatus = GT_TEST_FAIL;
        return false;
    case CODE_SHORT:
        pair->testStatus = GT_SHORT_CABLE;
        pair->errCableLen = dist(b);
        return false;
    default:
        if (b == 0xFF || (reg >= 3619 && reg <= 3623)) {
            pair->testStatus = GT_NORMAL_CABLE;
            return true;
        }
        pair->testStatus = GT_IMPEDANCE_MISMATCH;
        pair->errCableLen = dist(b);
        return false;
    }
}

/* The length class of a normal cable from the PHY's status register. */
static GT_NORMAL_CABLE_LEN length_class(u16 reg17)
{
    u32 len = (reg17 >> 7) & 7;

    if ((reg17 & (1u << 10)) && (reg17 & 0xC000) == 0xC000 && len <= 4)
        return (GT_NORMAL_CABLE_LEN)len;
    return GT_UNKNOWN_LEN;
}

syserr_t softReset(GT_LPORT port)
{
    syserr_t rc = set_bits(port, PHY_CNTRL, RESET_BIT);

    return rc ? rc : wait_clear(port, PHY_CNTRL, VCT_RESET_POLLS);
}

syserr_t enableTdrFe1WorkAround(GT_LPORT port)
{
    return hidden1(port, 3, 0x6440);
}

syserr_t disableTdrFe1WorkAround(GT_LPORT port)
{
    return hidden1(port, 3, 0);
}

syserr_t startTdrTestFe(GT_LPORT port)
{
    u16 ctrl = 0;
    syserr_t rc, rrc;

    rc = rd(port, PHY_CNTRL, &ctrl);
    if (rc)
        return rc;
    rc = wr(port, PHY_CNTRL, 0xA100);
    if (!rc)
        rc = set_bits(port, FE_PHY_CABLE_DIAG1, TEST_BIT);
    if (!rc)
        rc = wait_clear(port, FE_PHY_CABLE_DIAG1, VCT_TEST_POLLS);
    /* the control register comes back whether the test ran or not */
    rrc = wr(port, PHY_CNTRL, ctrl | RESET_BIT);
    return rc ? rc : rrc;
}

/* One fast-ethernet test with its work-around; the two pair results. */
static syserr_t fe_run(GT_LPORT port, u16 *r26, u16 *r27)
{
    syserr_t rc = enableTdrFe1WorkAround(port), rrc;

    if (!rc)
        rc = startTdrTestFe(port);
    rrc = disableTdrFe1WorkAround(port);
    if (!rc)
        rc = rrc;
    if (!rc)
        rc = rd(port, FE_PHY_CABLE_DIAG1, r26);
    if (!rc)
        rc = rd(port, FE_PHY_CABLE_DIAG2, r27);
    return rc;
}

static bool near_open(const GT_CABLE_STATUS *st)
{
    int i;

    for (i = 0; i < 2; i++)
        if (st->cableStatus[i].testStatus == GT_OPEN_CABLE && st->cableStatus[i].errCableLen <= FE_NEAR_OPEN_M)
            return true;
    return false;
}

static syserr_t test_100m(GT_LPORT port, GT_CABLE_STATUS *st)
{
    u16 r26 = 0, r27 = 0;
    syserr_t rc = fe_run(port, &r26, &r27), rrc;

    if (!rc && (r26 & 0x6000) == 0x6000 && (r27 & 0x6000) == 0x6000)
        rc = fe_run(port, &r26, &r27);
    if (rc)
        return rc;
    st->normalCableLen = GT_UNKNOWN_LEN;
    analyzePhy100MVCTResult(r26, &st->cableStatus[0]);
    analyzePhy100MVCTResult(r27, &st->cableStatus[1]);
    if (!near_open(st))
        return 0;
    rc = hidden1(port, 10, 2);
    if (!rc)
        rc = startTdrTestFe(port);
    rrc = wr(port, PHY_REG30, 0);
    if (!rc)
        rc = rrc;
    if (!rc)
        rc = rd(port, FE_PHY_CABLE_DIAG1, &r26);
    if (!rc)
        rc = rd(port, FE_PHY_CABLE_DIAG2, &r27);
    if (rc)
        return rc;
    analyzePhy100MVCTResult(r26, &st->cableStatus[0]);
    analyzePhy100MVCTResult(r27, &st->cableStatus[1]);
    return 0;
}

syserr_t getCableStatus_Phy1000M(GT_LPORT port, u16 reg17, GT_CABLE_STATUS *st)
{
    static const u16 start[3] = {0xC2, 0xCA, 0xC2};
    syserr_t rc;
    u16 v = 0;
    u8 pair;

    rc = rd(port, FE_PHY_CABLE_DIAG2, &reg_27_val);
    if (!rc)
        rc = wr(port, FE_PHY_CABLE_DIAG2, 0x800B);
    if (!rc)
        rc = hidden(port, 24, start, 3);
    if (!rc)
        rc = set_bits(port, PHY_CNTRL, RESET_BIT);
    if (!rc)
        rc = wr(port, GE_PHY_EXT_ADDR, 0);
    if (!rc)
        rc = set_bits(port, GE_PHY_CABLE_DIAG, TEST_BIT);
    if (!rc)
        rc = wait_clear(port, GE_PHY_CABLE_DIAG, VCT_TEST_POLLS);
    if (!rc)
        rc = hidden1(port, 24, 0x42);
    for (pair = 0; !rc && pair < GT_MDI_PAIR_NUM; pair++) {
        rc = wr(port, GE_PHY_EXT_ADDR, pair);
        if (!rc)
            rc = rd(port, GE_PHY_CABLE_DIAG, &v);
        if (!rc && analyze_ge_pair(v, &st->cableStatus[pair], vctDistance))
            st->normalCableLen = length_class(reg17);
    }
    if (!rc)
        rc = wr(port, GE_PHY_EXT_ADDR, 0);
    return rc;
}

static syserr_t test_1000m_b(GT_LPORT port, u16 reg17, GT_CABLE_STATUS *st)
{
    static const u16 prep[5] = {0xCC00, 0xC800, 0xC400, 0xC000, 0xC100};
    syserr_t rc = hidden(port, 30, prep, 5);

    return rc ? rc : getCableStatus_Phy1000M(port, reg17, st);
}

static syserr_t test_mp(GT_LPORT port, u16 reg17, GT_CABLE_STATUS *st)
{
    u16 link = 0, p5r26 = 0, v = 0;
    syserr_t rc;
    u8 pair;

    rc = wr(port, GE_PHY_EXT_ADDR, 1);
    if (!rc)
        rc = rd(port, PHY_SPEC_STATUS, &link);
    if (rc)
        return rc;
    if (link & (1u << 10)) {
        /* a link is up: no test on a cable in use */
        for (pair = 0; pair < GT_MDI_PAIR_NUM; pair++) {
            st->cableStatus[pair].testStatus = GT_TEST_FAIL;
            st->cableStatus[pair].errCableLen = 0;
        }
        return wr(port, GE_PHY_EXT_ADDR, 0);
    }
    rc = wr(port, GE_PHY_EXT_ADDR, 5);
    if (!rc)
        rc = rd(port, FE_PHY_CABLE_DIAG1, &p5r26);
    if (!rc)
        rc = set_bits(port, 16, TEST_BIT);
    if (!rc)
        rc = wait_clear(port, 16, VCT_TEST_POLLS);
    for (pair = 0; !rc && pair < GT_MDI_PAIR_NUM; pair++) {
        rc = rd(port, (u8)(16 + pair), &v);
        if (!rc && analyze_ge_pair(v, &st->cableStatus[pair], vctDistanceMp))
            st->normalCableLen = length_class(reg17 | p5r26);
    }
    if (!rc)
        rc = wr(port, GE_PHY_EXT_ADDR, 0);
    return rc;
}

/* Page 0, resets, the hidden registers, register 27 and power-down back
 * as they were; true when every step went through. */
static bool restore_phy(GT_LPORT port, bool have_ctrl)
{
    u16 ctrl = 0;
    bool ok = true;

    ok &= wr(port, GE_PHY_EXT_ADDR, 0) == 0;
    ok &= softReset(port) == 0;
    ok &= hidden1(port, 24, 0x42) == 0;
    ok &= wr(port, FE_PHY_CABLE_DIAG2, reg_27_val) == 0;
    ok &= softReset(port) == 0;
    if (!have_ctrl)
        return false;
    if (rd(port, PHY_CNTRL, &ctrl) == 0)
        ok &= wr(port, PHY_CNTRL, (u16)((ctrl & ~POWER_DOWN_BIT) | phy_link_st)) == 0;
    else
        ok = false;
    return ok;
}

syserr_t vctGetCableDiag(GT_LPORT port, GT_CABLE_STATUS *status)
{
    GT_PHY_TYPES type = PHY_100M;
    GT_PHY_MODELS model = DEV_E104X;
    u32 id = 0, poll = 0;
    u16 reg17 = 0, ctrl = 0;
    u8 dev, p, g, off;
    syserr_t rc, prc;
    bool restored, have_ctrl;

    if (!status || port < 0 || ((u32)port >> 16) != 0)
        return SYSERR_EOBCSW_BAD_PARAM;
    p = GT_LPORT_PORT(port);
    dev = GT_LPORT_DEV(port);
    /* the polling field exists for the 24 network ports only */
    if (p >= 24 || p >= PSSG_PP_Info[0].numOfPorts)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (psmiGetPortPhyId(port, &id) || vctPhyTypeOf(id, &type, &model))
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    memset(status, 0, sizeof(*status));
    status->normalCableLen = GT_UNKNOWN_LEN;
    status->phyType = type;
    status->phyModel = model;
    g = p / 6;
    off = (u8)((p % 6) * 5);

    mutex_lock(&vct_lock);
    rc = wr(port, GE_PHY_EXT_ADDR, 0);
    if (!rc)
        rc = rd(port, PHY_SPEC_STATUS, &reg17);
    /* this PHY's own register 27 is what the end puts back */
    if (!rc)
        rc = rd(port, FE_PHY_CABLE_DIAG2, &reg_27_val);
    if (!rc)
        rc = hwPpGetRegField(dev, swPhyAddrReg[g], off, 5, &poll);
    if (!rc)
        rc = hwPpSetRegField(dev, swPhyAddrReg[g], off, 5, POLL_FIELD_OFF);
    if (rc) {
        mutex_unlock(&vct_lock);
        return rc;
    }

    rc = rd(port, PHY_CNTRL, &ctrl);
    have_ctrl = rc == 0;
    phy_link_st = ctrl & POWER_DOWN_BIT;
    if (!rc)
        rc = softReset(port);
    if (!rc) {
        switch (type) {
        case PHY_100M:
            rc = test_100m(port, status);
            break;
        case PHY_1000M_B:
            rc = test_1000m_b(port, reg17, status);
            break;
        case PHY_1000M_MP:
            rc = test_mp(port, reg17, status);
            break;
        default:
            rc = getCableStatus_Phy1000M(port, reg17, status);
            break;
        }
    }

    /* everything goes back, even after a failed test; the first error
     * is the result */
    prc = hwPpSetRegField(dev, swPhyAddrReg[g], off, 5, poll);
    restored = restore_phy(port, have_ctrl);
    mutex_unlock(&vct_lock);
    if (rc)
        return rc;
    if (prc)
        return prc;
    return restored ? 0 : SYSERR_EOBCSW_FAILURE;
}
