/* boardctl's local bus masters: the I/O FPGA's MDIO master, the chipset's
 * SMBus host (SPD EEPROMs, temperature sensors) and the power-management
 * FPGA's PMBus master. */
#ifndef CCTRL_BUS_H
#define CCTRL_BUS_H

#include "cctrl_tw.h"
#include "cctrl_atw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCTRL_MDIO_NUM_BUSSES 2

int cctrl_wait_for_pfm_mdio_status(unsigned int bus, unsigned int mask, unsigned int value);
int cctrl_pfm_mdio_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                        cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count);
int cctrl_pfm_mdio_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                         cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count);
int cctrl_mdio_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                    cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count, unsigned char inc);
int cctrl_mdio_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                     cctrl_tw_offset_t off, p_cctrl_tw_data_t data, size_t count);
int cctrl_is_valid_mdio_interface(cctrl_tw_type_t type, unsigned char bus);
int cctrl_pfm_get_num_busses(void);
int cctrl_mdio_init(void);

/* SMBus host; results 0, -107 (device or repeated bus error) or -110
 * (busy never cleared). */
int SendSmbCmd(unsigned char slave, unsigned char offset, unsigned char proto, unsigned char *buf);
int ReadSmb(unsigned char addr, unsigned char offset, unsigned char proto, unsigned char *buf);
int WriteSmb(unsigned char addr, unsigned char offset, unsigned char proto, unsigned char *buf);
int spd_read8(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count);
int spd_write8(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count);
int spd_read16(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count);
int spd_write16(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count);

/* PMBus master. */
int cctrl_pmb_direct_read(atw_device_t type, unsigned char addr, unsigned short offset,
                          unsigned char *buf, unsigned int dlen);
int cctrl_pmb_direct_write(atw_device_t type, unsigned char addr, unsigned short offset,
                           unsigned char *buf, unsigned int dlen);
int cctrl_pmb_direct_repeat_write(atw_device_t type, unsigned int group, unsigned int ndev,
                                  const unsigned char *addrs, unsigned short offset,
                                  unsigned char *buf, unsigned int dlen);
/* Exported to twobus, which holds the master across its own use of the
 * power-management channel. */
#pragma GCC visibility push(default)
int cctrl_lock_pmb_direct(void);
void cctrl_unlock_pmb_direct(void);
#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif
#endif
