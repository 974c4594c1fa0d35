/* linux_trace: Linux perf events and kernel tracepoints as zarn events, and
 * the kernel-symbol and memory-map readers it exports. */
#ifndef ZARN_LINUX_TRACE_H
#define ZARN_LINUX_TRACE_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The lock held.  0 when registered (or already), ZARN_ERR_LOGIC when not
 * root, when debugfs or the tracepoint tree cannot be used or an
 * annotations file is malformed, ZARN_ERR_NOMEM without memory, else the
 * registry's status. */
int linux_trace_register(void) __asm__("zarn_linux_trace_register");
/* No-op when not registered, or (with a message) while instances live. */
void linux_trace_unregister(void) __asm__("zarn_linux_trace_unregister");
/* True when /sys/kernel/debug is a debugfs, mounting it when it is not. */
int mount_debugfs(void) __asm__("zarn_mount_debugfs");
/* Nonzero: instances opening the perf events of their outputs stop opening
 * (the outputs not yet opened stay closed; async-signal-safe, for a
 * program's signal or time limit during start-up).  0 clears it. */
void linux_trace_interrupt(int on) __asm__("zarn_linux_trace_interrupt");
/* 1 when an opening was cut short since the last linux_trace_interrupt(0). */
int linux_trace_interrupted(void) __asm__("zarn_linux_trace_interrupted");

/* ---- Kernel symbols ---- */

typedef struct kernel_symbol {
    uint64_t address; /* kernel addresses are 64-bit whatever the ABI */
    char type;
    char name[128];
    char module[60]; /* "[ext4]"; empty for the kernel itself */
} kernel_symbol;

/* /proc/kallsyms sorted by address: the number of records (*out malloc'd),
 * or -1. */
int kernel_symbols_read(kernel_symbol **out) __asm__("zarn_kernel_symbols_read");
/* The same over an open file (for System.map-style texts and tests). */
int kernel_symbols_read_file(FILE *file, kernel_symbol **out)
    __asm__("zarn_kernel_symbols_read_file");
/* 1 with the address (and size: next address minus it, or -1 for the
 * last) of name in a System.map; *path names the file to try first and
 * receives the one used (NULL when none opened).  0 when absent. */
int kernel_symbol_find(const char *name, uint64_t *address, int64_t *size, const char **path)
    __asm__("zarn_kernel_symbol_find");
/* The n-th symbol of the kernel itself (modules skipped), without checksum. */
int kernel_symbol_read_exported(uint32_t n, kernel_symbol *out)
    __asm__("zarn_kernel_symbol_read_exported");
void kernel_symbol_strip_checksum(char *name) __asm__("zarn_kernel_symbol_strip_checksum");

/* ---- Memory maps ---- */

typedef struct memory_region {
    uint64_t start;
    uint64_t end; /* first address past the region */
    uint64_t offset;
    uint32_t executable;
    char path[256];
} memory_region;

typedef struct memory_map {
    uint32_t count;
    memory_region *regions;
} memory_map;

/* One /proc/<pid>/maps line: 1 (region filled, start 0 for a line that
 * does not parse) or 0 at end of file. */
int memory_region_get_next(FILE *file, memory_region *region)
    __asm__("zarn_memory_region_get_next");
void memory_region_print(FILE *out, const memory_region *region)
    __asm__("zarn_memory_region_print");
int memory_map_get_self(memory_map *map) __asm__("zarn_memory_map_get_self");
/* Merges and fills map from an open maps file; 1 or 0. */
int memory_map_read(FILE *file, memory_map *map) __asm__("zarn_memory_map_read");
/* The region with start <= address < end, or NULL. */
const memory_region *memory_map_find_address(const memory_map *map, uint64_t address)
    __asm__("zarn_memory_map_find_address");
void memory_map_destroy(memory_map *map) __asm__("zarn_memory_map_destroy");
uint32_t memory_map_count_regions(FILE *file) __asm__("zarn_memory_map_count_regions");
void memory_map_print(FILE *out, const memory_map *map) __asm__("zarn_memory_map_print");

/* ---- Test seams (NULL restores the machine's paths) ---- */

/* Root of the tracepoint tree; a fixture tree skips the debugfs check. */
void linux_trace_set_events_root(const char *path) __asm__("zarn_linux_trace_set_events_root");
/* Root standing in for /proc (the scan, kallsyms). */
void linux_trace_set_proc_root(const char *path) __asm__("zarn_linux_trace_set_proc_root");

#ifdef __cplusplus
}
#endif

#endif
