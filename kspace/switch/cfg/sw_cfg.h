/* The switch-chip layer of mgmtswitch: result codes, logical ports, the
 * packet-processor record and every operation of the chip's blocks
 * (register transport, ports, class of service and queues, counters,
 * forwarding database, VLANs, trunks, mirroring). */
#ifndef SW_CFG_H
#define SW_CFG_H

#include <linux/types.h>
#include <linux/kernel.h>

typedef int syserr_t;

#define SYSERR_EOBCSW_FAILURE 0x40E60000
#define SYSERR_EOBCSW_BAD_VALUE 0x40E60001
#define SYSERR_EOBCSW_OUT_OF_RANGE 0x40E60002
#define SYSERR_EOBCSW_BAD_PARAM 0x40E60003
#define SYSERR_EOBCSW_BAD_SIZE 0x40E60004
#define SYSERR_EOBCSW_NOT_FOUND 0x40E60005
#define SYSERR_EOBCSW_NO_SUCH 0x40E60006
#define SYSERR_EOBCSW_TIMEOUT 0x40E60007
#define SYSERR_EOBCSW_NOT_SUPPORTED 0x40E60008
#define SYSERR_EOBCSW_NOT_IMPL 0x40E60009
#define SYSERR_EOBCSW_NO_RESOURCE 0x40E6000A
#define SYSERR_EOBCSW_FULL 0x40E6000B
#define SYSERR_EOBCSW_INIT_ERROR 0x40E6000C
#define SYSERR_EOBCSW_ALREADY_EXIST 0x40E6000D
#define SYSERR_EOBCSW_HW_ERROR 0x40E6000E
#define SYSERR_EOBCSW_TX_ERROR 0x40E6000E

typedef s32 GT_LPORT;
typedef u32 GT_DEVICE;

#define GT_LPORT_IS_TRUNK(p) ((u32)(p) & 0x80000000u)
#define GT_LPORT_PORT(p) ((u8)((u32)(p) & 0xff))
#define GT_LPORT_DEV(p) ((u8)(((u32)(p) >> 8) & 0xff))
#define GT_CPU_PORT 25
#define GT_MAX_PORTS 25
#define GT_TRUNK_LPORT(id) ((GT_LPORT)(0x80000000u | (id)))

typedef u8 GT_PP_PHY_INFO; /* smiId bits 0-2, phyAddr bits 3-7 */

typedef struct {
    GT_DEVICE deviceId;
    u8 accessMode;
    u8 baseAddr;
    u8 numOfPorts;
    u8 cpuPortNum;
    GT_LPORT portList[GT_MAX_PORTS];
    GT_PP_PHY_INFO phyAddrList[GT_MAX_PORTS];
    u8 portType[GT_MAX_PORTS];
    u32 cascadePortsMap;
    u32 baseXPortsMap;
    u8 toCascadePort;
    u8 toCpuPort;
    u8 dev_num;
} GT_PP_INFO;

_Static_assert(sizeof(GT_PP_INFO) == 172, "packet-processor record");

extern const GT_PP_INFO gtDevInfo;
extern GT_PP_INFO PSSG_PP_Info[1];
extern u32 PSS_PP_VALID;
extern u32 PSS_CSCD_BMP;
extern u32 dev_num;

/* Per-port register types. */
enum {
    SW_MAC_CONTROL = 0,
    SW_MAC_STATUS = 1,
    SW_AUTO_NEGOTIATION_CONTROL = 2,
    SW_SERDES_CONFIG = 4,
    SW_GOP_SERIAL_PARAMETERS = 5,
};

extern const u32 SW_PORT_BaseAddr[4];
extern const u32 SW_MAC_MIB_BaseAddr[4];

/* ---- register transport (sw_regaccess.c) ---- */
syserr_t hwPpReadRegister(u8 devNum, u32 regAddr, u32 *value);
syserr_t hwPpWriteRegister(u8 devNum, u32 regAddr, u32 value);
syserr_t hwPpGetRegField(u8 devNum, u32 regAddr, u8 fieldOffset, u8 fieldLength, u32 *fieldData);
syserr_t hwPpSetRegField(u8 devNum, u32 regAddr, u8 fieldOffset, u8 fieldLength, u32 fieldData);
syserr_t hwPpReadRegBitMask(u8 devNum, u32 regAddr, u32 mask, u32 *value);
syserr_t hwPpWriteRegBitMask(u8 devNum, u32 regAddr, u32 mask, u32 value);
syserr_t driverHwCntlInit(void);
syserr_t hwIfSmiInitDriver(void);
syserr_t hwIfSmiReadReg(u8 smiAddr, u32 regAddr, u32 *value);
syserr_t hwIfSmiWriteReg(u8 smiAddr, u32 regAddr, u32 value);
int platformReadSmi(u8 smiAddr, u32 reg, u32 *value);
int platformWriteSmi(u8 smiAddr, u32 reg, u32 value);
void my_delay(void);
syserr_t gtSysGetFirstAvailablePp(u8 *devNum, bool *found);
bool gtSysPpIsValid(u8 devNum);
syserr_t gtSysGetPpDeviceAddr(u8 devNum, u8 *type, u8 *devAddr);
syserr_t gtSysGetPpPortPhyAddr(u8 devNum, u8 port, GT_PP_PHY_INFO *phyAddr);
syserr_t gtSysGetPpPortNum(u8 devNum, u8 *numOfPorts);
syserr_t gtGetPortList(GT_LPORT port, GT_LPORT *portList, u8 *portListLen);
u32 internalGprtGetRegAddress(u8 port, u8 type);
/* Address of counter id c of port p (ports 0-23, ids 0-32). */
u32 internalGcntGetCounterAddress(u8 port, u8 counter);

/* ---- ports (sw_port.c) ---- */
typedef enum { GT_PORT_TYPE_COPPER = 0, GT_PORT_TYPE_SERDES = 1 } GT_PORT_TYPE;
typedef enum { GT_FULL_DUPLEX = 0, GT_HALF_DUPLEX = 1 } GT_PORT_DUPLEX;
typedef enum { GT_SPEED_10 = 0, GT_SPEED_100 = 1, GT_SPEED_1000 = 2, GT_SPEED_10000 = 3 } GT_PORT_SPEED;
typedef enum {
    GT_REDUCED_10BIT = 0, GT_REDUCED_GMII = 1, GT_INTERFACE_MODE_MII = 2, GT_INTERFACE_MODE_SGMII = 3,
    GT_INTERFACE_MODE_XGMII = 4, GT_INTERFACE_MODE_MGMII = 5, GT_INTERFACE_MODE_NA = 6
} GT_INTERFACE_MODE;
typedef enum {
    GT_MRU_1518 = 0, GT_MRU_1522 = 1, GT_MRU_1552 = 2, GT_MRU_9022 = 3, GT_MRU_9192 = 4,
    GT_MRU_10240 = 5, GT_MRU_1536 = 6, GT_MRU_1664 = 7, GT_MRU_2048 = 8, GT_MRU_1632 = 9
} GT_MRU_SIZE;

typedef struct {
    bool portLinkUp;
    GT_PORT_SPEED portSpeed;
    GT_PORT_DUPLEX portDuplexity;
    bool portFlowControl;
} GT_ATTRIBUTE_SET;

typedef struct {
    GT_LPORT lport;
    GT_ATTRIBUTE_SET attributeSet;
} GT_LPORT_ATTRIBUTE_SET;

typedef u8 GT_MAC_STATUS;
#define GT_MAC_STS_RX_PAUSE 0x01   /* isPortRxPause */
#define GT_MAC_STS_TX_PAUSE 0x02   /* isPortTxPause */
#define GT_MAC_STS_BACK_PRES 0x04  /* isPortBackPres */
#define GT_MAC_STS_BUF_FULL 0x08   /* isPortBufFull */
#define GT_MAC_STS_SYNC_FAIL 0x10  /* isPortSyncFail */
#define GT_MAC_STS_HI_ERR 0x20     /* isPortHiErrorRate */
#define GT_MAC_STS_AN_DONE 0x40    /* isPortAnDone */
#define GT_MAC_STS_FATAL 0x80      /* isPortFatalError */

syserr_t gprtPortEnable(GT_LPORT port, bool state);
syserr_t gprtPortType(GT_LPORT port, GT_PORT_TYPE type);
syserr_t gprtPortFCPeriodic(GT_LPORT port, bool state);
syserr_t gprtSetPortMru(GT_LPORT port, GT_MRU_SIZE mru);
syserr_t gprtSetPortDuplexMode(GT_LPORT port, GT_PORT_DUPLEX mode);
syserr_t gprtSetPortSpeed(GT_LPORT port, GT_PORT_SPEED speed);
syserr_t gprtPortInbandAutoNegEnable(GT_LPORT port, bool state);
syserr_t gprtPortDuplexAutoNegEnable(GT_LPORT port, bool state);
syserr_t gprtPortFlowCntrlAutoNegEnable(GT_LPORT port, bool state, bool pauseAdvertise);
syserr_t gprtPortSpeedAutoNegEnable(GT_LPORT port, bool state);
syserr_t gprtPortFlowControlEnable(GT_LPORT port, bool state);
syserr_t gprtPortForceLinkDownEnable(GT_LPORT port, bool state);
syserr_t gprtPortForceLinkPassEnable(GT_LPORT port, bool state);
syserr_t gprtPortBackPressureEnable(GT_LPORT port, bool state);
syserr_t gprtSetPortOutAmp(GT_LPORT port, u32 amplitude);
syserr_t gprtSetPortSerdesLoop(GT_LPORT port, bool state);
syserr_t gprtGetPortLinkStatus(GT_LPORT port, bool *isLinkUp);
syserr_t gprtGetPortDuplexMode(GT_LPORT port, GT_PORT_DUPLEX *mode);
syserr_t gprtGetPortSpeed(GT_LPORT port, GT_PORT_SPEED *speed);
syserr_t gprtPortGetFlowControlEnable(GT_LPORT port, bool *state);
syserr_t gprtGetPortAttributesOnPort(GT_LPORT port, GT_LPORT_ATTRIBUTE_SET *attr);
syserr_t gprtGetPortMacStatus(GT_LPORT port, GT_MAC_STATUS *status);
syserr_t gprtGetPortInterfaceMode(GT_LPORT port, GT_INTERFACE_MODE *mode);

/* ---- class of service, buffers and transmit queues (sw_cos.c) ---- */
typedef enum {
    GT_QOS_PORT_NO_TRUST = 0, GT_QOS_PORT_TRUST_L2 = 1, GT_QOS_PORT_TRUST_L3 = 2, GT_QOS_PORT_TRUST_L2_L3 = 3
} GT_QOS_PORT_TRUST_MODE;
typedef enum {
    GT_COS_USER_PRIO_MODE_USER_PRIORITY_PER_PORT_E = 0,
    GT_COS_USER_PRIO_MODE_TC_PER_PORT_E = 1,
    GT_COS_USER_PRIO_MODE_MAX_E = 2
} GT_COS_USER_PRIO_MODE_ENT;
typedef enum { GT_FC_E = 0, GT_HOL_E = 1, GT_HOL_CELL_E = 2 } GT_HOL_FC_ENT;
typedef enum {
    TX_PORT_WRR_ARB_GROUP_0 = 0, TX_PORT_WRR_ARB_GROUP_1 = 1, TX_PORT_SP_ARB_GROUP = 2
} GT_TX_PORT_Q_ARB_GROUP;

syserr_t gcosSetPortDefaultTc(GT_LPORT port, u8 trafClass);
syserr_t gcosSetPortUp2TcTableIdx(GT_LPORT port, u8 idx);
syserr_t gcosGetPortUp2TcTableIdx(GT_LPORT port, u8 *idx);
syserr_t gcosSetPortDefaultUserPrio(GT_LPORT port, u8 userPrio);
syserr_t gcosSetPortQosTrustMode(GT_LPORT port, GT_QOS_PORT_TRUST_MODE mode, bool enableDscpMutation);
syserr_t gcosSetUserPrio2Tc(u8 table, u8 userPrio, u8 trClass);
syserr_t gcosGetUserPrio2Tc(u8 table, u8 userPrio, u8 *trClass);
syserr_t gcosSetTc2UserPrio(u8 trClass, u8 userPrior);
syserr_t gcosGetTc2UserPrio(u8 trClass, u8 *userPrior);
syserr_t gcosSetUserPrioMode(GT_COS_USER_PRIO_MODE_ENT mode);
syserr_t gcosSetMacEntryTcOverrideEnable(bool enable);
syserr_t gcosGetMacEntryTcOverrideEnable(bool *enable);
syserr_t gtPortXonLimitSet(GT_LPORT port, u16 limit);
syserr_t gtPortXoffLimitSet(GT_LPORT port, u16 limit);
syserr_t gtPortRxBufLimitSet(GT_LPORT port, u16 limit);
syserr_t gtCpuRxBufLimitSet(GT_LPORT port, u16 limit);
syserr_t gtSetBufAutoAgeEnable(bool enable);
syserr_t internalGtTxPortCheckDevice(u8 dev);
syserr_t gtTxPortMaxDescNumber(GT_LPORT port, u16 number);
syserr_t gtTxPortGetDescNumber(GT_LPORT port, u16 *number);
syserr_t gtTxPortSetBufNumber(GT_LPORT port, u16 number);
syserr_t gtTxPortGetBufNumber(GT_LPORT port, u16 *number);
syserr_t gtTxPort4TcMaxDescNumber(GT_LPORT port, u8 trafClass, u16 number);
syserr_t gtTxPort4TcGetDescNumber(GT_LPORT port, u8 trafClass, u16 *number);
syserr_t gtTxPort4TcSetBufNumber(GT_LPORT port, u8 trafClass, u16 number);
syserr_t gtTxPort4TcGetBufNumber(GT_LPORT port, u8 trafClass, u16 *number);
syserr_t gtTxPortQSetWrrProfile(GT_LPORT port, u8 queue, u8 wrrWeight);
syserr_t gtTxPortQSetArbGroup(GT_LPORT port, u8 queue, GT_TX_PORT_Q_ARB_GROUP group);
syserr_t gtFcHolSysModeSet(GT_HOL_FC_ENT mode);
syserr_t gtFcHolSysModeGet(GT_HOL_FC_ENT *mode);

/* ---- counters (sw_counters.c) ---- */
typedef union {
    u8 c[8];
    u16 s[4];
    u32 l[2];
} GT_U64;

typedef enum {
    GT_GOOD_OCTETS_RCV = 0, GT_BAD_OCTETS_RCV, GT_MAC_TRANSMIT_ERR, GT_GOOD_PKTS_RCV, GT_BAD_PKTS_RCV,
    GT_BRDC_PKTS_RCV, GT_MC_PKTS_RCV, GT_PKTS_64_OCTETS, GT_PKTS_65TO127_OCTETS, GT_PKTS_128TO255_OCTETS,
    GT_PKTS_256TO511_OCTETS, GT_PKTS_512TO1023_OCTETS, GT_PKTS_1024TOMAX_OCTETS, GT_GOOD_OCTETS_SENT,
    GT_GOOD_PKTS_SENT, GT_EXCESSIVE_COLLISIONS, GT_MC_PKTS_SENT, GT_BRDC_PKTS_SENT, GT_UNRECOG_MAC_CNTR_RCV,
    GT_FC_SENT, GT_GOOD_FC_RCV, GT_DROP_EVENTS, GT_UNDERSIZE_PKTS, GT_FRAGMENTS_PKTS, GT_OVERSIZE_PKTS,
    GT_JABBER_PKTS, GT_MAC_RCV_ERROR, GT_BAD_CRC, GT_COLLISIONS, GT_LATE_COLLISIONS, GT_BadFC_RCV,
    GT_IN_FILTERED_PKTS, GT_OUT_FILTERED_PKTS, GT_LAST_MAC_COUNTER_NUM
} GT_MAC_COUNTERS;

typedef struct {
    GT_U64 goodOctetsRcv, badOctetsRcv, macTransmitErr, goodPktsRcv, badPktsRcv, brdcPktsRcv, mcPktsRcv,
        pkts64Octets, pkts65to127Octets, pkts128to255Octets, pkts256to511Octets, pkts512to1023Octets,
        pkts1024tomaxOoctets, goodOctetsSent, goodPktsSent, excessiveCollisions, mcPktsSent, brdcPktsSent,
        unrecogMacCntrRcv, fcSent, goodFcRcv, dropEvents, undersizePkts, fragmentsPkts, oversizePkts,
        jabberPkts, macRcvError, badCrc, collisions, lateCollisions, badFcRcv, inFiltered, outFiltered;
} GT_MAC_COUNTER_SET;

typedef struct {
    GT_LPORT lport;
    GT_MAC_COUNTER_SET lportMacCounters;
} GT_LPORT_MAC_COUNTER_SET;

syserr_t gcntGetMacCounters(GT_LPORT port, GT_MAC_COUNTERS id, GT_U64 *value);
syserr_t gcntGetMacCountersOnPort(GT_LPORT port, GT_LPORT_MAC_COUNTER_SET *set);
syserr_t gcntResetMacCountersOnPort(GT_LPORT port);
void mathAdd64(const GT_U64 *x, const GT_U64 *y, GT_U64 *z);

/* ---- forwarding database (sw_fdb.c) ---- */
typedef enum { GT_IVL = 1, GT_SVL = 2 } GT_MAC_VL;
typedef enum { GT_AUTOMATIC = 0, GT_CONTROLED_MSSG = 1, GT_CONTROLED_TAG = 2 } GT_LEARNING_MODE;
typedef enum { GT_MAC_TABLE_FRWRD = 0, GT_MAC_TABLE_DROP = 1, GT_MAC_TABLE_INTERV = 2, GT_MAC_TABLE_CNTL = 3 } GT_MAC_TABLE_CMD;
typedef enum { GT_LRND = 0, GT_MGMT = 1, GT_NOT_STATIC = 2 } GT_MAC_ENTRY_STATUS;

typedef struct {
    u8 arEther[6];
} GT_ETHERADDR;

typedef struct {
    GT_ETHERADDR macAddr;
    GT_LPORT port;
    u16 vlanId;
    u8 srcTc;
    u8 dstTc;
    GT_MAC_TABLE_CMD daCommand;
    GT_MAC_TABLE_CMD saCommand;
    bool saClass, daClass, saCib, daCib, daRoute, multiple, cosIpv4En;
} GT_MAC_ENTRY;

extern GT_MAC_VL PSSG_vlanMode;
extern GT_LEARNING_MODE PSSG_vlanLearnMode;
extern bool gtBridgeLibInitDone;
extern u32 stpOfTrunksArray[1];

/* The bounded wait of the message and action registers. */
#define SW_FDB_WAIT_READS 10000

syserr_t gtBridgeLibInit(bool fdbShadowEn, GT_LEARNING_MODE mode);
syserr_t gtBrgFdbInit(bool fdbShadowEn, GT_LEARNING_MODE mode);
syserr_t gfdbSetMacVlMode(GT_MAC_VL mode);
syserr_t gfdbGetMacVlMode(GT_MAC_VL *mode);
syserr_t gfdbAddMacEntry(GT_MAC_ENTRY *entry, bool staticEntry);
syserr_t gtFdbSetMacEntry(GT_MAC_ENTRY *entry, bool skip, u16 vidx, bool staticEntry);
syserr_t gfdbFlushPort(GT_LPORT port, u16 vlanId, u16 vlanMask);
syserr_t gfdbFlush(u16 vlanId, u16 vlanMask);
syserr_t gfdbGetFdbEntryFirst(void);
syserr_t gfdbGetFdbEntryNext(void);
syserr_t internalGfdbGetFdbEntryFromHwNext(void);
syserr_t gfdbStaticDelEn(void);

/* ---- VLANs, VID translation and bridge-wide settings (sw_vlan.c) ---- */
typedef u16 GT_VLAN_INDEX_TYPE;
typedef enum {
    GT_PORT_ACCEPT_FRAME_TAGGED = 0, GT_PORT_ACCEPT_FRAME_ALL = 1, GT_PORT_ACCEPT_FRAME_UNTAGGED = 2,
    GT_PORT_ACCEPT_FRAME_NONE = 3
} GT_PORT_ACCEPT_FRAME_TYPE;
typedef enum { PCKT_BASED = 1, BYTE_BASED = 2 } GT_RATE_MODE;
typedef enum { GT_STP_DISABLED = 0, GT_STP_BLCK_LSTN = 1, GT_STP_LRN = 2, GT_STP_FRWRD = 3 } GT_STP_STATE;

typedef struct {
    u8 analyzerDevNum;
    u8 analyzerPortNum;
    bool isTagged;
} GT_ANALYZER_PORT_TAG_INFO;
extern GT_ANALYZER_PORT_TAG_INFO analyzerPortTagInfo[2];

#define SW_VLAN_ENTRIES 256
#define SW_VLAN_ENTRY_ADDR(e) (0x0A002000u + (u32)(e) * 16)
#define SW_VID_TRANS_ADDR(vid) (0x0A000000u + ((u32)(vid) >> 1) * 4)

syserr_t gvlnInit(void);
syserr_t mapVid2VlanIndex(u16 vid, GT_VLAN_INDEX_TYPE *entry, bool *found);
syserr_t associateVid2VlanIndex(u16 vid, GT_VLAN_INDEX_TYPE entry, bool valid);
syserr_t gvlnSetVidRange(u16 range);
syserr_t gvlnSetPvid(GT_LPORT port, u16 pvid);
syserr_t gvlnSetPortAccFrameType(GT_LPORT port, GT_PORT_ACCEPT_FRAME_TYPE type);
syserr_t gvlnSetPortIngressFiltering(GT_LPORT port, bool enable);
syserr_t gvlnSetVlanPorts(u16 vid, GT_LPORT *memPorts, u32 memPortsLen, u8 *isTagged, bool isCpuMember);
syserr_t gvlnAddVlanPort(u16 vid, GT_LPORT port, u8 isTagged);
syserr_t gvlnDelVlanPort(u16 vid, GT_LPORT port);
syserr_t gvlnGetVlanPorts(u16 vid, GT_LPORT *memPorts, u32 *memPortsLen, u8 *isTagged, bool *isCpuMember);
syserr_t gvlnDelVlan(u16 vid);
syserr_t gvlnSetPortVlanPorts(void);
syserr_t gvlnGetPortVlanPorts(void);
syserr_t gbrgPrivateVlanEdge(u8 srcPort, u8 dstPort, bool enable);
syserr_t gbrgBcRateLimitEnable(GT_LPORT port, GT_RATE_MODE mode, u32 rateValue, u32 window);
syserr_t gbrgBcRateLimitDisable(GT_LPORT port);
syserr_t gbrgMcRateLimitEnable(bool enable);
syserr_t gstpSetPortState(GT_LPORT port, GT_STP_STATE state);
syserr_t gstpGetPortState(GT_LPORT port, GT_STP_STATE *state);
/* The port's 2-bit field of a VLAN entry: word and bit. */
void sw_vlan_port_field(u8 port, u32 *word, u32 *bit);
syserr_t gtSalsaVlanMirrSetAnalyzerPortTagModeSingleVlan(u8 dev, u8 port, bool tagged, u32 entry);

/* ---- trunks (sw_trunk.c) ---- */
#define SW_MAX_TRUNKS 7
#define SW_TRUNK_MEMBERS 8

typedef struct {
    u8 flags; /* isPrivate bit 0, isValid bit 1, id bits 2-7 */
    GT_LPORT portsList[SW_TRUNK_MEMBERS];
    u8 membersCounter;
    u8 enabledMembersCounter;
} GT_TRUNK_GROUP_INFO;

#define TRUNK_IS_PRIVATE(t) ((t)->flags & 1)
#define TRUNK_IS_VALID(t) (((t)->flags >> 1) & 1)
#define TRUNK_ID(t) ((t)->flags >> 2)

extern GT_TRUNK_GROUP_INFO trunkTable[SW_MAX_TRUNKS];
extern u8 gtMaxTrunksNumber;

syserr_t gtTrunkLibInit(void);
syserr_t gtTrunkCreateGroup(GT_LPORT *ports, u8 count, GT_LPORT *trunk);
syserr_t gtTrunkAddPort2Group(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkDeletePortFromGroup(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkDisablePort(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkEnablePort(GT_LPORT trunk, GT_LPORT port);
syserr_t gtTrunkGroupDelete(GT_LPORT trunk);
syserr_t gtTrunkIsValid(GT_LPORT trunk, bool *valid);
syserr_t gtTrunkGetGroupMembers(GT_LPORT trunk, GT_LPORT *list, u8 *len, GT_LPORT *mcPort);
syserr_t gtTrunkDbInit(u8 n);
syserr_t gtTrunkDbGetEntry(u8 id, GT_TRUNK_GROUP_INFO *out);
syserr_t gtTrunkDbUpdateEntry(u8 id, const GT_TRUNK_GROUP_INFO *in);
syserr_t gtTrunkDbDeleteEntry(u8 id);
syserr_t gtTrunkDbFindTrunkMember(GT_LPORT port, u8 *trunkId, u8 *memberIndex);
syserr_t gtTrunkDbIsPrivate(u8 id, bool *priv);
syserr_t gtTrunkDbIsValid(u8 id, bool *valid);
syserr_t gtTrunkDbIsEmpty(u8 id, bool *empty);
syserr_t gtTrunkDbGetNewTrunk(u8 *id);

/* ---- mirroring (sw_mirror.c) ---- */
typedef struct {
    u8 flags; /* txPortMirrorValid 0, txAnalyzerValid 1, rxAnalyzerValid 2, txAnalyzerTagged 3,
                 rxAnalyzerTagged 4, txMirrPortsNum bits 5-7 */
    GT_LPORT rxTxAnayzerPort[2];
    GT_LPORT txMirrPorts[4];
} MIRROR_SHADOW_ENTRY;
extern MIRROR_SHADOW_ENTRY mirrorShadowEntry;

#define MIRR_TX_PORT_VALID 0x01
#define MIRR_TX_ANALYZER_VALID 0x02
#define MIRR_RX_ANALYZER_VALID 0x04
#define MIRR_TX_ANALYZER_TAGGED 0x08
#define MIRR_RX_ANALYZER_TAGGED 0x10
#define MIRR_TX_PORTS_NUM(f) (((f) >> 5) & 7)

syserr_t gmirrLibInit(void);
syserr_t gmirrSetRxAnalyzerPort(GT_LPORT port, u8 analyzerTc);
syserr_t gmirrSetTxAnalyzerPort(GT_LPORT port, u8 analyzerTc);
syserr_t gmirrSetRxPort(GT_LPORT *ports, u32 n);
syserr_t gmirrDelRxPort(GT_LPORT *ports, u32 n);
syserr_t gmirrSetTxPort(GT_LPORT *ports, u32 n);
syserr_t gmirrDelTxPort(GT_LPORT *ports, u32 n);
syserr_t gmirrSetRxAnalyzerPortTagMode(bool tagged);
syserr_t gmirrSetTxAnalyzerPortTagMode(bool tagged);
syserr_t gtMirrSetAnalyzerPortTagMode(u8 dev, u8 port, bool isRxPort, bool tagged);

/* The chip's MAC blocks (MAC control, status, auto-negotiation, serdes,
 * group parameters, MIB counters) serve its ports only: the CPU port has
 * none, and the group arithmetic would give it another block's register. */
#define SW_MAC_PORTS 24

static inline int sw_has_mac_block(u8 port)
{
    return port < PSSG_PP_Info[0].numOfPorts && port < SW_MAC_PORTS;
}

/* Per-port control register (0x02018000 for the CPU port). */
static inline u32 sw_port_ctrl_addr(u8 port)
{
    return port == GT_CPU_PORT ? 0x02018000u : 0x02000000u + (u32)port * 0x1000;
}

/* A failed chip access is a hardware error for the caller. */
static inline syserr_t sw_hw_status(syserr_t rc)
{
    return rc ? SYSERR_EOBCSW_HW_ERROR : 0;
}

#endif
