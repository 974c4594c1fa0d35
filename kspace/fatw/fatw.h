/* twobus: single transfers over the FPGA two-wire controllers (the
 * power-management PMBus interface, the spine-control interface and the
 * eight-segment SMBus controller), through boardctl's signal ids. */
#ifndef FATW_H
#define FATW_H

#include "fatw_params.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { FATW_BUS_A = 0, FATW_BUS_B = 1 } fatw_bus_path_t;
typedef fatw_bus_path_t smb_path_t;

typedef enum { SMB_1 = 0, SMB_2, SMB_3, SMB_4, SMB_5, SMB_6, SMB_7, SMB_8 } smb_bus_t;

typedef enum { FATW_BUS_CNTR_GET = 0, FATW_BUS_CNTR_CLR = 1 } fatw_bus_cntr_oper_t;

#define FATW_NUM_SEMS 14
#define SMBUS_DEV_MAP_ROWS 38

typedef struct atw_stats {
    unsigned int bytes_read;
    unsigned int bytes_written;
    unsigned int read_timeout_errors;
    unsigned int read_pec_errors;
    unsigned int read_nack_errors;
    unsigned int read_access_errors;
    unsigned int read_busy_count;
    unsigned int write_timeout_errors;
    unsigned int write_pec_errors;
    unsigned int write_nack_errors;
    unsigned int write_access_errors;
    unsigned int write_busy_count;
} atw_stats_t;
typedef atw_stats_t fatw_bus_cntr_stats_t;

typedef struct fatw_bus_cntr_param {
    fatw_channel_t channel;
    fatw_bus_cntr_oper_t oper;
    fatw_bus_cntr_stats_t cntrs;
} fatw_bus_cntr_param_t;

typedef struct smbus_dev_map {
    smb_dev_t devType;
    unsigned char instance;
    unsigned char devAddr;
    smb_bus_t busId;
    unsigned char busAddrWidth;
    smb_bus_use_t busToUse;
    unsigned char usePEC;
} smbus_dev_map_t;

typedef struct smbus_cctrl_reg_map {
    unsigned int smbus_id;
    unsigned int smbus_cmd0_reg, smbus_cmd1_reg, smbus_data_reg, bus_busy_sts_reg, bus_ready_sts_reg;
    unsigned int smbus_nack_bit_mask, smbus_pec_bit_mask;
} smbus_cctrl_reg_map_t;

#pragma GCC visibility push(default)
int fatw_read(fatw_channel_t _channel, unsigned char devAddr, unsigned short cmdReg,
              unsigned char *data);
int fatw_write(fatw_channel_t _channel, unsigned char devAddr, unsigned short cmdReg,
               unsigned char data);
#pragma GCC visibility pop

int fatw_lcl_read(fatw_channel_t _channel, smb_bus_use_t busToUse, smb_dev_t devType,
                  unsigned char devAddr, unsigned char inst, unsigned short cmdReg,
                  unsigned char *data, unsigned char data_size);
int fatw_lcl_write(fatw_channel_t _channel, smb_bus_use_t busToUse, smb_dev_t devType,
                   unsigned char devAddr, unsigned char inst, unsigned short cmdReg,
                   unsigned char *data, unsigned char data_size);
int fatw_set_bus_active(fatw_channel_t _channel, fatw_bus_path_t _path);
void fatw_set_smbus_active(fatw_bus_path_t instance);
int fatw_bus_get_clr_cntrs(fatw_bus_cntr_param_t *param);
int fatw_get_smbus_access_reg_map(smb_dev_t devType, int instance, smb_bus_use_t busToUse,
                                  unsigned char *devAddr, int *addrWidth,
                                  const smbus_cctrl_reg_map_t **bus_cctrl_reg_map,
                                  unsigned short cmdReg, unsigned char *data, int read_write);

#ifdef __cplusplus
}
#endif
#endif
