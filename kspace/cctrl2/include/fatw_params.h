/* twobus's service ids and the two-wire transfer records that boardctl
 * fills when it calls services 448 and 449: fixed byte layouts shared
 * with 32-bit and 64-bit platform processes. */
#ifndef FATW_PARAMS_H
#define FATW_PARAMS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FATW_CHANNEL_SSA_REMOTE = 0,
    FATW_CHANNEL_SSA = 1,
    FATW_CHANNEL_PWRMGMT = 2,
    FATW_CHANNEL_GBIC1 = 3,
    FATW_CHANNEL_XBAR_LOCAL = 4,
    FATW_CHANNEL_XBAR_REMOTE = 5,
    FATW_CHANNEL_SMBUS = 6,
    FATW_CHANNEL_MAX = 6
} fatw_channel_t;

typedef enum {
    SMB_USE_BUS_ACTIVE = 0,
    SMB_USE_BUS_A = 1,
    SMB_USE_BUS_B = 2,
    SMB_USE_BUS_STANDBY = 3,
    SMB_USE_BUS_ANY = 4
} smb_bus_use_t;

typedef enum {
    SMB_DEV_NULL = 0,
    SMB_DEV_BPLANE = 1,
    SMB_DEV_PS_MUX = 2,
    SMB_DEV_PS = 3,
    SMB_DEV_FAN = 4,
    SMB_DEV_MAX = 5
} smb_dev_t;

#define SYSSRV_FATW_READ_CLR_STATS 445
#define SYSSRV_FATW_SET_TW_BUS_ACT_INST 446
#define SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP 447
#define SYSSRV_FATW_READ_STUB 448
#define SYSSRV_FATW_WRITE_STUB 449

typedef struct fatw_read_param {
    fatw_channel_t channel;
    smb_bus_use_t busToUse;
    unsigned char devAddr;
    unsigned short cmdReg;
    unsigned char pad1;
    unsigned char *data;
    unsigned char instance;
    unsigned char access_size;
    unsigned char pad[2];
    smb_dev_t devType;
} fatw_read_param_t;

typedef struct compat_fatw_read_param {
    fatw_channel_t channel;
    smb_bus_use_t busToUse;
    unsigned char devAddr;
    unsigned short cmdReg;
    unsigned char pad1;
    unsigned int data;
    unsigned char instance;
    unsigned char access_size;
    unsigned char pad[2];
    smb_dev_t devType;
} compat_fatw_read_param_t;

typedef struct fatw_write_param {
    fatw_channel_t channel;
    smb_bus_use_t busToUse;
    unsigned char devAddr;
    unsigned short cmdReg;
    unsigned char data;
    unsigned char instance;
    unsigned char access_size;
    smb_dev_t devType;
    unsigned char pad[2];
    unsigned char data_array[4];
} fatw_write_param_t;

#ifdef __cplusplus
#define FATW_ASSERT static_assert
#else
#define FATW_ASSERT _Static_assert
#endif
FATW_ASSERT(sizeof(compat_fatw_read_param_t) == 28, "compat read record");
FATW_ASSERT(sizeof(fatw_write_param_t) == 28, "write record");
#if defined(__x86_64__)
FATW_ASSERT(sizeof(fatw_read_param_t) == 32, "read record");
#endif

#ifdef __cplusplus
}
#endif
#endif
