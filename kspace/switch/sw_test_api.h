// mgmtswitch's internal operations as the tests call them, in plain C
// types (the module's own headers are kernel code).
#ifndef SW_TEST_API_H
#define SW_TEST_API_H

#include <cstdint>

extern "C" {

typedef int syserr_t;
typedef int32_t GT_LPORT;

struct GT_PP_INFO {
    uint32_t deviceId;
    uint8_t accessMode, baseAddr, numOfPorts, cpuPortNum;
    GT_LPORT portList[25];
    uint8_t phyAddrList[25];
    uint8_t portType[25];
    uint32_t cascadePortsMap, baseXPortsMap;
    uint8_t toCascadePort, toCpuPort, dev_num;
};
static_assert(sizeof(GT_PP_INFO) == 172, "packet-processor record");

union GT_U64 {
    uint8_t c[8];
    uint16_t s[4];
    uint32_t l[2];
};

struct GT_MAC_ENTRY {
    uint8_t mac[6];
    GT_LPORT port;
    uint16_t vlanId;
    uint8_t srcTc, dstTc;
    int daCommand, saCommand;
    bool saClass, daClass, saCib, daCib, daRoute, multiple, cosIpv4En;
};

struct GT_TRUNK_GROUP_INFO {
    uint8_t flags;
    GT_LPORT portsList[8];
    uint8_t membersCounter, enabledMembersCounter;
};

struct MIRROR_SHADOW_ENTRY {
    uint8_t flags;
    GT_LPORT rxTxAnayzerPort[2];
    GT_LPORT txMirrPorts[4];
};

extern GT_PP_INFO PSSG_PP_Info[1];
extern const GT_PP_INFO gtDevInfo;
extern uint32_t PSS_PP_VALID;
extern uint32_t dev_num;
extern uint32_t *port2slot;
extern int this_sup_slot, other_sup_slot, t_this_sup_slot, t_other_sup_slot;
extern GT_TRUNK_GROUP_INFO trunkTable[7];
extern MIRROR_SHADOW_ENTRY mirrorShadowEntry;

syserr_t hwPpReadRegister(uint8_t dev, uint32_t addr, uint32_t *v);
syserr_t hwPpWriteRegister(uint8_t dev, uint32_t addr, uint32_t v);
syserr_t hwPpGetRegField(uint8_t dev, uint32_t addr, uint8_t off, uint8_t len, uint32_t *v);
syserr_t hwPpSetRegField(uint8_t dev, uint32_t addr, uint8_t off, uint8_t len, uint32_t v);
syserr_t hwPpWriteRegBitMask(uint8_t dev, uint32_t addr, uint32_t mask, uint32_t v);
syserr_t driverHwCntlInit(void);
syserr_t gtGetPortList(GT_LPORT port, GT_LPORT *list, uint8_t *len);
uint32_t internalGprtGetRegAddress(uint8_t port, uint8_t type);
uint32_t internalGcntGetCounterAddress(uint8_t port, uint8_t counter);

syserr_t gprtPortEnable(GT_LPORT port, bool state);
syserr_t gprtSetPortSpeed(GT_LPORT port, int speed);
syserr_t gprtSetPortDuplexMode(GT_LPORT port, int mode);
syserr_t gprtSetPortMru(GT_LPORT port, int mru);
syserr_t gprtPortFlowCntrlAutoNegEnable(GT_LPORT port, bool state, bool pause);
syserr_t gprtPortBackPressureEnable(GT_LPORT port, bool state);
syserr_t gprtSetPortOutAmp(GT_LPORT port, uint32_t amp);
syserr_t gprtSetPortSerdesLoop(GT_LPORT port, bool state);
syserr_t gprtGetPortSpeed(GT_LPORT port, int *speed);
syserr_t gprtGetPortDuplexMode(GT_LPORT port, int *mode);
syserr_t gprtGetPortMacStatus(GT_LPORT port, uint8_t *status);
syserr_t gcosSetPortDefaultTc(GT_LPORT port, uint8_t tc);
syserr_t gcosSetPortDefaultUserPrio(GT_LPORT port, uint8_t prio);
syserr_t gcosSetPortQosTrustMode(GT_LPORT port, int mode, bool mutation);
syserr_t gcosSetUserPrio2Tc(uint8_t table, uint8_t prio, uint8_t tc);
syserr_t gcosGetUserPrio2Tc(uint8_t table, uint8_t prio, uint8_t *tc);
syserr_t gcosSetMacEntryTcOverrideEnable(bool enable);
syserr_t gtPortXonLimitSet(GT_LPORT port, uint16_t limit);
syserr_t gtCpuRxBufLimitSet(GT_LPORT port, uint16_t limit);
syserr_t gtTxPortSetBufNumber(GT_LPORT port, uint16_t n);
syserr_t gtTxPortMaxDescNumber(GT_LPORT port, uint16_t n);
syserr_t gtTxPortQSetWrrProfile(GT_LPORT port, uint8_t q, uint8_t w);
syserr_t gtTxPortQSetArbGroup(GT_LPORT port, uint8_t q, int group);
syserr_t gtFcHolSysModeSet(int mode);
syserr_t gtFcHolSysModeGet(int *mode);
syserr_t gcntGetMacCounters(GT_LPORT port, int id, GT_U64 *v);
syserr_t gcntResetMacCountersOnPort(GT_LPORT port);

syserr_t gtBridgeLibInit(bool shadow, int mode);
syserr_t gtTrunkLibInit(void);
syserr_t gmirrLibInit(void);
syserr_t gfdbAddMacEntry(GT_MAC_ENTRY *e, bool is_static);
syserr_t gfdbFlushPort(GT_LPORT port, uint16_t vid, uint16_t mask);
syserr_t mapVid2VlanIndex(uint16_t vid, uint16_t *entry, bool *found);
syserr_t associateVid2VlanIndex(uint16_t vid, uint16_t entry, bool valid);
syserr_t gvlnSetVlanPorts(uint16_t vid, GT_LPORT *ports, uint32_t n, uint8_t *tagged, bool cpu);
syserr_t gvlnAddVlanPort(uint16_t vid, GT_LPORT port, uint8_t tagged);
syserr_t gvlnGetVlanPorts(uint16_t vid, GT_LPORT *ports, uint32_t *n, uint8_t *tagged, bool *cpu);
syserr_t gvlnDelVlan(uint16_t vid);
syserr_t gtTrunkCreateGroup(GT_LPORT *ports, uint8_t count, GT_LPORT *trunk);
syserr_t gtTrunkDeletePortFromGroup(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkDisablePort(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkEnablePort(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkAddPort2Group(GT_LPORT trunk, GT_LPORT port);
syserr_t gmirrSetRxAnalyzerPort(GT_LPORT port, uint8_t tc);
syserr_t gmirrSetTxPort(GT_LPORT *ports, uint32_t n);
syserr_t gmirrDelTxPort(GT_LPORT *ports, uint32_t n);

syserr_t drvMain(void);
int eobc_link_status_update(int port);
void health_mon_handler(unsigned long data);
void registers_command(const char *text);
int eobc_supsw_setup_proc_entries(uint32_t is_cleanup);
}

#define SYSERR_EOBCSW_FAILURE 0x40E60000
#define SYSERR_EOBCSW_BAD_VALUE 0x40E60001
#define SYSERR_EOBCSW_BAD_PARAM 0x40E60003
#define SYSERR_EOBCSW_BAD_SIZE 0x40E60004
#define SYSERR_EOBCSW_NOT_FOUND 0x40E60005
#define SYSERR_EOBCSW_NO_SUCH 0x40E60006
#define SYSERR_EOBCSW_TIMEOUT 0x40E60007
#define SYSERR_EOBCSW_NOT_SUPPORTED 0x40E60008
#define SYSERR_EOBCSW_NO_RESOURCE 0x40E6000A
#define SYSERR_EOBCSW_FULL 0x40E6000B
#define SYSERR_EOBCSW_INIT_ERROR 0x40E6000C
#define SYSERR_EOBCSW_ALREADY_EXIST 0x40E6000D
#define SYSERR_EOBCSW_HW_ERROR 0x40E6000E

#endif
