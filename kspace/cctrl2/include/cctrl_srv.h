/* boardctl's service ids and request records: fixed layouts without
 * pointers, shared by 32-bit and 64-bit platform processes. */
#ifndef CCTRL_SRV_H
#define CCTRL_SRV_H

#include <stddef.h>
#include "cctrl.h"
#include "cctrl_atw.h"
#include "cctrl_stw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYSSRV_SET_MOD_STATUS_LED_STUB 144
#define SYSSRV_GET_CARD_MODE_STUB 5
#define SYSSRV_SET_CARD_MODE_STUB 8
#define SYSSRV_REINIT_CARD_MODE_STUB 9
#define SYSSRV_SET_LC_INIT_STATUS_STUB 392
#define SYSSRV_GET_SLOT_NUM 115
#define SYSSRV_LOOP_SAVE_STATES 0x20000071
#define SYSSRV_CCTRL_CLEAR_MULTI 826
#define SYSSRV_CCTRL_CLEAR 825
#define SYSSRV_CCTRL_SET_MULTI 827
#define SYSSRV_CCTRL_SET 824
#define SYSSRV_EOBC_LB_CONTROL_STUB 10
#define SYSSRV_ATW_SLAVE_READ_STUB 450
#define SYSSRV_ATW_SLAVE_WRITE_STUB 451
#define SYSSRV_ATW_SLAVE_REPEAT_WRITE_STUB 463
#define SYSSRV_BOOT_DEVICE_CNTRL 11
#define SYSSRV_CCTRL_I2C_DBG_LVL_SET_STUB 455
#define SYSSRV_CCTRL_I2C_GET_STAT_STUB 456
#define SYSSRV_CCTRL_I2C_CLR_STAT_STUB 457
#define SYSSRV_IS_NET_BOOT_MODE_STUB 12
#define SYSSRV_CCTRL_READ_REG 828
#define SYSSRV_CCTRL_WRITE_REG 829
#define SYSSRV_CCTRL_IS_SET 830
#define SYSRVC_GET_BIOS_VERSION_INFO_STUB 17
#define SYSRVC_IS_DEF_BOOT_FAIL_STUB 16
#define SYSSRVC_CCTRL_TW_READ 458
#define SYSSRVC_CCTRL_TW_WRITE 459
#define SYSSRV_CCTRL_READ_REG_3 954
#define SYSSRV_CCTRL_WRITE_REG_3 955
#define SYSSRV_CCTRL_GET_STATUS 956
#define SYSSRVC_CCTRL_TW_READ_INC 460
#define SYSSRVC_CCTRL_ATW_RECEIVE 818
#define SYSSRVC_CCTRL_FIELD_OPS 957
#define SYSSRVC_CCTRL_STW_OPS 461
#define SYSSRV_SET_MOD_LOCATOR_LED 149
#define SYSSRVC_CCTRL_GET_READ_STATUS 819
#define SYSSRVC_CCTRL_GET_IOFPGA_PHYS_ADDR 820
#define SYSSRVC_CCTRL_GET_PMFPGA_PHYS_ADDR 821
#define SYSSRVC_CCTRL_GET_CPU_CORE_MSR 822
#define SYSSRVC_CCTRL_GET_BIOS_UPD_LOCK 823
#define SYSSRV_CCTRL_SET_CHASSIS_TYPE 1363

#define SYSSRV_GET_DEV_VERSION_CASE 0x4000000a
#define SYSSRV_ONLINE_DIAG_TEST_CASE 0x40000029

typedef struct cctrl_set_clear_params {
    cc_ctrl_t sig;
    unsigned char instance;
} cctrl_set_clear_params_t;

typedef struct cctrl_is_set_params {
    cc_ctrl_t sig;
    unsigned char instance;
    int flag;
} cctrl_is_set_params_t;

#define ATW_RW_DATA_LEN 16
typedef struct atw_rw_param {
    unsigned char len;
    unsigned char data[ATW_RW_DATA_LEN];
    unsigned char dev_addr;
    int dev_type; /* atw_device_t, or cctrl_tw_type_t for the two-wire services */
    unsigned char inst;
    unsigned short cmd_reg;
    unsigned char retry_flag;
} atw_rw_param_t;

#define ATW_REPEAT_MAX_DEV 128
typedef struct atw_repeat_rw_param {
    unsigned char len;
    unsigned char num_dev;
    unsigned short cmd_reg;
    unsigned int group;
    unsigned char dev_addr[ATW_REPEAT_MAX_DEV];
    unsigned char data[ATW_RW_DATA_LEN];
    int dev_type;
    unsigned char retry_flag;
} atw_repeat_rw_param_t;

typedef enum {
    BOOT_DEV_CTRL_DEF_WR_ENA = 0,
    BOOT_DEV_CTRL_DEF_WR_DIS = 1,
    BOOT_DEV_CTRL_ALT_WR_ENA = 2,
    BOOT_DEV_CTRL_ALT_WR_DIS = 3
} boot_device_ctrl_t;

typedef enum {
    BIOSD_RW_UNLOCK = 0,
    BIOSD_RW_LOCK = 1,
    BIOSD_RW_TEST = 2,
    BIOSD_RW_UNLOCKF = 3, /* forced */
    BIOSD_RW_WAITL = 4,   /* wait, then lock */
    BIOSD_RW_MAX = 5
} bios_rw_lock_op_t;

typedef struct dev_get_ver_params {
    unsigned short devId;
    unsigned char devInst;
    unsigned int version;
    unsigned int major;
    unsigned int sw_ver;
} dev_get_ver_params_t;

typedef enum {
    DIAG_ASIC_REGISTER_TEST = 1,
    DIAG_ASIC_MEMORY_TEST = 2,
    DIAG_SCRATCH_REGISTER_TEST = 3
} diag_test_type_t;

typedef enum {
    DIAG_TEST_UNTESTED = 1,
    DIAG_TEST_FAILURE = 2,
    DIAG_TEST_INCOMPLETE = 3,
    DIAG_TEST_ABORTED = 4,
    DIAG_TEST_SUCCESS = 5,
    DIAG_TEST_ERROR_DISABLED = 6,
    DIAG_TEST_ERROR_IGNORE = 7,
    DIAG_TEST_ERROR_DISABLED_W_NO = 8,
    DIAG_TEST_UNAVAILABLE = 9
} diag_test_result_code_t;

typedef enum { DIAG_TEST_MINOR = 0, DIAG_TEST_MAJOR = 1, DIAG_TEST_CRITICAL = 2 } diag_test_severity_t;

#define DIAG_PORT_RECORDS 14
typedef struct diag_port_result {
    unsigned int if_index;
    unsigned short port_num;
    unsigned int port_test_result;
} diag_port_result_t;

typedef struct __attribute__((packed)) diag_reg_mem_access_test_result {
    unsigned int test_type;
    unsigned int device_id;
    unsigned char instance;
    unsigned int result;
    unsigned int severity;
    int error_code;
    unsigned long long fp_bitmask[2];
    diag_port_result_t per_port_result[DIAG_PORT_RECORDS];
} diag_reg_mem_access_test_result_t;

/* The status request of 32-bit callers; 64-bit ones pass the native form
 * (type, pointer, size, signal; 24 bytes). */
typedef struct compat_cctrl_get_stat_params {
    unsigned char type;
    unsigned int buf;
    int size;
    unsigned int signal;
} compat_cctrl_get_stat_params_t;

typedef struct cctrl_get_stat_params {
    unsigned char type;
    char *buf;
    int size;
    unsigned int signal;
} cctrl_get_stat_params_t;

#ifdef __cplusplus
#define CCTRL_SRV_ASSERT static_assert
#else
#define CCTRL_SRV_ASSERT _Static_assert
#endif
CCTRL_SRV_ASSERT(sizeof(cctrl_set_clear_params_t) == 8, "set/clear record");
CCTRL_SRV_ASSERT(sizeof(cctrl_is_set_params_t) == 12, "is-set record");
CCTRL_SRV_ASSERT(sizeof(atw_rw_param_t) == 32, "two-wire record");
CCTRL_SRV_ASSERT(offsetof(atw_rw_param_t, dev_addr) == 17, "dev_addr");
CCTRL_SRV_ASSERT(offsetof(atw_rw_param_t, dev_type) == 20, "dev_type");
CCTRL_SRV_ASSERT(offsetof(atw_rw_param_t, inst) == 24, "inst");
CCTRL_SRV_ASSERT(offsetof(atw_rw_param_t, cmd_reg) == 26, "cmd_reg");
CCTRL_SRV_ASSERT(offsetof(atw_rw_param_t, retry_flag) == 28, "retry_flag");
CCTRL_SRV_ASSERT(sizeof(atw_repeat_rw_param_t) == 160, "group record");
CCTRL_SRV_ASSERT(offsetof(atw_repeat_rw_param_t, group) == 4, "group");
CCTRL_SRV_ASSERT(offsetof(atw_repeat_rw_param_t, dev_addr) == 8, "addresses");
CCTRL_SRV_ASSERT(offsetof(atw_repeat_rw_param_t, data) == 136, "data");
CCTRL_SRV_ASSERT(offsetof(atw_repeat_rw_param_t, dev_type) == 152, "type");
CCTRL_SRV_ASSERT(offsetof(atw_repeat_rw_param_t, retry_flag) == 156, "retry");
CCTRL_SRV_ASSERT(sizeof(boot_device_ctrl_t) == 4, "boot device");
CCTRL_SRV_ASSERT(sizeof(bios_rw_lock_op_t) == 4, "lock operation");
CCTRL_SRV_ASSERT(sizeof(dev_get_ver_params_t) == 16, "version record");
CCTRL_SRV_ASSERT(offsetof(dev_get_ver_params_t, version) == 4, "version");
CCTRL_SRV_ASSERT(offsetof(dev_get_ver_params_t, sw_ver) == 12, "sw_ver");
CCTRL_SRV_ASSERT(sizeof(diag_port_result_t) == 12, "port record");
CCTRL_SRV_ASSERT(sizeof(diag_reg_mem_access_test_result_t) == 205, "diagnostic record");
CCTRL_SRV_ASSERT(offsetof(diag_reg_mem_access_test_result_t, result) == 9, "result");
CCTRL_SRV_ASSERT(offsetof(diag_reg_mem_access_test_result_t, fp_bitmask) == 21, "bitmask");
CCTRL_SRV_ASSERT(offsetof(diag_reg_mem_access_test_result_t, per_port_result) == 37, "ports");
CCTRL_SRV_ASSERT(sizeof(compat_cctrl_get_stat_params_t) == 16, "compat status record");
CCTRL_SRV_ASSERT(offsetof(compat_cctrl_get_stat_params_t, signal) == 12, "compat signal");
#if defined(__x86_64__)
CCTRL_SRV_ASSERT(sizeof(cctrl_get_stat_params_t) == 24, "status record");
#endif

#ifdef __cplusplus
}
#endif
#endif
