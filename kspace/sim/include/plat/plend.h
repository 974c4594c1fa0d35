/* Platform debug and history facility: named debug areas with numbered
 * elements, console filters and history buffers, plus the persistent
 * failure log. Every call is cheap, never sleeps and never fails toward
 * the caller. */
#ifndef PLAT_PLEND_H
#define PLAT_PLEND_H

#include <ksim/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kplend_prdata kplend_prdata_t;
typedef kplend_prdata_t *plend_handle_t;
typedef int syserr_t;
typedef u32 uuid_t;

#define SRVUUID_LIBPLEND 115u
/* Elements are numbered from here in the order of their descriptions. */
#define PLEND_FIRST_ELEM 100

plend_handle_t plend_dbg_init(const char *name, const char *desc, int nelem, const char *const *elem_desc);
syserr_t plend_hist_init(plend_handle_t h, u32 bytes);
syserr_t plend_hist_init_for_uuid(plend_handle_t h, uuid_t uuid, u32 bytes);
int plend_hist_en_dbgelem(plend_handle_t h, int elem);
int plend_chk_nofilter(plend_handle_t h, int elem);
int plend_is_hist_enabled_for_dbgelem(plend_handle_t h, int elem);
__printf(3, 4) void plend_log_hist_for_dbgelem(plend_handle_t h, int elem, const char *fmt, ...);
void plend_hist_event(plend_handle_t h, u32 event_id, u32 len, const void *payload);
const char *plend_getmodname(plend_handle_t h);
void plend_dbg_close(plend_handle_t h);

/* Persistent failure log of the card. */
__printf(3, 4) int rekl_printk(u16 log_id, u8 level, const char *fmt, ...);

#ifdef __cplusplus
}
#endif
#endif
