// State shared by the parts of linux_trace: the catalogue built at its
// first use, the perf backend and the instance hooks.
#ifndef ZARN_LINUX_TRACE_INTERNAL_H
#define ZARN_LINUX_TRACE_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_linux_trace.h>

#include "tracepoint_format.h"

enum {
    PERF_KIND_HW = 0,
    PERF_KIND_SW = 1,
    PERF_KIND_TRACEPOINT = 2,
    PERF_KIND_CACHE = 3,
    PERF_KIND_RECORD = 6,
    PERF_KIND_MEMTABLE = 7
};

struct perf_output_desc {
    uint32_t kind;
    uint64_t config;      // event number, cache config, record type or tracepoint id
    linux_event *event;   // tracepoints
    int (*start_hook)(zarn_ep_inst *inst); // memory tables
};

// The catalogue; output ids index descs.
struct linux_trace_catalogue {
    uint32_t count;
    perf_output_desc **descs;
    int ncpus;
    long page_size;
    bool per_cpu_buffers;
};
extern linux_trace_catalogue lt_catalogue;
// Format files opened so far: registration opens none, the first use all.
extern uint32_t lt_format_files_opened;
extern perf_output_desc *perf_event_action_map[9];

// Memory-table inputs: tracepoints whose decoded values drive the tables.
enum { MEMTABLE_BRK = 0, MEMTABLE_MMAP = 1, MEMTABLE_MMAP_PGOFF = 2, MEMTABLE_MUNMAP = 3, MEMTABLE_ROWS = 4 };
struct memtable_input_spec {
    const char *tracepoint;
    zarn_event_action_cb handler; // user data: the instance state
    char *type;           // "_mycalls.X" text, NULL when the tracepoint is absent
    perf_output_desc desc; // copy of the tracepoint's descriptor
};
extern memtable_input_spec memtable_input_specs[MEMTABLE_ROWS];

extern "C" {
char *perf_hw_cache_valuetype(uint32_t cache, uint32_t op, uint32_t result);
uint64_t perf_hw_cache_config(uint32_t cache, uint32_t op, uint32_t result);
const char *perf_eid_to_vt(uint32_t type);
}
extern const char *const PERF_HW_VT[];
extern const char *const PERF_SW_VT[];

// Every message of linux_trace goes out here, as its text stands, to the
// stream linux_trace_report.cpp chooses for that text; LT_PERROR adds
// ": ", the text of errno and a newline, as perror does.
enum lt_form { LT_PLAIN, LT_PERROR };
void lt_report(lt_form form, const char *format, ...) __attribute__((format(printf, 2, 3)));
// "Error opening event file descriptor %llu: %s (%d)\n" for a ring
// leader, which goes where the create's other messages go.
void lt_report_leader_open_failed(unsigned long long config, int err);

// The instance slots (linux_trace_inst.cpp, linux_trace_scan.cpp).
int lt_create(zarn_ep_inst *inst);
void lt_delete(zarn_ep_inst *inst);
int lt_start(zarn_ep_inst *inst);
int lt_stop(zarn_ep_inst *inst);
int lt_refresh(zarn_ep_inst *inst);
int lt_timestamp_config_hook(zarn_ep_inst *inst);
void lt_brk_returned(void *state, void **data);
extern int lt_live_instances;

// The kernel-symbol and memory-map readers of zarn_linux_trace.h on an
// allocator: the exported ones use the standard allocator.
int lt_kernel_symbols_read(zarn_allocator *a, kernel_symbol **out);
int lt_kernel_symbols_read_file(zarn_allocator *a, FILE *file, kernel_symbol **out);
int lt_memory_map_read(zarn_allocator *a, FILE *file, memory_map *map);
void lt_memory_map_destroy(zarn_allocator *a, memory_map *map);

// Paths under the seams.
const char *lt_proc_root(void);

// The perf calls an instance makes; tests put a fake in their place.
struct perf_event_attr;
struct perf_backend {
    int (*open)(struct perf_event_attr *attr, pid_t pid, int cpu, int group, unsigned long flags);
    int (*set_output)(int fd, int target);
    void *(*map)(int fd, size_t len);
    int (*unmap)(void *addr, size_t len);
    ssize_t (*read)(int fd, void *buf, size_t n);
    int (*close)(int fd);
    int (*disable)(int fd);
    // perf_closer_start (perf_closer.h).
    int (*hand_over)(int *fds, size_t n, int *release, pid_t *pid);
};
extern const perf_backend lt_real_perf;
extern const perf_backend *lt_perf;
// The rings' wrap buffers come from the standard allocator; tests put a
// failing one in its place.
extern zarn_allocator *lt_wrap_allocator;
// Closing this many tracepoint outputs at once (about 50 ms each) is left
// to a closer process.
extern uint32_t lt_closer_tracepoints;

#endif
