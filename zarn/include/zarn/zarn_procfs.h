/* procfs: on every tick of an ostimer connected to it, samples /proc and
 * emits "loadavg.info", "uptime.info", "stat_info", "net_stats" and
 * "mem_info" events, each only when its file was read and parsed.
 *
 * The 32-bit members of the samples (L and I) take the low 32 bits of
 * the counters they read, so the difference of two samples stays right
 * across a wrap; the /proc/meminfo amounts, which are no counters, stop
 * at 4294967295 instead. */
#ifndef ZARN_PROCFS_H
#define ZARN_PROCFS_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#ifdef __cplusplus
extern "C" {
#endif

/* Register once; a repeated call returns 0.  With the lock held. */
int procfs_cfg_register(void) __asm__("zarn_procfs_cfg_register");
int procfs_cfg_unregister(void) __asm__("zarn_procfs_cfg_unregister");

/* The directory read as /proc by the instances created afterwards (each
 * keeps a copy); NULL restores "/proc".  The text stays the caller's and
 * must live until replaced.  With the lock held. */
void zarn_procfs_set_root(const char *root);

#ifdef __cplusplus
}
#endif

#endif
