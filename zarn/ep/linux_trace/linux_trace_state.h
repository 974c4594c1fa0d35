// The state of one linux_trace instance, shared by its parts: the perf
// events of its outputs, the reader thread, the decoder, the lifecycle and
// the start-up scan with its memory tables.  Every record here comes from
// the instance's allocator and is a plain record (zeroed, never
// constructed).
#ifndef ZARN_LINUX_TRACE_STATE_H
#define ZARN_LINUX_TRACE_STATE_H

#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_hashtbl.h>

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
// data_loc: the 4 bytes at src place the text in the raw record.
struct lt_copy {
    uint32_t src, dst, size;
    bool string;
    bool data_loc;
};

struct lt_output;
struct lt_slot {
    bool active; // its id is in the id table
    uint64_t id;
    int fd;
    uint64_t prev; // last read value on this CPU
    lt_output *owner;
};

// The perf events of one output on every CPU.  One block: the record, its
// slots, its decode plan.
struct lt_output {
    lt_output *next;      // in a list of closed outputs
    lt_output *next_open; // in the refresh's list of outputs to open
    uint32_t index;       // in the table of live outputs
    const perf_output_desc *desc;
    zarn_event *event;
    zarn_event_action_list_handle *holder;
    uint32_t stamp;
    uint64_t extra_bits, period, freq;
    uint32_t value_size;
    uint32_t nplan;
    lt_copy *plan;
    uint8_t sources[ZARN_EP_MAX_TYPES];
    lt_slot *slots; // per CPU
    // Closed: its ids stay known until the reader has drained past the
    // samples written before the close.
    bool retired;
    // Opened with the others at the end of a refresh; what failed, for
    // the report made in output order.
    bool pending;
    int fail_step, fail_errno;
};

struct lt_ring {
    int fd;
    void *map;
    uint8_t *data;
    uint64_t tail;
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

// An entry of the process memory table, keyed by its pid.
struct lt_process {
    uint32_t pid;
    uint64_t heap_start, heap_end, mapped;
};

enum { LT_VALUE_AREA = 512, LT_STRING_AREA = 1024 };

// Where the reader decodes one record.
struct lt_decoded {
    alignas(8) uint8_t value[LT_VALUE_AREA];
    char strings[LT_STRING_AREA];
    uint64_t deltas[ZARN_EP_MAX_TYPES];
    zarn_dynarray stack;
    void *data[ZARN_EP_MAX_TYPES];
};

struct lt_state {
    zarn_ep_inst *inst;
    zarn_allocator *allocator; // the instance's
    pthread_mutex_t mutex;     // the id table, outputs and record table
    bool mutexes_made;
    pthread_t thread;
    bool thread_started;
    std::atomic<bool> stop_flag;
    std::atomic<bool> started;
    std::atomic<bool> scan_requested;
    // Records the kernel could not write into the rings since the last stop.
    std::atomic<uint64_t> lost;
    int wake[2];
    uint32_t stamp;
    uint32_t lists_seen;
    size_t data_size;
    size_t map_size;
    int ncpus;
    lt_ring *rings; // per CPU
    // From a perf event id (the key points at its slot's id) to its slot.
    zarn_hashtbl *ids;
    // The live outputs by output id; the brk input of the heap table last.
    lt_output **live;
    uint32_t nlive;
    // Closed since the reader last woke; taken by the reader, which frees
    // them once it has drained the rings after that.
    lt_output *retiring;
    lt_output *dying; // the reader's
    zarn_event_action_list_handle *holders; // by output id
    uint32_t nholders;
    lt_record_out records[9];
    // zarn.timestamp_config before the next event.
    std::atomic<bool> pending_announcement;
    int announce_id; // output id, -1 when not enabled
    zarn_event *announce_event;
    zarn_type *timestamp_type;
    // Memory tables.
    int heap_id, mmap_id;
    zarn_event *heap_event, *mmap_event;
    zarn_event *brk_event;
    zarn_event_action_list_handle brk_holder;
    zarn_hashtbl *processes; // of lt_process, the reader thread's
    // The scan's copy of the record outputs enabled at start.
    int scan_comm_id, scan_mmap_id;
    zarn_event *scan_comm_event, *scan_mmap_event;
    struct pollfd *pollfds; // the wake pipe, then the ring owners
    nfds_t npollfds;
    // Outputs of this refresh whose perf events are still to be opened.
    lt_output *open_first, *open_last;
    // Stop asks the reader for one more drain and waits for it, so the
    // last records of a run are delivered.
    pthread_mutex_t drain_mutex;
    pthread_cond_t drain_cond;
    uint64_t drain_asked, drain_done; // under drain_mutex
    bool reader_gone;                 // under drain_mutex
    lt_decoded decoded;               // the reader's
};

extern std::atomic<uint64_t> lt_last_timestamp;

// ---- Perf events of the outputs (linux_trace_perf.cpp) ----

// Keeps the perf events of one output, or makes the output and leaves its
// events to lt_open_pending; under the mutex.  index: the output id, or
// nlive - 1 for the brk input.
int lt_activate(lt_state *st, uint32_t index, const perf_output_desc *desc, zarn_event *event,
                zarn_event_action_list_handle *holder, uint64_t period, uint64_t freq, uint64_t extra, uint32_t cc);
// The sampling an event asks of its output: 1 when its skip count or
// frequency is 0 or unreadable.
struct lt_sampling {
    uint64_t period, freq, extra;
};
int lt_choose_sampling(lt_state *st, const perf_output_desc *desc, zarn_event *event, lt_sampling *s);
// The sys_exit_brk input of the heap table; under the mutex.
int lt_attach_brk(lt_state *st, uint32_t cc);
// Opens what lt_activate left, reporting failures in output order.
void lt_open_pending(lt_state *st);
// Closes every output whose stamp is not cc, then wakes the reader.
void lt_prune(lt_state *st, uint32_t cc);
// The name of an output's event for "Failed to enable event %s".
void lt_failed_to_enable(zarn_event *ev);
// Frees a closed output; under the mutex.
void lt_output_free(lt_state *st, lt_output *o);

// ---- Decoding (linux_trace_decode.cpp) ----

// The decode plan of a tracepoint value; ZARN_ERR_LOGIC when its type
// does not fit the decoding area.
int lt_tracepoint_plan(lt_output *o, zarn_type *type);
// One record of a ring; the perf_record_fn of the reader.
bool lt_decode_record(void *state, const uint8_t *record, size_t size);
// Dispatch on a holder, preceded by a pending zarn.timestamp_config.
void lt_dispatch(lt_state *st, zarn_event *event, const zarn_event_action_list_handle *holder, void **data);
// The last sample timestamp for a {type, zarn.timestamp} event, else 0.
bool lt_wants_timestamp(lt_state *st, zarn_event *event);
// Copies a record body into value along a struct type: strings are
// NUL-terminated within the body or empty.
void relocate_strings(zarn_type *type, const uint8_t *src, size_t len, uint8_t *value, size_t cap);

// ---- The reader thread (linux_trace_reader.cpp) ----

int lt_reader_start(lt_state *st);
// Sets the stop flag, wakes the reader and joins it.
void lt_reader_stop(lt_state *st);
// Tells the reader to rebuild its list and take the closed outputs.
void lt_wake_reader(lt_state *st);
// Waits until the reader has drained what the rings hold now.
void lt_drain_now(lt_state *st);
// Called by the scan between processes: moves what the rings hold into
// their backlogs, so a long scan loses no record.
void lt_scan_keep_rings(lt_state *st);

// ---- The scan and the memory tables (linux_trace_scan.cpp) ----

void lt_scan(lt_state *st);
void lt_process_seen(lt_state *st, uint32_t pid, uint32_t tid);
void lt_mapping_seen(lt_state *st, uint32_t pid, uint64_t addr, uint64_t len, const char *path);
void lt_process_forked(lt_state *st, uint32_t pid, uint32_t ppid, uint32_t tid);
void lt_process_exited(lt_state *st, uint32_t pid, uint32_t tid);
void lt_memtable_dispatch(lt_state *st, uint32_t pid, int which, uint64_t value);
// The process memory table: 2 without memory.
int lt_processes_create(lt_state *st);
void lt_processes_delete(lt_state *st);

#endif
