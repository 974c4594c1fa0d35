// text_file_provider: a worker thread reads a command file that declares
// events by label, produces events with literal values and waits between
// them, so that a graph can be driven without a live source.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <zarn/zarn_text_file_provider.h>
#include "text_cmd.h"
#include <zarn/zarn_expr.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_worker.h>

namespace {

// One read of the command file holds at most this many characters.
const size_t k_line_max = 999;

struct text_file_provider_state {
    FILE *file;
    zarn_ep_worker *worker;
    uint64_t total_delay_ms;
    uint64_t dispatched;
    // Delays wait here so that stop and abort end them at once.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // The interned events of the rows; a row keeps its index + 1, since a
    // pointer does not fit the row's 32-bit word on every ABI.
    uint32_t nevents;
    uint32_t cap_events;
    zarn_event **events;
    char line[k_line_max + 1];
};

struct row_fields {
    uint32_t event;
    uint32_t sink_actions;
    uint32_t change_count;
};

text_file_provider_state *state_of(zarn_ep_inst *inst)
{
    return static_cast<text_file_provider_state *>(inst->private_);
}

void *member(zarn_ep_inst *inst, const char *name)
{
    if (!inst->workarea)
        return NULL;
    zarn_attr *a = zarn_type_attr_by_name(inst->workarea_type, name);
    return a ? static_cast<char *>(zarn_value_data(inst->workarea)) + a->offset : NULL;
}

zarn_dict *events_of(zarn_ep_inst *inst) { return static_cast<zarn_dict *>(member(inst, "events")); }

// The three words of a row, found by name in its element type.
uint32_t *row_word(zarn_value *row, const char *name)
{
    zarn_attr *a = zarn_type_attr_by_name(row->type, name);
    return a ? reinterpret_cast<uint32_t *>(static_cast<char *>(zarn_value_data(row)) + a->offset) : NULL;
}

zarn_event *row_event(text_file_provider_state *st, zarn_value *row)
{
    uint32_t *w = row_word(row, "event");
    if (!w || *w == 0 || *w > st->nevents)
        return NULL;
    return st->events[*w - 1];
}

zarn_slot label_key(const char *label, size_t len)
{
    zarn_slot k;
    memset(&k, 0, sizeof k);
    k.w[0] = (uintptr_t)len;
    zarn_slot_set_ptr(&k, 1, label);
    return k;
}

void abort_worker(text_file_provider_state *st)
{
    int taken = zarn_ep_lock_unless_held();
    zarn_ep_worker_abort(st->worker);
    zarn_ep_unlock_if_taken(taken);
}

void fail(text_file_provider_state *st, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail(text_file_provider_state *st, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    abort_worker(st);
}

// A fresh list for the row's event with the sinks' actions, published in
// the row.  Needs the lock.
int build_row_list(zarn_ep_inst *inst, zarn_event *event, zarn_value *row)
{
    zarn_event_action_list *list;
    zarn_event_action_list_handle h = 0;
    int rc = zarn_event_action_list_alloc(inst, event, &list, &h);
    if (rc != 0)
        return rc;
    rc = zarn_ep_inst_get_sink_event_actions(inst, list);
    if (rc != 0) {
        zarn_event_action_list_release(&h);
        return rc;
    }
    zarn_event_action_list_swap(row_word(row, "sink_actions"), h);
    *row_word(row, "output_event_action_change_count") = inst->instrument->change_count;
    return 0;
}

int remember_event(zarn_ep_inst *inst, text_file_provider_state *st, zarn_event *event, uint32_t *index)
{
    for (uint32_t i = 0; i < st->nevents; i++)
        if (st->events[i] == event) {
            *index = i + 1;
            return 0;
        }
    if (st->nevents == st->cap_events) {
        uint32_t cap = st->cap_events ? st->cap_events * 2 : 1;
        auto *n = static_cast<zarn_event **>(
            inst->allocator->realloc(inst->allocator, st->events, cap * sizeof(zarn_event *)));
        if (!n)
            return ZARN_ERR_NOMEM;
        st->events = n;
        st->cap_events = cap;
    }
    st->events[st->nevents++] = event;
    *index = st->nevents;
    return 0;
}

// Returns 0 to go on with the next line.
int type_line(zarn_ep_inst *inst, text_file_provider_state *st, const char *line, const text_cmd *c)
{
    zarn_namespace *ns = inst->instrument->namespace_;
    zarn_type *types[ZARN_EP_MAX_TYPES];
    uint32_t n = 0;
    const char *cur = c->rest;
    // The namespace is shared with every other thread of the instrument.
    int taken = zarn_ep_lock_unless_held();
    const char *too_many = NULL;
    for (;;) {
        zarn_type *t = NULL;
        if (zarn_type_parse2(ns, &cur, ",", &t) != 0 || !t) {
            n = 0;
            break;
        }
        types[n++] = t;
        if (*cur == 0)
            break;
        if (*cur != ',') {
            n = 0;
            break;
        }
        if (n == ZARN_EP_MAX_TYPES) {
            too_many = line;
            break;
        }
        cur++;
    }
    if (too_many || n == 0) {
        zarn_ep_unlock_if_taken(taken);
        if (too_many)
            fail(st, "too many types: %s\n", line);
        else
            fail(st, "cannot parse types: %s\n", line);
        return 1;
    }
    zarn_event *event = NULL;
    if (zarn_cfg_get_event(inst->instrument, n, types, &event) != 0 || !event) {
        zarn_ep_unlock_if_taken(taken);
        fail(st, "cannot get event description: %s\n", line);
        return 1;
    }
    zarn_slot key = label_key(c->label, c->label_len);
    zarn_dict *events = events_of(inst);
    zarn_value *row = events ? zarn_dict_get(events, &key) : NULL;
    if (!row) {
        zarn_ep_unlock_if_taken(taken);
        fail(st, "cannot get events row: %s\n", line);
        return 1;
    }
    if (*row_word(row, "event") != 0) {
        zarn_ep_unlock_if_taken(taken);
        fail(st, " row: %s\n", line);
        return 1;
    }
    uint32_t index = 0;
    int rc = remember_event(inst, st, event, &index);
    if (rc != 0) {
        zarn_ep_unlock_if_taken(taken);
        fail(st, "cannot get events row: %s\n", line);
        return 1;
    }
    *row_word(row, "event") = index;
    zarn_event_action_list *list;
    zarn_event_action_list_handle h = 0;
    rc = zarn_event_action_list_alloc(inst, event, &list, &h);
    if (rc != 0) {
        zarn_ep_unlock_if_taken(taken);
        fail(st, "cannot allocate sink action list: %s: %s\n", line, zarn_strerror(rc));
        return 1;
    }
    rc = zarn_ep_inst_get_sink_event_actions(inst, list);
    if (rc != 0) {
        zarn_event_action_list_release(&h);
        zarn_ep_unlock_if_taken(taken);
        fail(st, "cannot get sink actions: %s: %s\n", line, zarn_strerror(rc));
        return 1;
    }
    zarn_event_action_list_swap(row_word(row, "sink_actions"), h);
    *row_word(row, "output_event_action_change_count") = inst->instrument->change_count;
    zarn_ep_unlock_if_taken(taken);
    return 0;
}

int event_line(zarn_ep_inst *inst, text_file_provider_state *st, const char *line, const text_cmd *c)
{
    zarn_slot key = label_key(c->label, c->label_len);
    zarn_dict *events = events_of(inst);
    // Rows change only on this thread, so the look-up needs no lock.
    zarn_value *row = events ? zarn_dict_lookup(events, &key) : NULL;
    zarn_event *event = row ? row_event(st, row) : NULL;
    if (!event) {
        fail(st, "no event named: %.*s\n", (int)c->label_len, c->label);
        return 1;
    }
    zarn_namespace *ns = inst->instrument->namespace_;
    zarn_allocator *a = ns->allocator;
    zarn_value *values[ZARN_EP_MAX_TYPES];
    void *data[ZARN_EP_MAX_TYPES];
    uint32_t made = 0;
    const char *cur = c->rest;
    bool ok = true;
    int taken = zarn_ep_lock_unless_held();
    for (uint32_t i = 0; i < event->n && ok; i++) {
        zarn_value_context *ctx = zarn_value_context_create(a);
        if (!ctx) {
            ok = false;
            break;
        }
        ctx->ns = ns;
        ctx->expected = event->types[i]->ident;
        zarn_expr *e = NULL;
        int rc = zarn_expr_parse(ctx, &cur, &e);
        zarn_value_context_delete(ctx);
        zarn_value *v = NULL;
        if (rc == 0 && e)
            rc = zarn_value_create2(event->types[i], e, &v);
        else
            rc = rc ? rc : ZARN_ERR_SYNTAX;
        if (e)
            zarn_expr_free(a, e);
        if (rc != 0 || !v) {
            if (v)
                zarn_value_delete(v);
            ok = false;
            break;
        }
        values[made] = v;
        data[made] = zarn_value_data(v);
        made++;
        if (i + 1 < event->n) {
            if (*cur != ',')
                ok = false;
            else
                cur++;
        }
    }
    zarn_ep_unlock_if_taken(taken);
    if (ok)
        zarn_dispatch_event(row_word(row, "sink_actions"), data);
    for (uint32_t i = 0; i < made; i++)
        zarn_value_delete(values[i]);
    if (!ok) {
        fail(st, "cannot parse types: %s\n", line);
        return 1;
    }
    st->dispatched++;
    return 0;
}

// Sleeps ms, or less when the worker is told to stop or abort.
void delay(text_file_provider_state *st, unsigned long ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    uint64_t secs = (uint64_t)(ms / 1000u);
    const uint64_t tmax = sizeof(time_t) == 4 ? (uint64_t)INT32_MAX : (uint64_t)INT64_MAX;
    if (secs >= tmax - (uint64_t)deadline.tv_sec - 1)
        secs = tmax - (uint64_t)deadline.tv_sec - 2;
    deadline.tv_sec += (time_t)secs;
    deadline.tv_nsec += (long)(ms % 1000u) * 1000000L;
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec++;
    }
    pthread_mutex_lock(&st->mutex);
    // Stop wakes us under this mutex after it changed the state, so the
    // state is tested under it too.
    while (zarn_ep_worker_isrunning(st->worker)) {
        if (pthread_cond_timedwait(&st->cond, &st->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&st->mutex);
}

void wake(text_file_provider_state *st)
{
    pthread_mutex_lock(&st->mutex);
    pthread_cond_broadcast(&st->cond);
    pthread_mutex_unlock(&st->mutex);
}

// Reads one line into st->line without its line feed; 0 at the end of the
// file, -1 for a line longer than one read.
int read_line(text_file_provider_state *st)
{
    if (!fgets(st->line, (int)sizeof st->line, st->file))
        return 0;
    size_t n = strlen(st->line);
    if (n && st->line[n - 1] == '\n') {
        st->line[n - 1] = 0;
        return 1;
    }
    if (n < k_line_max)
        return 1; // the last line, without a line feed
    int next = getc(st->file);
    if (next == EOF)
        return 1;
    // The rest of an over-long line is never run as a command of its own.
    if (next != '\n') {
        int ch;
        do
            ch = getc(st->file);
        while (ch != EOF && ch != '\n');
        return -1;
    }
    return 1;
}

void text_reader_body(void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    text_file_provider_state *st = state_of(inst);
    for (;;) {
        if (!zarn_ep_worker_isrunning(st->worker))
            return;
        int r = read_line(st);
        if (r == 0) {
            int taken = zarn_ep_lock_unless_held();
            zarn_ep_worker_stop(st->worker);
            zarn_ep_unlock_if_taken(taken);
            return;
        }
        if (r < 0) {
            fail(st, "cannot parse types: %s\n", st->line);
            return;
        }
        text_cmd c;
        text_cmd_parse(st->line, &c);
        switch (c.kind) {
        case TEXT_CMD_SKIP:
            break;
        case TEXT_CMD_TYPE:
            if (type_line(inst, st, st->line, &c))
                return;
            break;
        case TEXT_CMD_EVENT:
            if (event_line(inst, st, st->line, &c))
                return;
            break;
        case TEXT_CMD_DELAY:
            st->total_delay_ms += c.delay_ms;
            delay(st, c.delay_ms);
            break;
        default:
            fail(st, "%s%s\n", c.prefix, c.arg);
            return;
        }
    }
}

void free_state(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    if (!st)
        return;
    pthread_cond_destroy(&st->cond);
    pthread_mutex_destroy(&st->mutex);
    inst->allocator->free(inst->allocator, st->events);
    inst->allocator->free(inst->allocator, st);
    inst->private_ = NULL;
}

int tfp_create(zarn_ep_inst *inst)
{
    char **fname = static_cast<char **>(member(inst, "filename"));
    const char *filename = fname ? *fname : NULL;
    if (!filename || !*filename) {
        fprintf(stderr, "No filename specified\n");
        return ZARN_ERR_LOGIC;
    }
    zarn_allocator *a = inst->allocator;
    auto *st = a ? static_cast<text_file_provider_state *>(a->alloc(a, sizeof(text_file_provider_state))) : NULL;
    if (!st)
        return ZARN_ERR_NOMEM;
    memset(st, 0, sizeof *st);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    int crc = pthread_cond_init(&st->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (crc != 0) {
        a->free(a, st);
        return ZARN_ERR_NOMEM;
    }
    if (pthread_mutex_init(&st->mutex, NULL) != 0) {
        pthread_cond_destroy(&st->cond);
        a->free(a, st);
        return ZARN_ERR_NOMEM;
    }
    inst->private_ = st;
    st->file = fopen(filename, "r");
    if (!st->file) {
        fprintf(stderr, "Unable to open specified file `%s': %s\n", filename, strerror(errno));
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    if (zarn_ep_worker_create("tAnalysisTextReader", inst, text_reader_body, inst, &st->worker) != 0) {
        fclose(st->file);
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    return 0;
}

void tfp_delete(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    if (!st)
        return;
    zarn_ep_worker_abort(st->worker);
    wake(st);
    zarn_ep_worker_delete(st->worker);
    fclose(st->file);
    zarn_dict *events = events_of(inst);
    if (events) {
        zarn_dict_iter it;
        for (zarn_value *row = zarn_dict_first(events, &it); row; row = zarn_dict_next(events, &it))
            zarn_event_action_list_release(row_word(row, "sink_actions"));
    }
    free_state(inst);
}

int tfp_start(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    int rc = zarn_ep_worker_start(st->worker);
    return rc ? rc : zarn_ep_worker_wait(st->worker);
}

int tfp_stop(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    int rc = zarn_ep_worker_stop(st->worker);
    if (rc != 0)
        return rc;
    wake(st);
    return zarn_ep_worker_wait(st->worker);
}

int tfp_refresh(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    zarn_dict *events = events_of(inst);
    if (!st || !events)
        return 0;
    uint32_t cc = inst->instrument->change_count;
    zarn_dict_iter it;
    for (zarn_value *row = zarn_dict_first(events, &it); row; row = zarn_dict_next(events, &it)) {
        zarn_event *event = row_event(st, row);
        if (!event || *row_word(row, "output_event_action_change_count") == cc)
            continue;
        int rc = build_row_list(inst, event, row);
        if (rc != 0)
            return rc;
    }
    return 0;
}

const zarn_ep_output tfp_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec tfp_spec = {
    "text_file_provider",
    tfp_create,
    tfp_delete,
    tfp_start,
    tfp_stop,
    NULL,
    tfp_refresh,
    NULL,
    "N[zarn.output_inst_thread]S[zarn.wildcard]",
    "S[text_file_provider_event,k[label,b]v[event,L]v[sink_actions,L]"
    "v[output_event_action_change_count,L]]"
    "S[text_file_provider_workarea,v[filename,s,n[zarn.setting]]"
    "v[events,D[t[text_file_provider_event]]],n[zarn.output_inst_thread]]",
    0, NULL,
    1, tfp_outputs,
    0, NULL,
    NULL, NULL,
    0, NULL,
    {NULL, NULL},
    NULL, NULL,
};

} // namespace

extern "C" int text_file_provider_register(void)
{
    // The registry refuses a record that is already linked as a logic
    // error; a second registration is a name that exists.
    if (tfp_spec.registry.next)
        return ZARN_ERR_NS_EXISTS;
    return zarn_ep_spec_register(&tfp_spec);
}

extern "C" int text_file_provider_unregister(void) { return zarn_ep_spec_unregister(&tfp_spec); }
