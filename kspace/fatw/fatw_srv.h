/* twobus's own service records (bus paths, counters, device maps): fixed
 * byte layouts shared with 32-bit and 64-bit platform processes. The
 * transfer records boardctl also fills are in fatw_params.h. */
#ifndef FATW_SRV_H
#define FATW_SRV_H

#include "fatw.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fatw_set_bus_param {
    fatw_bus_path_t instance;
    fatw_channel_t channel;
    unsigned int pad;
} fatw_set_bus_param_t;

typedef enum {
    FATW_BUS_DEV_MAP_GET = 0,
    FATW_BUS_DEV_MAP_SET = 1,
    FATW_BUS_P2PM_PORT_MAP_GET = 2,
    FATW_BUS_P2PM_PORT_MAP_SET = 3
} fatw_bus_dev_map_oper_t;

#define P2PM_MAP_ENTRIES 32
typedef struct pmbus_p2pm_port_map {
    unsigned char master;
    unsigned char link;
    unsigned short pad;
} pmbus_p2pm_port_map_t;

typedef struct pmbus_p2pm_mapping_tables {
    unsigned short master2link_rec_count;
    unsigned short link2master_rec_count;
    pmbus_p2pm_port_map_t master2link_map_tbl[P2PM_MAP_ENTRIES];
    pmbus_p2pm_port_map_t link2master_map_tbl[P2PM_MAP_ENTRIES];
} pmbus_p2pm_mapping_tables_t;

typedef union fatw_bus_dev_map {
    smbus_dev_map_t smbus_dev_map_tbl[SMBUS_DEV_MAP_ROWS];
    pmbus_p2pm_mapping_tables_t p2pm_mapping;
} fatw_bus_dev_map_t;

typedef struct fatw_conf_smbus_dev_addr_map_param {
    unsigned int num_of_records;
    fatw_bus_dev_map_oper_t operation;
    fatw_bus_dev_map_t dev_map_tbl;
} fatw_conf_smbus_dev_addr_map_param_t;

FATW_ASSERT(sizeof(fatw_set_bus_param_t) == 12, "path record");
FATW_ASSERT(sizeof(fatw_bus_cntr_param_t) == 56, "counter record");
FATW_ASSERT(sizeof(smbus_dev_map_t) == 24, "device map row");
FATW_ASSERT(sizeof(fatw_bus_dev_map_t) == 912, "device map");
FATW_ASSERT(sizeof(fatw_conf_smbus_dev_addr_map_param_t) == 920, "device map record");

#ifdef __cplusplus
}
#endif
#endif
