/* boardctl's two-wire entry points for the other kernel modules, all
 * exported. */
#ifndef CCTRL_TW_H
#define CCTRL_TW_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CCTRL_TW_TYPE_MIN = -1,
    CCTRL_TW_TYPE_PWR_MGMT = 0,
    CCTRL_TW_TYPE_XBAR = 1,
    CCTRL_TW_TYPE_XBAR_IOFPGA = 2,
    CCTRL_TW_TYPE_LOCAL_I2C = 3,
    CCTRL_TW_TYPE_BPLANE_I2C = 4,
    CCTRL_TW_TYPE_SPD_SPROM = 5,
    CCTRL_TW_TYPE_BOARD_SPROM = 6,
    CCTRL_TW_TYPE_TEMP_SENSOR = 7,
    CCTRL_TW_TYPE_SFP = 8,
    CCTRL_TW_TYPE_IDCS_CLK_BUF = 9,
    CCTRL_TW_TYPE_ASIC_TEMP_SENSOR = 10,
    CCTRL_TW_TYPE_INLET_TEMP_SENSOR = 11,
    CCTRL_TW_TYPE_OUTLET_TEMP_SENSOR = 12,
    CCTRL_TW_TYPE_PS_SPROM = 13,
    CCTRL_TW_TYPE_BP_SPROM = 14,
    CCTRL_TW_TYPE_CLK_SPROM = 15,
    CCTRL_TW_TYPE_FAN_SPROM = 16,
    CCTRL_TW_TYPE_MDIO_ALK = 17,
    CCTRL_TW_TYPE_MDIO_OPHY = 18,
    CCTRL_TW_TYPE_XGMDIO_PHY = 19,
    CCTRL_TW_TYPE_XGMDIO_X2 = 20,
    CCTRL_TW_TYPE_MDIO_SERDES = 21,
    CCTRL_TW_TYPE_MDIO_PHY = 22,
    CCTRL_TW_TYPE_MDIO_PHY_COPPER = 23,
    CCTRL_TW_TYPE_MDIO_SWITCH = 24,
    CCTRL_TW_TYPE_VPD = 25,
    CCTRL_TW_TYPE_FRU = 26,
    CCTRL_TW_TYPE_MAX = 27
} cctrl_tw_type_t;

typedef unsigned long long cctrl_tw_addr_t;
typedef unsigned long long cctrl_tw_inst_t;
typedef unsigned long long cctrl_tw_offset_t;
typedef unsigned char *p_cctrl_tw_data_t;

typedef enum {
    CCTRL_SUP_TYPE_UNKNOWN = 0,
    CCTRL_SUP_TYPE_P1 = 1,
    CCTRL_SUP_TYPE_P2 = 2
} cctrl_sup_type_t;

int sys_cctrl_tw_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                      cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                      unsigned char retry_flag);
int sys_cctrl_tw_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                       cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                       unsigned char retry_flag);
/* Always 0: no signal of this card is read through a two-wire target. */
int sys_cctrl_tw_is_set(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                        cctrl_tw_offset_t offset, unsigned int *sig);
int sys_card_ctrl_get_sup_type(cctrl_sup_type_t *sup_type);

#ifdef __cplusplus
}
#endif
#endif
