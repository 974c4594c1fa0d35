// text_file_provider: a worker thread reads a command file that declares
// events by label, produces events with literal values and waits between
// them, so that a graph can be driven without a live source.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_text_file_provider.h>

#include "text_cmd.h"

using namespace zarn_ep_kit;

namespace {

// One read of the command file holds at most this many characters.
const size_t k_line_max = 999;

struct text_file_provider_state {
    FILE *file;
    // Delays sleep on it, so that stop and abort end them at once.
    worker_thread worker;
    uint64_t total_delay_ms;
    uint64_t dispatched;
    // The interned events of the rows; a row keeps its index + 1, since a
    // pointer does not fit the row's 32-bit word on every ABI.
    uint32_t nevents;
    uint32_t cap_events;
    zarn_event **events;
    char line[k_line_max + 1];
};

text_file_provider_state *state_of(zarn_ep_inst *inst) { return private_of<text_file_provider_state>(inst); }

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

// A fresh list for the row's event with the sinks' actions, published in
// the row.  Needs the lock.
int build_row_list(zarn_ep_inst *inst, zarn_event *event, zarn_value *row)
{
    int rc = zarn_ep_inst_rebuild_output(inst, event, row_word(row, "sink_actions"));
    if (rc == 0)
        *row_word(row, "output_event_action_change_count") = inst->instrument->change_count;
    return rc;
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
            st->worker.fail(stderr, "too many types: %s\n", line);
        else
            st->worker.fail(stderr, "cannot parse types: %s\n", line);
        return 1;
    }
    zarn_event *event = NULL;
    if (zarn_cfg_get_event(inst->instrument, n, types, &event) != 0 || !event) {
        zarn_ep_unlock_if_taken(taken);
        st->worker.fail(stderr, "cannot get event description: %s\n", line);
        return 1;
    }
    zarn_slot key = label_key(c->label, c->label_len);
    zarn_dict *events = events_of(inst);
    zarn_value *row = events ? zarn_dict_get(events, &key) : NULL;
    if (!row) {
        zarn_ep_unlock_if_taken(taken);
        st->worker.fail(stderr, "cannot get events row: %s\n", line);
        return 1;
    }
    if (*row_word(row, "event") != 0) {
        zarn_ep_unlock_if_taken(taken);
        st->worker.fail(stderr, " row: %s\n", line);
        return 1;
    }
    uint32_t index = 0;
    int rc = remember_event(inst, st, event, &index);
    if (rc != 0) {
        zarn_ep_unlock_if_taken(taken);
        st->worker.fail(stderr, "cannot get events row: %s\n", line);
        return 1;
    }
    *row_word(row, "event") = index;
    // The line says which event failed: the error object's account of it
    // is not kept.
    bool clean = zarn_error_cur.code == 0;
    rc = build_row_list(inst, event, row);
    if (clean)
        zarn_error_clear(NULL);
    if (rc != 0) {
        zarn_ep_unlock_if_taken(taken);
        if (rc == ZARN_ERR_TABLE_FULL)
            st->worker.fail(stderr, "cannot allocate sink action list: %s: %s\n", line,
                            zarn_event_action_list_strerror(rc));
        else
            st->worker.fail(stderr, "cannot get sink actions: %s: %s\n", line, zarn_strerror(rc));
        return 1;
    }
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
        st->worker.fail(stderr, "no event named: %.*s\n", (int)c->label_len, c->label);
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
        st->worker.fail(stderr, "cannot parse types: %s\n", line);
        return 1;
    }
    st->dispatched++;
    return 0;
}

// Reads one line into st->line without its line feed; 0 at the end of the
// file, -1 for a line longer than one read, -2 when the read fails (errno
// says why: a directory, an I/O error), which is no end of the file.
int read_line(text_file_provider_state *st)
{
    // The end of the file stays set in the stream; a restart reads what
    // was appended since.
    if (feof(st->file))
        clearerr(st->file);
    if (!fgets(st->line, (int)sizeof st->line, st->file))
        return ferror(st->file) ? -2 : 0;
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
        if (!st->worker.running())
            return;
        int r = read_line(st);
        if (r == 0) {
            st->worker.stop_self();
            return;
        }
        if (r == -2) {
            st->worker.fail(stderr, "Unable to read specified file `%s': %s\n", member_str(inst, "filename"),
                            strerror(errno));
            return;
        }
        if (r < 0) {
            st->worker.fail(stderr, "cannot parse types: %s\n", st->line);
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
            st->worker.sleep_ms(c.delay_ms);
            break;
        default:
            st->worker.fail(stderr, "%s%s\n", c.prefix, c.arg);
            return;
        }
    }
}

void tfp_delete(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    if (!st)
        return;
    st->worker.destroy();
    if (st->file)
        fclose(st->file);
    zarn_dict *events = events_of(inst);
    if (events) {
        zarn_dict_iter it;
        for (zarn_value *row = zarn_dict_first(events, &it); row; row = zarn_dict_next(events, &it))
            zarn_event_action_list_release(row_word(row, "sink_actions"));
    }
    inst->allocator->free(inst->allocator, st->events);
    private_delete(inst);
}

int tfp_create(zarn_ep_inst *inst)
{
    const char *filename = member_str(inst, "filename");
    if (!filename || !*filename) {
        fprintf(stderr, "No filename specified\n");
        return ZARN_ERR_LOGIC;
    }
    text_file_provider_state *st = private_new<text_file_provider_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    st->file = fopen(filename, "r");
    if (!st->file) {
        fprintf(stderr, "Unable to open specified file `%s': %s\n", filename, strerror(errno));
        tfp_delete(inst);
        return ZARN_ERR_LOGIC;
    }
    int rc = st->worker.create("tAnalysisTextReader", inst, text_reader_body, inst);
    if (rc != 0)
        tfp_delete(inst);
    return rc;
}

int tfp_start(zarn_ep_inst *inst) { return state_of(inst)->worker.start(); }

int tfp_stop(zarn_ep_inst *inst) { return state_of(inst)->worker.stop(); }

int tfp_refresh(zarn_ep_inst *inst)
{
    text_file_provider_state *st = state_of(inst);
    zarn_dict *events = events_of(inst);
    if (!st || !events)
        return 0;
    uint32_t cc = inst->instrument->change_count;
    // A full table ends no refresh: every row that can be rebuilt is.
    int first = 0;
    zarn_dict_iter it;
    for (zarn_value *row = zarn_dict_first(events, &it); row; row = zarn_dict_next(events, &it)) {
        zarn_event *event = row_event(st, row);
        if (!event || *row_word(row, "output_event_action_change_count") == cc)
            continue;
        int rc = build_row_list(inst, event, row);
        if (rc && !first)
            first = rc;
        if (rc && rc != ZARN_ERR_TABLE_FULL)
            return first;
    }
    return first;
}

const zarn_ep_output tfp_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec tfp_spec = {
    .name = "text_file_provider",
    .create = tfp_create,
    .delete_ = tfp_delete,
    .start = tfp_start,
    .stop = tfp_stop,
    .refresh_output_event_actions = tfp_refresh,
    .types = "N[zarn.output_inst_thread]S[zarn.wildcard]",
    .workarea = "S[text_file_provider_event,k[label,b]v[event,L]v[sink_actions,L]"
                "v[output_event_action_change_count,L]]"
                "S[text_file_provider_workarea,v[filename,s,n[zarn.setting]]"
                "v[events,D[t[text_file_provider_event]]],n[zarn.output_inst_thread]]",
    .output_count = 1,
    .outputs = tfp_outputs,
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
