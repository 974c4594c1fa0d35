// Linking a read script into an acyclic graph, instantiating it into the
// instrument (types, instances, connections sources first, enabled events,
// refresh) and freeing the parse.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_pos_index.h>
#include <zarn/zarn_script_tables.h>
#include <zarn/zarn_status.h>

#include "script_internal.h"

namespace {


bool msg_append(zarn_script_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// False once the message is full.
bool msg_append(zarn_script_ctx *ctx, const char *fmt, ...)
{
    size_t used = strlen(ctx->message);
    char piece[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0 || used + (size_t)n + 1 > sizeof ctx->message)
        return false;
    memcpy(ctx->message + used, piece, (size_t)n + 1);
    return true;
}

// The walks keep their path in a stack of their own: a chain of
// connections is as long as the script makes it.
struct zs_walk {
    zs_create *c;
    uint32_t next; // the next out-edge to follow
};

// Depth first from root into the sinks not yet walked: a node is marked 1
// while on the path and 2 once left. left(c) runs as a node is left,
// back(s, path) when an edge leads back onto the path; either ends the walk
// with anything but 0. -1 when memory ran out.
template <typename Left, typename Back>
int walk_sinks(zarn_script_ctx *ctx, zs_create *root, Left left, Back back)
{
    zs_vec<zs_walk> path = {};
    int rc = 0;
    root->mark = 1;
    if (!path.push(ctx->allocator, zs_walk{root, 0}))
        return -1;
    while (rc == 0 && path.n) {
        zs_walk &top = path.data[path.n - 1];
        if (top.next == top.c->out_edges.n) {
            zs_create *c = top.c;
            c->mark = 2;
            path.n--;
            rc = left(c);
            continue;
        }
        zs_create *s = top.c->out_edges.data[top.next++]->sink;
        if (s->mark == 1) {
            rc = back(s, path);
        } else if (s->mark == 0) {
            s->mark = 1;
            if (!path.push(ctx->allocator, zs_walk{s, 0}))
                rc = -1;
        }
    }
    path.release(ctx->allocator);
    return rc;
}

// 1 when a cycle was found from root (the message built), -1 when memory
// ran out.
int cycle_walk(zarn_script_ctx *ctx, zs_create *root)
{
    return walk_sinks(
        ctx, root, [](zs_create *) { return 0; },
        [ctx](zs_create *s, const zs_vec<zs_walk> &path) {
            msg_append(ctx, "connection cycle: %s", s->name.text);
            for (uint32_t k = path.n; k-- > 0;)
                if (!msg_append(ctx, " <- %s", path.data[k].c->name.text))
                    break;
            return 1;
        });
}

// Appends root and everything below it to ctx->ordered, sinks first; the
// graph has no cycle by now.
bool order_walk(zarn_script_ctx *ctx, zs_create *root)
{
    return walk_sinks(
               ctx, root, [ctx](zs_create *c) { return ctx->ordered.push(ctx->allocator, c) ? 0 : -1; },
               [](zs_create *, const zs_vec<zs_walk> &) { return 0; }) == 0;
}

int parse_type_text(zarn_script_ctx *ctx, const char *text, zarn_type **out)
{
    const char *cur = text;
    *out = nullptr;
    int rc = zarn_type_parse2(ctx->instrument->namespace_, &cur, nullptr, out);
    if (rc == 0 && !*out)
        rc = ZARN_ERR_TYPE_STRING;
    return rc;
}

// kind 1 statements say "cannot enable event", "for" statements "Unable to enable output event".
int enable_types(zarn_script_ctx *ctx, zs_create *c, uint32_t n, zarn_type **types,
                 const char *text, const zs_word &at, bool for_kind)
{
    zarn_event *ev = nullptr;
    int rc = zarn_cfg_get_event(ctx->instrument, n, types, &ev);
    if (rc != 0) {
        zs_error(ctx, at.file, at.line, "unknown event '%s': %s", text, zarn_strerror(rc));
        return rc;
    }
    rc = zarn_ep_inst_enable_output_event(c->instance, ev);
    if (rc != 0)
        zs_error(ctx, at.file, at.line,
                 for_kind ? "Unable to enable output event '%s': %s" : "cannot enable event '%s': %s",
                 text, zarn_strerror(rc));
    return rc;
}

// Enables, on c, the events that the named create takes.
int enable_for(zarn_script_ctx *ctx, zs_create *c, const zs_word &name)
{
    zs_create *t = zs_find_create(ctx, name.text);
    if (!t)
        return ZARN_ERR_LOGIC; // the link has checked every name
    const zarn_ep_spec *sp = t->spec;
    zarn_type *types[ZARN_EP_MAX_TYPES];
    for (uint32_t i = 0; i < sp->input_count; i++) {
        const zarn_ep_input *in = &sp->inputs[i];
        uint32_t k = in->n < ZARN_EP_MAX_TYPES ? in->n : ZARN_EP_MAX_TYPES;
        for (uint32_t j = 0; j < k; j++) {
            int rc = parse_type_text(ctx, in->types[j], &types[j]);
            if (rc != 0) {
                zs_error(ctx, name.file, name.line, "cannot parse type '%s': %s", in->types[j],
                         zarn_strerror(rc));
                return rc;
            }
        }
        int rc = enable_types(ctx, c, k, types, k ? in->types[0] : name.text, name, true);
        if (rc != 0)
            return rc;
    }
    if (!zs_table_calls(t))
        return 0;
    for (uint32_t a = 0; a < t->actions.n; a++) {
        const char *trig = t->actions.data[a]->trigger.text;
        uint32_t k = 0;
        const char *p = trig;
        while (*p && k < ZARN_EP_MAX_TYPES) {
            const char *e = strstr(p, ", ");
            size_t len = e ? (size_t)(e - p) : strlen(p);
            char *tt = zarn_mprintf(ctx->allocator, "t[%.*s]", (int)len, p);
            if (!tt) {
                zs_nomem(ctx);
                return ZARN_ERR_NOMEM;
            }
            int rc = parse_type_text(ctx, tt, &types[k]);
            if (rc != 0) {
                zs_error(ctx, name.file, name.line, "cannot parse type '%s': %s", tt,
                         zarn_strerror(rc));
                ctx->allocator->free(ctx->allocator, tt);
                return rc;
            }
            ctx->allocator->free(ctx->allocator, tt);
            k++;
            p = e ? e + 2 : p + len;
        }
        if (k == 0) {
            zs_error(ctx, name.file, name.line, "no trigger event found '%s'", trig);
            return ZARN_ERR_SYNTAX;
        }
        int rc = enable_types(ctx, c, k, types, trig, name, true);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int dynamic_types(zarn_script_ctx *ctx, zs_create *c)
{
    char *text = nullptr;
    int rc = c->spec->dynamic_types(c->instance, &text);
    if (rc != 0) {
        zs_error(ctx, c->spec_word.file, c->spec_word.line, "cannot discover dynamic types: %s",
                 zarn_strerror(rc));
        return rc;
    }
    zarn_allocator *ia = ctx->instrument->allocator;
    const char *p = text ? text : "";
    while (*p) {
        // A declaration: a letter, "[" and everything up to the matching "]".
        const char *s = p;
        if (!p[1] || p[1] != '[') {
            rc = ZARN_ERR_TYPE_STRING;
            zs_error(ctx, c->spec_word.file, c->spec_word.line, "cannot parse type '%s': %s", s,
                     zarn_strerror(rc));
            break;
        }
        int depth = 0;
        p++;
        do {
            if (*p == '[')
                depth++;
            else if (*p == ']')
                depth--;
            p++;
        } while (*p && depth > 0);
        char *decl = zarn_mprintf(ia, "%.*s", (int)(p - s), s);
        if (!decl) {
            rc = ZARN_ERR_NOMEM;
            zs_nomem(ctx);
            break;
        }
        zarn_type *t;
        rc = depth == 0 ? parse_type_text(ctx, decl, &t) : ZARN_ERR_TYPE_STRING;
        if (rc != 0)
            zs_error(ctx, c->spec_word.file, c->spec_word.line, "cannot parse type '%s': %s", decl,
                     zarn_strerror(rc));
        ia->free(ia, decl);
        if (rc != 0)
            break;
    }
    ia->free(ia, text);
    return rc;
}

uint32_t name_hash(const char *s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *s; s++)
        h = (h ^ (unsigned char)*s) * 0x100000001b3ull;
    return zarn_pos_index::mix(h);
}

} // namespace

zs_create *zs_find_create(zarn_script_ctx *ctx, const char *name)
{
    int64_t pos = zarn_pos_index::find(ctx->name_slots, ctx->name_capacity, name_hash(name),
                                       [&](uint32_t p) { return strcmp(ctx->named.data[p]->name.text, name) == 0; });
    return pos < 0 ? nullptr : ctx->named.data[pos];
}

bool zs_index_create(zarn_script_ctx *ctx, zs_create *c)
{
    zarn_allocator *a = ctx->allocator;
    if (zarn_pos_index::reserve(a, &ctx->name_slots, &ctx->name_capacity, ctx->named.n,
                                [&](uint32_t p) { return name_hash(ctx->named.data[p]->name.text); }) != 0 ||
        !ctx->named.push(a, c)) {
        zs_nomem(ctx);
        return false;
    }
    zarn_pos_index::put(ctx->name_slots, ctx->name_capacity, name_hash(c->name.text), ctx->named.n - 1);
    return true;
}

int zs_link(zarn_script_ctx *ctx)
{
    zarn_allocator *a = ctx->allocator;
    for (uint32_t i = 0; i < ctx->connects.n; i++) {
        zs_connect *k = ctx->connects.data[i];
        k->source_create = zs_find_create(ctx, k->source.text);
        if (!k->source_create) {
            zs_error(ctx, k->source.file, k->source.line, "missing 'create' statement for '%s'",
                     k->source.text);
            return 1;
        }
        k->sink_create = zs_find_create(ctx, k->sink.text);
        if (!k->sink_create) {
            zs_error(ctx, k->sink.file, k->sink.line, "missing 'create' statement for '%s'",
                     k->sink.text);
            return 1;
        }
    }
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        for (uint32_t j = 0; j < c->enables.n; j++) {
            zs_enable *e = c->enables.data[j];
            if (e->kind != 2)
                continue;
            for (uint32_t w = 0; w < e->count; w++)
                if (!zs_find_create(ctx, e->words[w].text)) {
                    zs_error(ctx, e->words[w].file, e->words[w].line,
                             "missing 'create' statement for '%s'", e->words[w].text);
                    return 1;
                }
        }
    }
    for (uint32_t i = 0; i < ctx->connects.n; i++) {
        zs_connect *k = ctx->connects.data[i];
        auto *e = static_cast<zs_edge *>(a->alloc(a, sizeof(zs_edge)));
        if (!e)
            return 2;
        e->source = k->source_create;
        e->sink = k->sink_create;
        // The source's out-edges own the edge.
        if (!e->source->out_edges.push(a, e)) {
            a->free(a, e);
            return 2;
        }
        if (!e->sink->in_edges.push(a, e))
            return 2;
    }
    for (uint32_t i = 0; i < ctx->creates.n; i++)
        ctx->creates.data[i]->mark = 0;
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        if (c->mark == 0) {
            ctx->message[0] = 0;
            int found = cycle_walk(ctx, c);
            if (found < 0) {
                zs_nomem(ctx);
                return 2;
            }
            if (found) {
                zs_error(ctx, zs_main_name(ctx), -1, "%s", ctx->message);
                return 1;
            }
        }
    }
    return 0;
}

// The tables and actions of a create with table calls, in statement order.
static int add_tables_and_actions(zarn_script_ctx *ctx, zs_create *c,
                                  const zarn_script_table_calls *calls)
{
    for (uint32_t j = 0; j < c->tables.n; j++) {
        const zs_word &w = c->tables.data[j];
        zarn_type *t;
        int rc = parse_type_text(ctx, w.text, &t);
        if (rc != 0) {
            zs_error(ctx, w.file, w.line, "cannot parse table type: %s", zarn_strerror(rc));
            return rc;
        }
        if ((rc = calls->table_create(c->instance, t)) != 0) {
            zs_error(ctx, w.file, w.line, "cannot add table: %s", zarn_strerror(rc));
            return rc;
        }
    }
    for (uint32_t j = 0; j < c->actions.n; j++) {
        const zs_action *r = c->actions.data[j];
        int rc = calls->action_add(c->instance, r->trigger.text, r->filter.text, r->cell,
                                   r->operation.text, r->arguments.text);
        if (rc != 0) {
            zs_error(ctx, r->trigger.file, r->trigger.line, "cannot add action: %s", zarn_strerror(rc));
            return rc;
        }
    }
    return 0;
}

int zs_instantiate(zarn_script_ctx *ctx)
{
    zarn_assert(zarn_islocked());
    int rc;
    for (uint32_t i = 0; i < ctx->typedefs.n; i++) {
        zs_word &w = ctx->typedefs.data[i];
        zarn_type *t;
        rc = parse_type_text(ctx, w.text, &t);
        if (rc != 0) {
            zs_error(ctx, w.file, w.line, "cannot parse type");
            return rc;
        }
    }
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        c->spec = zarn_ep_spec_find(c->spec_word.text);
        if (!c->spec) {
            zs_error(ctx, c->spec_word.file, c->spec_word.line, "event processor '%s' not registered",
                     c->spec_word.text);
            return ZARN_ERR_NS_NOT_FOUND;
        }
        // The settings of a processor with tables go through its table and action calls.
        const zarn_script_table_calls *tables = zs_table_calls(c);
        rc = zarn_ep_inst_create(ctx->instrument, c->spec, tables ? 0 : c->settings.n,
                                 tables ? nullptr : c->settings.data, &c->instance);
        if (rc != 0) {
            zs_error(ctx, c->spec_word.file, c->spec_word.line, "cannot create event processor '%s'",
                     c->spec_word.text);
            return rc;
        }
        if (c->spec->dynamic_types && (rc = dynamic_types(ctx, c)) != 0)
            return rc;
        if (tables && (rc = add_tables_and_actions(ctx, c, tables)) != 0)
            return rc;
        if (c->enables.n == 0) {
            rc = zarn_inst_enable_all_output_events(c->instance);
            if (rc != 0) {
                zs_error(ctx, c->spec_word.file, c->spec_word.line,
                         "%s: cannot enable output events: %s", c->name.text, zarn_strerror(rc));
                return rc;
            }
        }
    }
    for (uint32_t i = 0; i < ctx->creates.n; i++)
        ctx->creates.data[i]->mark = 0;
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        if (c->in_edges.n == 0 && !c->mark && !order_walk(ctx, c)) {
            zs_nomem(ctx);
            return ZARN_ERR_NOMEM;
        }
    }
    for (uint32_t i = ctx->ordered.n; i-- > 0;) {
        zs_create *c = ctx->ordered.data[i];
        for (uint32_t j = 0; j < c->out_edges.n; j++) {
            zs_edge *e = c->out_edges.data[j];
            rc = zarn_ep_inst_connect(e->source->instance, e->sink->instance);
            if (rc != 0) {
                zs_error(ctx, c->spec_word.file, c->spec_word.line, "failed to connect '%s' to '%s': %s",
                         e->source->spec_word.text, e->sink->spec_word.text, zarn_strerror(rc));
                return rc;
            }
        }
    }
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        for (uint32_t j = 0; j < c->enables.n; j++) {
            zs_enable *e = c->enables.data[j];
            if (e->kind == 2) {
                for (uint32_t w = 0; w < e->count; w++)
                    if ((rc = enable_for(ctx, c, e->words[w])) != 0)
                        return rc;
                continue;
            }
            zarn_type *types[ZS_MAX_ENABLE];
            for (uint32_t w = 0; w < e->count; w++) {
                rc = parse_type_text(ctx, e->words[w].text, &types[w]);
                if (rc != 0) {
                    zs_error(ctx, e->words[w].file, e->words[w].line, "cannot parse type '%s': %s",
                             e->words[w].text, zarn_strerror(rc));
                    return rc;
                }
            }
            rc = enable_types(ctx, c, e->count, types, e->words[0].text, e->words[0], false);
            if (rc != 0)
                return rc;
        }
    }
    rc = zarn_instrument_refresh_output_event_actions(ctx->instrument);
    if (rc != 0) {
        zs_error(ctx, zs_main_name(ctx), -1, "cannot refresh event actions: %s",
                 zarn_strerror(rc));
        return rc;
    }
    return 0;
}

void zs_free_parse(zarn_script_ctx *ctx)
{
    zarn_allocator *a = ctx->allocator;
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        for (uint32_t j = 0; j < c->settings.n; j++) {
            if (c->setting_kinds.data[j] == ZARN_KIND_STRING)
                a->free(a, zarn_slot_get_ptr(&c->settings.data[j].value, 0));
            a->free(a, (void *)c->settings.data[j].name);
        }
        c->settings.release(a);
        c->setting_kinds.release(a);
        for (uint32_t j = 0; j < c->enables.n; j++) {
            zs_enable *e = c->enables.data[j];
            for (uint32_t w = 0; w < e->count; w++)
                a->free(a, e->words[w].text);
            a->free(a, e);
        }
        c->enables.release(a);
        for (uint32_t j = 0; j < c->actions.n; j++) {
            zs_action *r = c->actions.data[j];
            a->free(a, r->trigger.text);
            a->free(a, r->filter.text);
            a->free(a, r->cell);
            a->free(a, r->operation.text);
            a->free(a, r->arguments.text);
            a->free(a, r);
        }
        c->actions.release(a);
        for (uint32_t j = 0; j < c->tables.n; j++)
            a->free(a, c->tables.data[j].text);
        c->tables.release(a);
        for (uint32_t j = 0; j < c->out_edges.n; j++)
            a->free(a, c->out_edges.data[j]);
        c->out_edges.release(a);
        c->in_edges.release(a);
        a->free(a, c->spec_word.text);
        a->free(a, c->name.text);
        a->free(a, c);
    }
    ctx->creates.release(a);
    for (uint32_t i = 0; i < ctx->connects.n; i++) {
        a->free(a, ctx->connects.data[i]->source.text);
        a->free(a, ctx->connects.data[i]->sink.text);
        a->free(a, ctx->connects.data[i]);
    }
    ctx->connects.release(a);
    for (uint32_t i = 0; i < ctx->typedefs.n; i++)
        a->free(a, ctx->typedefs.data[i].text);
    ctx->typedefs.release(a);
    for (uint32_t i = 0; i < ctx->sources.n; i++)
        a->free(a, ctx->sources.data[i]);
    ctx->sources.release(a);
    ctx->ordered.release(a);
    ctx->named.release(a);
    zarn_pos_index::release(a, &ctx->name_slots, &ctx->name_capacity);
}
