/* Platform kernel service registry: modules publish handlers under numeric
 * ids; kernel code and platform processes call them by id. */
#ifndef PLAT_SRV_H
#define PLAT_SRV_H

#include <ksim/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CALLED_FROM_KERNEL_SPACE = 0,
    CALLED_FROM_USER_SPACE = 1,
    MAX_CALLED_FROM_FLAGS = 2,
} caller_flag_t;

typedef int (*sse_callback_t)(caller_flag_t flag, u32 cmd, void *data);

#define SYS_SRV_FUNC_NAME_LEN 48
typedef struct {
    u32 service;
    u32 cmd;
    sse_callback_t callme;
    char func_name[SYS_SRV_FUNC_NAME_LEN];
} service_tbl_t;

typedef u32 sys_srvc_case_id_t;

/* Id classes */
#define MAX_STUB_SERVICE_IDS 1401u
#define SYSSRV_LOOP_ID_BASE 0x20000000u
#define SYSSRV_LOOP_ID_MAX 0x200000ddu
#define SYSSRV_CASE_ID_BASE 0x40000000u
#define SYSSRV_CASE_ID_MAX 0x40000061u
#define SYSSRV_LIST_CARD_OFFLINE 0x80000000u
#define SYSSRV_LIST_ID_MAX 0x8000000fu

int sys_srv_register_multiple(const service_tbl_t *rows, int count);
int sys_srv_unregister_multiple(const service_tbl_t *rows, int count);
int sys_srv_register_case_multiple(const service_tbl_t *rows, sys_srvc_case_id_t case_id, int count);
int sys_srv_unregister_caseMultiServices(const service_tbl_t *rows, sys_srvc_case_id_t case_id, int count);
int sys_srv_register_case(u32 id, u32 cmd, sys_srvc_case_id_t case_id, sse_callback_t fn, const char *name);
int sys_srv_unregister_case(u32 id, u32 cmd, sys_srvc_case_id_t case_id, sse_callback_t fn);
int sys_srv_register_priority(u32 list_id, u32 cmd, u8 priority, sse_callback_t fn, const char *name);
int sys_srv_unregister_priority(u32 list_id, u32 cmd, sse_callback_t fn);
/* Kernel-space call: runs the handler on the calling thread with
 * CALLED_FROM_KERNEL_SPACE; -ENODEV when nothing serves the id. */
int sys_srv_invoke(u32 id, void *data);

#ifdef __cplusplus
}
#endif
#endif
