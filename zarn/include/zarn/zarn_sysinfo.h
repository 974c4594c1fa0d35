/* The kernel's identity from uname (zarn_sysinfo_get), and system_info: a
 * processor that emits it once when started and again on every
 * system_info.snapshot event it receives. */
#ifndef ZARN_SYSINFO_H
#define ZARN_SYSINFO_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The layout of the system_info workarea.  The texts come from the
 * allocator of the namespace in which the element type of properties (a
 * dict of "S[sysinfo_row,k[key,s]v[value,s]]") lives. */
typedef struct zarn_sysinfo {
    char *sysname;
    char *release;
    char *version;
    zarn_dict properties;
} zarn_sysinfo;

/* Fills the three texts from uname and returns 0; properties is not
 * touched.  Without an allocator (properties has no type) the texts are
 * set to NULL, and a text that cannot be allocated stays NULL.  The texts
 * held before are not freed: see zarn_sysinfo_free.  ZARN_ERR_LOGIC for a
 * NULL record. */
int zarn_sysinfo_get(zarn_sysinfo *info);
/* Frees the three texts with the same allocator and sets them to NULL; a
 * NULL record does nothing. */
void zarn_sysinfo_free(zarn_sysinfo *info);

/* Register once; a repeated call returns 0.  With the lock held. */
int sysinfo_cfg_register(void) __asm__("zarn_sysinfo_cfg_register");
int sysinfo_cfg_unregister(void) __asm__("zarn_sysinfo_cfg_unregister");

#ifdef __cplusplus
}
#endif

#endif
