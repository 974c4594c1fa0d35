// The state of one linux_trace instance, shared by the perf side (rings,
// reader, decoder) and the start-up scan with its memory tables.
#ifndef ZARN_LINUX_TRACE_STATE_H
#define ZARN_LINUX_TRACE_STATE_H

#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include <zarn/zarn_ep.h>

#include "linux_trace_internal.h"
#include "perf_ring.h"

// How a further type of an event is filled from a sample.
enum lt_source : uint8_t {
    SRC_NONE = 0,
    SRC_CONTEXT,
    SRC_TIMESTAMP,
    SRC_IP,
    SRC_ADDRESS,
    SRC_ID,
    SRC_STREAM_ID,
    SRC_CORE,
    SRC_PERIOD,
    SRC_STACK,
    SRC_DELTA
};

// One member of a tracepoint value: raw bytes at src into the value at dst.
struct lt_copy {
    uint32_t src, dst, size;
    bool string;
};

struct lt_output;
struct lt_slot {
    bool active;
    uint64_t id;
    int fd;
    uint64_t prev; // last read value on this CPU
    lt_output *owner;
};

struct lt_output {
    const perf_output_desc *desc;
    zarn_event *event;
    zarn_event_action_list_handle *holder;
    uint32_t stamp;
    uint64_t extra_bits, period, freq;
    uint32_t value_size;
    std::vector<lt_copy> plan;
    uint8_t sources[ZARN_EP_MAX_TYPES];
    std::vector<lt_slot> slots; // per CPU
    // Opened with the others at the end of a refresh; what failed, for
    // the report made in output order.
    bool pending = false;
    int fail_step = 0, fail_errno = 0;
};

struct lt_ring {
    int fd = -1;
    void *map = nullptr;
    uint8_t *data = nullptr;
    uint64_t tail = 0;
    perf_wrap_buffer wrap;
    // Records taken out of the ring while the start-up scan runs, decoded
    // after it.
    perf_wrap_buffer backlog;
};

struct lt_record_out {
    uint32_t stamp;
    bool live;
    uint32_t output_id;
    zarn_event *event;
};

struct lt_process {
    uint64_t heap_start, heap_end, mapped;
};

struct lt_state {
    zarn_ep_inst *inst;
    pthread_mutex_t mutex; // the id table, outputs and record table
    pthread_t thread;
    bool thread_started;
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> started{false};
    std::atomic<bool> scan_requested{false};
    int wake[2] = {-1, -1};
    uint32_t stamp;
    uint32_t lists_seen;
    size_t data_size;
    size_t map_size;
    int ncpus;
    std::vector<lt_ring> rings;
    std::unordered_map<uint64_t, lt_slot *> ids; // nullptr: closed, not yet drained
    std::vector<uint64_t> retiring;              // closed since the reader last woke
    std::vector<lt_output *> outputs;
    zarn_event_action_list_handle *holders; // by output id
    uint32_t nholders;
    lt_record_out records[9];
    // zarn.timestamp_config before the next event.
    std::atomic<bool> pending_announcement{false};
    int announce_id; // output id, -1 when not enabled
    zarn_event *announce_event;
    zarn_type *timestamp_type;
    // Memory tables.
    int heap_id = -1, mmap_id = -1;
    zarn_event *heap_event = nullptr, *mmap_event = nullptr;
    zarn_event *brk_event = nullptr;
    zarn_event_action_list_handle brk_holder = 0;
    std::unordered_map<uint32_t, lt_process> processes; // the reader thread's
    // The scan's copy of the record outputs enabled at start.
    int scan_comm_id = -1, scan_mmap_id = -1;
    zarn_event *scan_comm_event = nullptr, *scan_mmap_event = nullptr;
    std::vector<struct pollfd> pollfds;
    // Outputs of this refresh whose perf events are still to be opened.
    std::vector<lt_output *> to_open;
    // Stop asks the reader for one more drain and waits for it, so the
    // last records of a run are delivered.
    pthread_mutex_t drain_mutex;
    pthread_cond_t drain_cond;
    uint64_t drain_asked = 0, drain_done = 0; // under drain_mutex
    bool reader_gone = false;                  // under drain_mutex
};

extern std::atomic<uint64_t> lt_last_timestamp;

// Dispatch on a holder, preceded by a pending zarn.timestamp_config.
void lt_dispatch(lt_state *st, zarn_event *event, const zarn_event_action_list_handle *holder, void **data);
// The last sample timestamp for a {type, zarn.timestamp} event, else 0.
bool lt_wants_timestamp(lt_state *st, zarn_event *event);
// Copies a record body into value along a struct type: strings are
// NUL-terminated within the body or empty.
void relocate_strings(zarn_type *type, const uint8_t *src, size_t len, uint8_t *value, size_t cap);

// Reader-thread side of the scan and the memory tables.
void lt_scan(lt_state *st);
void lt_process_seen(lt_state *st, uint32_t pid, uint32_t tid);
void lt_mapping_seen(lt_state *st, uint32_t pid, uint64_t addr, uint64_t len, const char *path);
void lt_process_forked(lt_state *st, uint32_t pid, uint32_t ppid, uint32_t tid);
void lt_process_exited(lt_state *st, uint32_t pid, uint32_t tid);
void lt_memtable_dispatch(lt_state *st, uint32_t pid, int which, uint64_t value);
// Called by the scan between processes: moves what the rings hold into
// their backlogs, so a long scan loses no record.
void lt_scan_keep_rings(lt_state *st);

#endif
