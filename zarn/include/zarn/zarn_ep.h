/* Event-processor records (zarn_ep_spec) and instances, and the instruments that
 * own them.  Everything here runs with the global library lock held, except
 * where a declaration says otherwise. */
#ifndef ZARN_EP_H
#define ZARN_EP_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_event.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_ep_spec zarn_ep_spec;
typedef struct zarn_ep_inst zarn_ep_inst;
typedef struct zarn_ep_conn zarn_ep_conn;
typedef struct zarn_instrument zarn_instrument;
typedef struct zarn_event_action_info zarn_event_action_info;

/* Thread-context words: 0, 1, 2 or the instance owning the producing thread. */
typedef uintptr_t zarn_thread_ctx;
enum {
    ZARN_CTX_UNKNOWN = 0,
    ZARN_CTX_NONE = 1,
    ZARN_CTX_SESSION = 2
};

/* Instance flags, from the workarea type's natures. */
enum {
    ZARN_EP_INPUT_ANY_CTX = 1,       /* N[zarn.input_any_ctx] */
    ZARN_EP_OUTPUT_INST_THREAD = 2,  /* N[zarn.output_inst_thread] */
    ZARN_EP_OUTPUT_SESSION_THREAD = 4 /* N[zarn.output_session_thread] */
};

/* Instance states. */
enum {
    ZARN_EP_CONSTRUCTING = 0,
    ZARN_EP_STOPPED = 1,
    ZARN_EP_STARTED = 2,
    ZARN_EP_STOPPING = 3,
    ZARN_EP_STARTING = 4,
    ZARN_EP_DELETING = 5
};

/* Index-map marks of zarn_ep_inst_event_action_info_get2. */
#define ZARN_EP_MAP_NONE 0x7fffffffu
#define ZARN_EP_MAP_END 0x7ffffffeu

/* At most this many types in one input or one type list. */
#define ZARN_EP_MAX_TYPES 32u

typedef void (*zarn_ep_input_handler)(zarn_event_action_info *info, void **event_data);

typedef struct zarn_ep_input {
    uint32_t n;
    const char *const *types;
    zarn_ep_input_handler handler;
} zarn_ep_input;

typedef struct zarn_ep_output {
    const char *type;
    uint32_t output_id;
    uint32_t od_set;
} zarn_ep_output;

typedef struct zarn_od_set {
    uint32_t n;
    const uint32_t *indices;
} zarn_od_set;

/* A setting handed to creation: the value is an evaluation slot (an
 * integer in its low and high words, a text or other pointer in word 0;
 * the last word is not used). */
typedef struct zarn_ep_setting {
    const char *name;
    zarn_slot value;
} zarn_ep_setting;

typedef struct zarn_ep_link {
    void *next;
    void *prev;
} zarn_ep_link;

struct zarn_ep_spec {
    const char *name;
    int (*create)(zarn_ep_inst *inst);
    void (*delete_)(zarn_ep_inst *inst);
    int (*start)(zarn_ep_inst *inst);
    int (*stop)(zarn_ep_inst *inst);
    int (*get_sink_event_actions)(zarn_ep_inst *sink, zarn_event *event,
                                  zarn_event_action_list *list);
    int (*refresh_output_event_actions)(zarn_ep_inst *inst);
    int (*inject_event)(zarn_ep_inst *inst, zarn_event *event, void **event_data);
    const char *types;
    const char *workarea;
    uint32_t input_count;
    const zarn_ep_input *inputs;
    uint32_t output_count;
    const zarn_ep_output *outputs;
    uint32_t orthogonal_type_count;
    const char *const *orthogonal_types;
    int (*update_settings)(zarn_ep_inst *inst, uint32_t count, const zarn_ep_setting *settings);
    void (*thread_context_changed)(zarn_ep_inst *inst);
    uint32_t od_set_count;
    const zarn_od_set *od_sets;
    zarn_ep_link registry; /* owned by the registry; NULL while unregistered */
    int (*dynamic_types)(zarn_ep_inst *inst, char **text);
    int (*stop_dispatch)(zarn_ep_inst *inst);
};

struct zarn_ep_conn {
    zarn_ep_inst *source;
    zarn_ep_inst *sink;
    zarn_ep_conn *in_next; /* the sink's incoming list */
    zarn_ep_conn *in_prev;
    zarn_ep_conn *out_next; /* the source's outgoing list */
    zarn_ep_conn *out_prev;
};

/* Binding of one incoming event to one input. */
struct zarn_event_action_info {
    zarn_ep_inst *inst;
    zarn_event *event;
    uint32_t *index_map;
    zarn_ep_input_handler handler;
    zarn_event_action_list_handle handle;
};

typedef struct zarn_ep_enabled_output {
    zarn_event *event;
    uint32_t output_id;
} zarn_ep_enabled_output;

struct zarn_ep_inst {
    zarn_allocator *allocator;
    const zarn_ep_spec *spec;
    zarn_instrument *instrument;
    int32_t state;
    int32_t index;
    uint32_t flags;
    zarn_thread_ctx input_ctx;
    zarn_thread_ctx output_ctx;
    zarn_type *workarea_type;
    zarn_value *workarea;
    zarn_ep_conn *incoming; /* first connection in which this is the sink */
    zarn_ep_conn *outgoing; /* first connection in which this is the source */
    void *private_;
    struct {
        uint32_t capacity;
        uint32_t count;
        zarn_ep_enabled_output *array;
    } enabled_outputs;
    zarn_ep_inst *inst_next; /* the instrument's sorted list */
    zarn_ep_inst *inst_prev;
    struct {
        uint32_t capacity;
        uint32_t count;
        zarn_event_action_info **array;
    } action_infos;
    zarn_event **input_events;
    zarn_type **output_types;
    zarn_type **orthogonal_types;
    /* Hash index of action_infos by event (positions + 1). */
    struct {
        uint32_t capacity;
        uint32_t *slots;
    } binding_index;
};

typedef void (*zarn_instrument_inst_cb)(zarn_ep_inst *inst);
typedef void (*zarn_instrument_error_cb)(zarn_ep_inst *inst, int status);
typedef void (*zarn_instrument_status_cb)(zarn_ep_inst *inst, int level, const char *text);
typedef void (*zarn_instrument_delete_listener)(zarn_instrument *instrument);

struct zarn_instrument {
    zarn_allocator *allocator;
    char *name;
    zarn_namespace *namespace_;
    zarn_type *wildcard;
    struct {
        uint32_t capacity;
        uint32_t count;
        zarn_event **array;
    } events;
    zarn_instrument *global_next;
    zarn_instrument *global_prev;
    zarn_ep_inst *instances; /* head of the sorted list */
    uint32_t change_count;
    zarn_instrument_inst_cb started;
    zarn_instrument_inst_cb stopped;
    zarn_instrument_error_cb error;
    zarn_instrument_status_cb status;
    /* Hash index of events by their type list (positions + 1). */
    struct {
        uint32_t capacity;
        uint32_t *slots;
    } event_index;
    /* The list's tail; and whether the list is still as the last sort left it
       (1), with every instance's contexts settled except those from
       `unsettled` on, which were created since and are not yet connected. */
    zarn_ep_inst *inst_tail;
    zarn_ep_inst *unsettled;
    uint32_t sorted;
};

/* ---- Processor registry ---- */
int zarn_ep_spec_register(zarn_ep_spec *spec);
int zarn_ep_spec_unregister(zarn_ep_spec *spec);
/* The record with that name, its deferred description filled in first;
 * NULL when absent or when filling it failed (the record is then
 * unregistered). */
zarn_ep_spec *zarn_ep_spec_find(const char *name);
/* Most recently registered first; a deferred record may still lack its
 * types and outputs: call zarn_ep_spec_complete before reading them. */
zarn_ep_spec *zarn_ep_spec_iter_first(void **iter);
zarn_ep_spec *zarn_ep_spec_iter_next(void **iter);

/* A processor whose types and outputs are costly to describe (every
 * kernel tracepoint) registers the record at once and fills them in on
 * first use: fill runs once, under the global lock, from
 * zarn_ep_spec_complete or zarn_ep_spec_find. */
typedef int (*zarn_ep_spec_fill_fn)(zarn_ep_spec *spec);
int zarn_ep_spec_register_deferred(zarn_ep_spec *spec, zarn_ep_spec_fill_fn fill);
/* 0 once the record is whole (at once for an ordinary one); a failed fill
 * unregisters the record and returns its status. */
int zarn_ep_spec_complete(zarn_ep_spec *spec);

/* ---- Instances ---- */

/* A new instance of spec in instrument, stopped, at the tail of the
 * instrument's list, its settings stored by name into the workarea.
 * Refused, with nothing of the instance left (*out NULL; types already
 * declared stay in the namespace), and, where the library itself refuses
 * other than for memory, said in the process-wide error object:
 *   ZARN_ERR_LOGIC        instrument or spec NULL; the workarea, an input,
 *                         output or orthogonal type text declares no type;
 *                         settings for a spec without a workarea; a setting
 *                         that names no attribute of the workarea
 *   ZARN_ERR_TYPE_STRING  an input of more than ZARN_EP_MAX_TYPES types
 *   ZARN_ERR_NOMEM        no memory
 *   any other status      of the type parser for a bad type text, of the
 *                         value store for an unsuitable setting, or of the
 *                         spec's own create */
int zarn_ep_inst_create(zarn_instrument *instrument, const zarn_ep_spec *spec, uint32_t count,
                        const zarn_ep_setting *settings, zarn_ep_inst **out);
/* Deletes a stopped, unconnected instance: the processor's own delete, then its
 * bindings, workarea and record.  Before that it waits, with the lock
 * released, for dispatches still running on lists given up in its
 * instrument, and then checks again.  Refused, and said in the error
 * object:
 *   ZARN_ERR_STATE  the instance is not stopped
 *   ZARN_ERR_LOGIC  the instance has a connection */
int zarn_ep_inst_delete(zarn_ep_inst *inst);
/* Connects source to sink and sorts the instrument's instances again;
 * each connection made counts one change.  Refused:
 *   ZARN_ERR_LOGIC       source or sink NULL; the two belong to different
 *                        instruments; they are connected already (said in
 *                        the error object)
 *   ZARN_ERR_NOMEM       no memory
 *   ZARN_ERR_CONNECTION  the graph cannot be sorted with the connection
 *                        (a cycle, or sources of conflicting thread
 *                        contexts): the connection is removed again, which
 *                        counts one change, and the graph is as before */
int zarn_ep_inst_connect(zarn_ep_inst *source, zarn_ep_inst *sink);
int zarn_ep_inst_disconnect(zarn_ep_inst *source, zarn_ep_inst *sink);
void zarn_ep_inst_disconnect_all(zarn_ep_inst *inst);
int zarn_ep_inst_start(zarn_ep_inst *inst);
int zarn_ep_inst_stop(zarn_ep_inst *inst);
void zarn_ep_inst_state_started(zarn_ep_inst *inst);
void zarn_ep_inst_state_stopped(zarn_ep_inst *inst);
int zarn_ep_inst_enable_output_event(zarn_ep_inst *inst, zarn_event *event);
int zarn_ep_inst_disable_output_event(zarn_ep_inst *inst, zarn_event *event);
int zarn_inst_enable_all_output_events(zarn_ep_inst *inst);
/* Takes no lock and checks none. */
int zarn_ep_inst_inject_event(zarn_ep_inst *inst, zarn_event *event, void **event_data);
int zarn_ep_inst_event_action_info_get(zarn_ep_inst *inst, zarn_event *event,
                                       zarn_event_action_info **out);
int zarn_ep_inst_event_action_info_get2(zarn_ep_inst *inst, zarn_event *event,
                                        zarn_event *pattern, zarn_ep_input_handler handler,
                                        zarn_event_action_info **out);
/* No lock check. */
zarn_event_action_info *zarn_ep_inst_event_action_info_find(zarn_ep_inst *inst,
                                                            zarn_event *event);
zarn_ep_inst *zarn_ep_inst_iter_first(zarn_instrument *instrument, void **iter);
zarn_ep_inst *zarn_ep_inst_iter_next(void **iter);

/* The instance's workarea data (NULL without a workarea). */
static inline void *zarn_ep_inst_workarea(zarn_ep_inst *inst)
{
    return inst->workarea ? zarn_value_data(inst->workarea) : NULL;
}

/* For handlers and bodies that need the global lock: takes it unless the
 * calling thread holds it already (start and stop paths run handlers with
 * it held).  Returns 1 when it took it, for zarn_ep_unlock_if_taken. */
int zarn_ep_lock_unless_held(void);
void zarn_ep_unlock_if_taken(int taken);

/* Callable from event handlers without the lock. */
void zarn_dispatch_error(zarn_ep_inst *inst, int code);
int zarn_dispatch_status(zarn_ep_inst *inst, int level, const char *text);

/* ---- Instruments ---- */
extern int zarn_namespace_use_stdlib_allocator;

int zarn_instrument_create(const char *name, zarn_instrument **out);
int zarn_instrument_start(zarn_instrument *instrument);
int zarn_instrument_stop(zarn_instrument *instrument);
/* Every instance's refresh, sources first; the first failure is returned.
 * A full action-list table (ZARN_ERR_TABLE_FULL) ends no refresh: the other
 * instances still rebuild.  Without connections a refresh takes no slot, so
 * zarn_instrument_delete_inst never fails for want of one. */
int zarn_instrument_refresh_output_event_actions(zarn_instrument *instrument);
void zarn_instrument_disconnect_inst(zarn_instrument *instrument);
int zarn_instrument_delete_inst(zarn_instrument *instrument);
int zarn_instrument_delete(zarn_instrument *instrument);
/* The table holds 16 listeners; a seventeenth is refused with
 * ZARN_ERR_UNAVAILABLE. */
int zarn_instrument_add_delete_listener(zarn_instrument_delete_listener listener);
zarn_instrument *zarn_instrument_iter_first(void **iter);
zarn_instrument *zarn_instrument_iter_next(void **iter);
int zarn_cfg_get_event(zarn_instrument *instrument, uint32_t n, zarn_type *const *types,
                       zarn_event **out);

/* Parses up to 32 types separated by "," and interns them as one event. */
int zarn_type_list_parse(zarn_instrument *instrument, const char *text, zarn_event **out);

/* For each outgoing connection of source, in the order made, lets the sink
 * add its actions for the list's event. */
int zarn_ep_inst_get_sink_event_actions(zarn_ep_inst *source, zarn_event_action_list *list);

/* Builds a new list of event with every sink's actions and publishes it in
 * *holder, giving up the list held there before.  A list that no sink
 * adds an action to takes no slot: *holder is then 0, and a dispatch on it
 * does nothing.  When no slot is free, the list held before is given up
 * first to make room; if there still is none, *holder is 0 and the result
 * ZARN_ERR_TABLE_FULL, with the instance and the event named in the
 * process-wide error object.  On any other failure *holder keeps its list.  Every source
 * rebuilds its lists through this call. */
int zarn_ep_inst_rebuild_output(zarn_ep_inst *inst, zarn_event *event,
                                zarn_event_action_list_handle *holder);

/* Rebuilds the list of every enabled output of inst into holders[output id]
 * (the common refresh of sources) and gives up the lists of outputs no
 * longer enabled, before any new list takes a slot; *seen records the
 * change count, so nothing is rebuilt while the graph has not changed.  A
 * full table does not end the refresh: the other outputs are still
 * rebuilt, the first failure is returned and *seen stays, so the next
 * refresh tries again. */
int zarn_ep_inst_refresh_outputs(zarn_ep_inst *inst, uint32_t *seen,
                                 zarn_event_action_list_handle *holders, uint32_t nholders);

/* The reference texts of the event's types joined by ",", e.g.
 * "t[note],t[zarn.timestamp]", from allocator; NULL without memory. */
char *zarn_ep_event_name(zarn_allocator *allocator, const zarn_event *event);

#ifdef __cplusplus
}
#endif

#endif
