/* The spine two-wire block of the power-management FPGA: one opcode per
 * operation through sys_card_ctrl_stw_ops (exported, and service 461). */
#ifndef CCTRL_STW_H
#define CCTRL_STW_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CCTRL_STW_OPC_BUS_SEL = 0,
    CCTRL_STW_OPC_BUS_EN = 1,
    CCTRL_STW_SET_AUTO_SPINE_SWOVER = 2,
    CCTRL_STW_SET_PEC_EN = 3,
    CCTRL_STW_SET_AUTO_SPINE_REM_DETECT = 4,
    CCTRL_STW_OPC_SET_SPINE_ACT = 5,
    CCTRL_STW_OPC_SET_SUP_OK = 6,
    CCTRL_STW_OPC_SET_ARB_ACTIVE = 7,
    CCTRL_STW_OPC_SET_GP_SUP_STAT = 8,
    CCTRL_STW_OPC_SET_DEBUG_LVL = 9,
    CCTRL_STW_OPC_WRITE_SILENT_DATA = 10,
    CCTRL_STW_OPC_READ_SILENT_DATA = 11,
    CCTRL_STW_OPC_GET_W_PEC_STATUS = 12,
    CCTRL_STW_OPC_GET_R_PEC_STATUS = 13,
    CCTRL_STW_OPC_GET_SLAVE_PEC_COUNT = 14,
    CCTRL_STW_OPC_GET_SLAVE_MIS_STAT = 15,
    CCTRL_STW_OPC_GET_CARD_PRES_STAT = 16,
    CCTRL_STW_OPC_GET_GP_0_STAT = 17,
    CCTRL_STW_OPC_GET_GP_1_STAT = 18,
    CCTRL_STW_OPC_GET_GP_2_STAT = 19,
    CCTRL_STW_OPC_GET_GP_3_STAT = 20,
    CCTRL_STW_OPC_GET_NACK_STAT = 21,
    CCTRL_STW_OPC_GET_SILENT_NACK_CNT = 22,
    CCTRL_STW_OPC_GET_SILENT_PEC_CNT = 23,
    CCTRL_STW_OPC_GET_HW_SPINE_ACTIVE = 24,
    CCTRL_STW_OPC_GET_STW_PEC_NAC_STAT = 25,
    CCTRL_STW_OPC_MAX = 26
} cctrl_stw_opcode_t;

typedef enum { CCTRL_STW_BUS_A = 0, CCTRL_STW_BUS_B = 1, CCTRL_STW_BUS_MAX = 2 } cctrl_stw_bus_t;

typedef enum {
    CCTRL_STW_SLOT_LC_1 = 1,
    CCTRL_STW_SLOT_LC_8 = 8,
    CCTRL_STW_SLOT_SUP_1 = 9,
    CCTRL_STW_SLOT_SUP_2 = 10,
    CCTRL_STW_SLOT_LC_9 = 11,
    CCTRL_STW_SLOT_LC_16 = 18,
    CCTRL_STW_SLOT_SPINE_1 = 20,
    CCTRL_STW_SLOT_SPINE_5 = 24,
    CCTRL_STW_SLOT_MAX = 25
} cctrl_stw_slot_t;

#define CCTRL_STW_DATA_WORDS 200

/* 812 bytes, no pointers: the same for 32-bit and 64-bit callers. */
typedef struct cctrl_stw_params {
    cctrl_stw_opcode_t opcode;
    int num_data;
    unsigned int data[CCTRL_STW_DATA_WORDS];
    unsigned int option;
} cctrl_stw_params_t;

/* Per slot number; only the first two are counted. */
typedef struct cctrl_slot_stw_error_status {
    unsigned int stw_slot_pec_count[CCTRL_STW_SLOT_MAX];
    unsigned int stw_slot_nack_count[CCTRL_STW_SLOT_MAX];
    unsigned int stw_slot_silent_pec_count[CCTRL_STW_SLOT_MAX];
    unsigned int stw_slot_silent_nack_count[CCTRL_STW_SLOT_MAX];
} cctrl_slot_stw_error_status_t;

#ifdef __cplusplus
static_assert(sizeof(cctrl_stw_params_t) == 812, "stw record");
static_assert(sizeof(cctrl_slot_stw_error_status_t) == 400, "stw counters");
#else
_Static_assert(sizeof(cctrl_stw_params_t) == 812, "stw record");
_Static_assert(sizeof(cctrl_slot_stw_error_status_t) == 400, "stw counters");
#endif

int sys_card_ctrl_stw_ops(cctrl_stw_params_t *p);

#ifdef __cplusplus
}
#endif
#endif
