// The statements of the script language: each checks its words and records
// what it asks for; set, table and action check names against the
// processor's parsed workarea.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_status.h>

#include "script_internal.h"

namespace {

template <typename T>
T *new_record(zarn_script_ctx *ctx)
{
    auto *p = static_cast<T *>(ctx->allocator->alloc(ctx->allocator, sizeof(T)));
    if (!p) {
        zs_nomem(ctx);
        return nullptr;
    }
    memset(p, 0, sizeof(T));
    return p;
}

bool valid_ident(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isalnum((unsigned char)*s) && *s != '_')
            return false;
    return true;
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// The workarea parsed and a named attribute found; 1 after an error.
int find_attr(zarn_script_ctx *ctx, zs_create *c, const char *name, zarn_attr **out)
{
    const char *spec = c->spec_word.text;
    if (!c->spec->workarea) {
        zs_error_here(ctx, "%s does not have any settings", spec);
        return 1;
    }
    if (zs_parse_spec_types(ctx, c) != 0)
        return 1;
    zarn_attr *at = zarn_type_attr_by_name(c->workarea_type, name);
    if (!at) {
        zs_error_here(ctx, "'%s' has no field named '%s'", spec, name);
        return 1;
    }
    *out = at;
    return 0;
}

} // namespace

uint32_t zs_attr_kind(zarn_attr *attr)
{
    zarn_ident *ti = attr && attr->ident ? attr->ident->children : nullptr;
    return ti && ti->type ? ti->type->kind : (uint32_t)ZARN_KIND_STRUCT;
}

int zs_parse_spec_types(zarn_script_ctx *ctx, zs_create *c)
{
    if (c->parsed)
        return 0;
    zarn_namespace *ns = ctx->instrument->namespace_;
    if (c->spec->types) {
        const char *cur = c->spec->types;
        zarn_type *t = nullptr;
        int rc = zarn_type_parse2(ns, &cur, nullptr, &t);
        if (rc != 0) {
            zs_error_here(ctx, "cannot parse types for EP '%s': %s", c->name.text, zarn_strerror(rc));
            return 1;
        }
    }
    if (c->spec->workarea) {
        const char *cur = c->spec->workarea;
        int rc = zarn_type_parse2(ns, &cur, nullptr, &c->workarea_type);
        if (rc == 0 && !c->workarea_type)
            rc = ZARN_ERR_LOGIC;
        if (rc != 0) {
            zs_error_here(ctx, "cannot parse workarea for EP '%s': %s", c->name.text,
                          zarn_strerror(rc));
            return 1;
        }
    }
    c->parsed = true;
    return 0;
}

int zs_stmt_create(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n < 1) {
        zs_error_here(ctx, "not enough arguments for 'create'");
        return 1;
    }
    auto *c = new_record<zs_create>(ctx);
    if (!c)
        return 1;
    if (!ctx->creates.push(ctx->allocator, c)) {
        ctx->allocator->free(ctx->allocator, c);
        zs_nomem(ctx);
        return 1;
    }
    ctx->current_create = c;
    if (!zs_copy_word(ctx, w[0], &c->spec_word))
        return 1;
    if (!valid_ident(w[0].text)) {
        zs_error_here(ctx, "'%s' is not a valid identifier", w[0].text);
        return 1;
    }
    const zs_word *name = &w[0];
    if (n > 1) {
        if (strcmp(w[1].text, "as") != 0) {
            zs_error_here(ctx, "unexpected token '%s', expected 'as'", w[1].text);
            return 1;
        }
        if (n < 3) {
            zs_error_here(ctx, "missing argument after 'as'");
            return 1;
        }
        name = &w[2];
    }
    if (zs_create *o = zs_find_create(ctx, name->text)) {
        zs_error_here(ctx, "duplicate create statement for '%s'; previously defined at %s:%d",
                      name->text, o->name.file, o->name.line);
        return 1;
    }
    if (!zs_copy_word(ctx, *name, &c->name) || !zs_index_create(ctx, c))
        return 1;
    c->spec = zarn_ep_spec_find(w[0].text);
    if (!c->spec) {
        zs_error(ctx, w[0].file, w[0].line, "event processor '%s' not registered", w[0].text);
        return 1;
    }
    return 0;
}

int zs_stmt_set(zarn_script_ctx *ctx, int n, zs_word *w)
{
    zs_create *c = ctx->current_create;
    if (!c) {
        zs_error_here(ctx, "settings must follow their respective 'create' statements");
        return 1;
    }
    if (n < 2) {
        zs_error_here(ctx, "not enough arguments for 'set'");
        return 1;
    }
    const char *spec = c->spec_word.text;
    zarn_attr *at;
    if (find_attr(ctx, c, w[0].text, &at) != 0)
        return 1;
    if (!zarn_find_nature_str(at->ident, "N[zarn.setting]")) {
        zs_error_here(ctx, "'%s.%s' has no nature (%s)", spec, w[0].text, "n[zarn.setting]");
        return 1;
    }
    zarn_allocator *a = ctx->allocator;
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = zs_strdup(ctx, w[0].text);
    if (!s.name)
        return 1;
    uint32_t kind = zs_attr_kind(at);
    // Keep a zeroed entry after the last one.
    zarn_ep_setting zero;
    memset(&zero, 0, sizeof zero);
    if (!c->setting_kinds.push(a, ZARN_KIND_STRUCT)) {
        a->free(a, (void *)s.name);
        zs_nomem(ctx);
        return 1;
    }
    if (!c->settings.push(a, s)) {
        c->setting_kinds.n--;
        a->free(a, (void *)s.name);
        zs_nomem(ctx);
        return 1;
    }
    if (!c->settings.push(a, zero)) {
        zs_nomem(ctx); // the setting stays listed and is freed with the parse
        return 1;
    }
    c->settings.n--; // the zeroed entry stays beyond the count
    zarn_ep_setting *dst = &c->settings.data[c->settings.n - 1];
    const char *v = w[1].text;
    char *end = nullptr;
    errno = 0;
    switch (kind) {
    case ZARN_KIND_C8: case ZARN_KIND_S16: case ZARN_KIND_S32: case ZARN_KIND_LONG:
    case ZARN_KIND_S64: {
        long long x = strtoll(v, &end, 0);
        if (errno == ERANGE || end == v) {
            zs_error_here(ctx, "'%s' is not a number", v);
            return 1;
        }
        zarn_slot_set_i64(&dst->value, x);
        break;
    }
    case ZARN_KIND_U8: case ZARN_KIND_U16: case ZARN_KIND_U32: case ZARN_KIND_ULONG:
    case ZARN_KIND_U64: {
        unsigned long long x = strtoull(v, &end, 0);
        if (errno == ERANGE || end == v) {
            zs_error_here(ctx, "'%s' is not a number", v);
            return 1;
        }
        zarn_slot_set_u64(&dst->value, x);
        break;
    }
    case ZARN_KIND_STRING: {
        char *t = zs_strdup(ctx, v);
        if (!t)
            return 1;
        zarn_slot_set_ptr(&dst->value, 0, t);
        break;
    }
    case ZARN_KIND_BOOL: {
        unsigned long long x = strtoull(v, &end, 0);
        if (errno == ERANGE || end == v) {
            zs_error_here(ctx, "'%s' is not a valid number", v);
            return 1;
        }
        zarn_slot_set_i64(&dst->value, (int64_t)(int32_t)(uint32_t)x);
        break;
    }
    default:
        zs_error_here(ctx, "cannot handle the type of '%s.%s' (implement me @%s:%d)", spec,
                      w[0].text, base_name(__FILE__), __LINE__);
        return 1;
    }
    c->setting_kinds.data[c->setting_kinds.n - 1] = kind;
    return 0;
}

int zs_stmt_enable(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n < 1) {
        zs_error_here(ctx, "not enough arguments for 'enable'");
        return 1;
    }
    zs_create *c = ctx->current_create;
    if (!c) {
        zs_error_here(ctx, "enable statements must follow their respective 'create' statements");
        return 1;
    }
    int kind = strcmp(w[0].text, "for") == 0 ? 2 : 1;
    int first = kind == 2 ? 1 : 0;
    // "for" with no names would leave nothing to enable for.
    if (kind == 2 && n < 2) {
        zs_error_here(ctx, "not enough arguments for 'enable'");
        return 1;
    }
    if (n - first > (int)ZS_MAX_ENABLE) {
        zs_error_here(ctx, "maximum number of types is %d", (int)ZS_MAX_ENABLE);
        return 1;
    }
    auto *e = new_record<zs_enable>(ctx);
    if (!e)
        return 1;
    e->kind = kind;
    if (!c->enables.push(ctx->allocator, e)) {
        ctx->allocator->free(ctx->allocator, e);
        zs_nomem(ctx);
        return 1;
    }
    for (int i = first; i < n; i++) {
        if (!zs_copy_word(ctx, w[i], &e->words[e->count]))
            return 1;
        e->count++;
    }
    return 0;
}

int zs_stmt_connect(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n != 3) {
        zs_error_here(ctx, "not enough arguments for 'connect'");
        return 1;
    }
    if (strcmp(w[1].text, "to") != 0) {
        zs_error_here(ctx, "unexpected token '%s', expected 'to'", w[1].text);
        return 1;
    }
    auto *k = new_record<zs_connect>(ctx);
    if (!k)
        return 1;
    if (!ctx->connects.push(ctx->allocator, k)) {
        ctx->allocator->free(ctx->allocator, k);
        zs_nomem(ctx);
        return 1;
    }
    if (!zs_copy_word(ctx, w[0], &k->source) || !zs_copy_word(ctx, w[2], &k->sink))
        return 1;
    return 0;
}

int zs_stmt_typedef(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n < 1) {
        zs_error_here(ctx, "not enough arguments for 'typedef'");
        return 1;
    }
    zs_word t;
    if (!zs_copy_word(ctx, w[0], &t))
        return 1;
    if (!ctx->typedefs.push(ctx->allocator, t)) {
        ctx->allocator->free(ctx->allocator, t.text);
        zs_nomem(ctx);
        return 1;
    }
    return 0;
}

int zs_stmt_table(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n < 1) {
        zs_error_here(ctx, "not enough arguments for 'table'");
        return 1;
    }
    zs_create *c = ctx->current_create;
    if (!c || !zs_table_calls(c) || !c->spec) {
        zs_error_here(ctx, "table names must follow a 'create aggregator' statement");
        return 1;
    }
    zarn_attr *at;
    if (find_attr(ctx, c, "add_tables", &at) != 0)
        return 1;
    zs_word t;
    if (!zs_copy_word(ctx, w[0], &t))
        return 1;
    if (!c->tables.push(ctx->allocator, t)) {
        ctx->allocator->free(ctx->allocator, t.text);
        zs_nomem(ctx);
        return 1;
    }
    return 0;
}

int zs_stmt_action(zarn_script_ctx *ctx, int n, zs_word *w)
{
    if (n < 3) {
        zs_error_here(ctx, "not enough arguments for 'action'");
        return 1;
    }
    zs_create *c = ctx->current_create;
    if (!c || !zs_table_calls(c) || !c->spec) {
        zs_error_here(ctx, "aggregator actions must follow a 'create aggregator' statement");
        return 1;
    }
    int i = 0;
    const zs_word *filter = nullptr;
    if (strcmp(w[0].text, "-f") == 0) {
        if (n - 2 < 3) {
            zs_error_here(ctx, "missing arguments for 'action'");
            return 1;
        }
        filter = &w[1];
        i = 2;
    }
    zarn_attr *at;
    if (find_attr(ctx, c, "add_actions", &at) != 0)
        return 1;
    auto *r = new_record<zs_action>(ctx);
    if (!r)
        return 1;
    if (!c->actions.push(ctx->allocator, r)) {
        ctx->allocator->free(ctx->allocator, r);
        zs_nomem(ctx);
        return 1;
    }
    if (!zs_copy_word(ctx, w[i], &r->trigger))
        return 1;
    if (filter && !zs_copy_word(ctx, *filter, &r->filter))
        return 1;
    r->cell = zs_strdup(ctx, strcmp(w[i + 1].text, "-") == 0 ? "" : w[i + 1].text);
    if (!r->cell || !zs_copy_word(ctx, w[i + 2], &r->operation))
        return 1;
    if (n > i + 3 && !zs_copy_word(ctx, w[i + 3], &r->arguments))
        return 1;
    return 0;
}
