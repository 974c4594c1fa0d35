/* boardctl's ATW face: two-wire access by board device type, with the
 * bus statistics and the debug level. All exported. */
#ifndef CCTRL_ATW_H
#define CCTRL_ATW_H

#ifdef __cplusplus
extern "C" {
#endif

/* The types with a path of their own; every other value up to
 * ATW_DEV_MAX goes to the PMBus master, which knows some of them. */
typedef enum {
    ATW_SPD_SPROM = 0,
    ATW_PS_SPROM = 1,
    ATW_BOARD_SPROM = 3,
    ATW_SENSOR = 4,
    ATW_SENSOR_SPINE = 21,
    ATW_LTC_DEVICE = 28,
    ATW_SPINE_2_BYTES = 30,
    ATW_SPINE_3_BYTES = 31,
    ATW_SPINE_4_BYTES = 32,
    ATW_CPU0_PWR_CTRL = 38,
    ATW_CPU1_PWR_CTRL = 39,
    ATW_ASIC_PWR_CTRL = 40,
    ATW_DAC_VMARG = 41,
    ATW_SPD_SENSOR = 42,
    ATW_NPU = 54,
    ATW_DEV_MAX = 55
} atw_device_t;

/* 36 bytes in a service record; the last four counters mirror the
 * platform I2C master's. */
typedef struct atw_i2c_stat {
    unsigned int wr_ops_total;
    unsigned int wr_ops_failed;
    unsigned int rd_ops_total;
    unsigned int rd_ops_failed;
    unsigned int num_intr;
    unsigned int bb;
    unsigned int noack;
    unsigned int timeout;
    unsigned char current_dbg_lvl;
} atw_i2c_stat_t;
#ifdef __cplusplus
static_assert(sizeof(atw_i2c_stat_t) == 36, "stats record");
#else
_Static_assert(sizeof(atw_i2c_stat_t) == 36, "stats record");
#endif

/* Byte-wise transfers: the count moved, or the failing call's result. */
int sys_atw_read(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                 unsigned char *buf, unsigned int count, unsigned char retry_flag);
int sys_atw_write(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                  unsigned char *buf, unsigned int count, unsigned char retry_flag);

/* Sized transfers, 0 on success. uint16 is least significant byte first
 * on the bus; every wider, repeat and receive member is most significant
 * first. */
int sys_atw_read_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                       unsigned short offset, unsigned char *val, unsigned char retry_flag);
int sys_atw_read_uint16(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned short *val, unsigned char retry_flag);
int sys_atw_read_uint24(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned int *val, unsigned char retry_flag);
int sys_atw_read_uint32(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned int *val, unsigned char retry_flag);
int sys_atw_write_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned char val, unsigned char retry_flag);
int sys_atw_write_uint16(atw_device_t type, unsigned int inst, unsigned char addr,
                         unsigned short offset, unsigned short val, unsigned char retry_flag);
int sys_atw_write_uint24(atw_device_t type, unsigned int inst, unsigned char addr,
                         unsigned short offset, unsigned int val, unsigned char retry_flag);
int sys_atw_write_uint32(atw_device_t type, unsigned int inst, unsigned char addr,
                         unsigned short offset, unsigned int val, unsigned char retry_flag);
int sys_atw_repeat_write_uint8(atw_device_t type, unsigned int group, unsigned int num_dev,
                               const unsigned char *addrs, unsigned short offset,
                               unsigned char val, unsigned char retry_flag);
int sys_atw_repeat_write_uint16(atw_device_t type, unsigned int group, unsigned int num_dev,
                                const unsigned char *addrs, unsigned short offset,
                                unsigned short val, unsigned char retry_flag);
int sys_atw_repeat_write_uint24(atw_device_t type, unsigned int group, unsigned int num_dev,
                                const unsigned char *addrs, unsigned short offset,
                                unsigned int val, unsigned char retry_flag);
int sys_atw_repeat_write_uint32(atw_device_t type, unsigned int group, unsigned int num_dev,
                                const unsigned char *addrs, unsigned short offset,
                                unsigned int val, unsigned char retry_flag);
int sys_atw_rx_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                     unsigned char *val, unsigned char retry_flag);
int sys_atw_rx_uint16(atw_device_t type, unsigned int inst, unsigned char addr,
                      unsigned short *val, unsigned char retry_flag);
int sys_atw_rx_uint32(atw_device_t type, unsigned int inst, unsigned char addr,
                      unsigned int *val, unsigned char retry_flag);

int sys_cctrl_i2c_get_stats(atw_i2c_stat_t *out);
int sys_cctrl_i2c_dbg_lvl_set(unsigned char lvl);
int sys_cctrl_i2c_clear_stats(void);

#ifdef __cplusplus
}
#endif
#endif
