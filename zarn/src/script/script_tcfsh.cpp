// TCF-shell (Lua mode) script writer: replays a parsed configuration
// through the configuration service's commands.  Typedefs reach the replay
// only inside an aggregator's add_types (the service has no command that
// declares types by themselves).
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "script_internal.h"

namespace {

// Escapes backslash, double quote and control characters (\ddd).
void put_escaped(FILE *f, const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            fprintf(f, "\\%c", c);
        else if (c < 0x20 || c == 0x7f)
            fprintf(f, "\\%03u", c);
        else
            fputc(c, f);
    }
}

void put_quoted(FILE *f, const char *s)
{
    fputc('"', f);
    put_escaped(f, s ? s : "");
    fputc('"', f);
}

void put_types_of(FILE *f, zarn_ident *id)
{
    for (; id; id = id->next) {
        if (id->type && id->type->text)
            put_escaped(f, id->type->text);
        put_types_of(f, id->kind == ZARN_IDENT_NAMED ? id->children : nullptr);
    }
}

struct varnames {
    zs_create **creates;
    char **names;
    uint32_t n;
};

// The shell variable of an instance: its name made an identifier, unique.
const char *var_of(varnames *v, zs_create *c)
{
    for (uint32_t i = 0; i < v->n; i++)
        if (v->creates[i] == c)
            return v->names[i];
    return "";
}

bool make_vars(zarn_script_ctx *ctx, varnames *v)
{
    zarn_allocator *a = ctx->allocator;
    uint32_t n = ctx->creates.n;
    v->n = 0;
    v->creates = static_cast<zs_create **>(a->alloc(a, sizeof(zs_create *) * (n ? n : 1)));
    v->names = static_cast<char **>(a->alloc(a, sizeof(char *) * (n ? n : 1)));
    if (!v->creates || !v->names)
        return false;
    for (uint32_t i = 0; i < n; i++) {
        zs_create *c = ctx->creates.data[i];
        size_t len = strlen(c->name.text);
        char *base = static_cast<char *>(a->alloc(a, len + 16));
        if (!base)
            return false;
        for (size_t k = 0; k < len; k++)
            base[k] = isalnum((unsigned char)c->name.text[k]) ? c->name.text[k] : '_';
        base[len] = 0;
        for (unsigned suffix = 2;; suffix++) {
            bool used = false;
            for (uint32_t j = 0; j < v->n; j++)
                if (strcmp(v->names[j], base) == 0)
                    used = true;
            if (!used)
                break;
            for (size_t k = 0; k < len; k++)
                base[k] = isalnum((unsigned char)c->name.text[k]) ? c->name.text[k] : '_';
            snprintf(base + len, 16, "_%u", suffix);
        }
        v->creates[v->n] = c;
        v->names[v->n++] = base;
    }
    return true;
}

void free_vars(zarn_script_ctx *ctx, varnames *v)
{
    zarn_allocator *a = ctx->allocator;
    for (uint32_t i = 0; i < v->n; i++)
        a->free(a, v->names[i]);
    a->free(a, v->names);
    a->free(a, v->creates);
}

void write_settings(FILE *f, zs_create *c)
{
    for (uint32_t j = 0; j < c->settings.n; j++) {
        const zarn_ep_setting &s = c->settings.data[j];
        uint32_t kind = c->setting_kinds.data[j];
        if (j)
            fputc(',', f);
        fputc('{', f);
        put_quoted(f, s.name);
        fputc(',', f);
        switch (kind) {
        case ZARN_KIND_U8: case ZARN_KIND_U16: case ZARN_KIND_U32: case ZARN_KIND_ULONG:
        case ZARN_KIND_U64:
            fprintf(f, "%llu", (unsigned long long)zarn_slot_get_u64(&s.value));
            break;
        case ZARN_KIND_STRING:
            put_quoted(f, static_cast<const char *>(zarn_slot_get_ptr(&s.value, 0)));
            break;
        case ZARN_KIND_BOOL:
            // The service's boolean reader takes only true and false.
            fputs(zarn_slot_get_i64(&s.value) ? "true" : "false", f);
            break;
        case ZARN_KIND_C8: case ZARN_KIND_S16: case ZARN_KIND_S32: case ZARN_KIND_LONG:
        case ZARN_KIND_S64:
            fprintf(f, "%lld", (long long)zarn_slot_get_i64(&s.value));
            break;
        default:
            break;
        }
        fputc('}', f);
    }
}

void write_aggregator(FILE *f, zarn_script_ctx *ctx, zs_create *c)
{
    fputs("{\"add_types\",{", f);
    bool any = false;
    if (getenv("ZARN_SCRIPT_TCFSH_ADD_TYPES_FROM_SESSION")) {
        fputc('"', f);
        put_types_of(f, ctx->instrument->namespace_->root);
        fputc('"', f);
        any = true;
    }
    for (uint32_t i = 0; i < ctx->typedefs.n; i++) {
        if (any)
            fputc(',', f);
        put_quoted(f, ctx->typedefs.data[i].text);
        any = true;
    }
    fputs("}},{\"add_tables\",{", f);
    for (uint32_t i = 0; i < c->tables.n; i++) {
        if (i)
            fputc(',', f);
        put_quoted(f, c->tables.data[i].text);
    }
    fputs("}},{\"add_actions\",{", f);
    for (uint32_t i = 0; i < c->actions.n; i++) {
        zs_action *r = c->actions.data[i];
        if (i)
            fputc(',', f);
        fputc('{', f);
        put_quoted(f, r->trigger.text);
        fputc(',', f);
        put_quoted(f, r->filter.text);
        fputc(',', f);
        put_quoted(f, r->cell);
        fputc(',', f);
        put_quoted(f, r->operation.text);
        fputc(',', f);
        put_quoted(f, r->arguments.text);
        fputc('}', f);
    }
    fputs("}}", f);
}

void enable_line(FILE *f, const char *var, uint32_t n, const char *const *texts)
{
    fprintf(f, "zarn_event_enable session_id %s_id {", var);
    for (uint32_t i = 0; i < n; i++) {
        if (i)
            fputc(',', f);
        put_quoted(f, texts[i]);
    }
    fputs("}\n", f);
}

zs_create *find_create(zarn_script_ctx *ctx, const char *name)
{
    for (uint32_t i = 0; i < ctx->creates.n; i++)
        if (strcmp(ctx->creates.data[i]->name.text, name) == 0)
            return ctx->creates.data[i];
    return nullptr;
}

// The event type lists that instantiation enabled for "enable for name".
void write_enable_for(FILE *f, zarn_script_ctx *ctx, const char *var, zs_create *t)
{
    const zarn_ep_spec *sp = t->spec;
    for (uint32_t i = 0; i < sp->input_count; i++)
        enable_line(f, var, sp->inputs[i].n, sp->inputs[i].types);
    if (!zs_table_calls(t))
        return;
    for (uint32_t a = 0; a < t->actions.n; a++) {
        const char *p = t->actions.data[a]->trigger.text;
        fprintf(f, "zarn_event_enable session_id %s_id {", var);
        bool first = true;
        while (*p) {
            const char *e = strstr(p, ", ");
            size_t len = e ? (size_t)(e - p) : strlen(p);
            char buf[64];
            // "t[" piece "]" and its NUL
            char *piece = len + 4 <= sizeof buf ? buf : static_cast<char *>(malloc(len + 4));
            if (!piece)
                break;
            snprintf(piece, len + 4, "t[%.*s]", (int)len, p);
            if (!first)
                fputc(',', f);
            put_quoted(f, piece);
            first = false;
            if (piece != buf)
                free(piece);
            p = e ? e + 2 : p + len;
        }
        fputs("}\n", f);
    }
}

} // namespace

int zs_write_tcfsh(zarn_script_ctx *ctx)
{
    const char *path = getenv("ZARN_SCRIPT_TCFSH_FILENAME");
    if (!path)
        return 0;
    const char *host = getenv("ZARN_SCRIPT_TCFSH_HOST");
    const char *port = getenv("ZARN_SCRIPT_TCFSH_PORT");
    FILE *f = fopen(path, "w");
    if (!f) {
        zs_error(ctx, zs_main_name(ctx), -1, "error: cannot open %s: %s", path,
                 strerror(errno));
        return -1;
    }
    varnames v;
    memset(&v, 0, sizeof v);
    if (!make_vars(ctx, &v)) {
        free_vars(ctx, &v);
        fclose(f);
        remove(path);
        zs_nomem(ctx);
        return -1;
    }
    fprintf(f, "# -*-lua-*-\nconnect TCP:%s:%s\nzarn_config_create test\nset session_id result\n",
            host ? host : "127.0.0.1", port ? port : "1534");
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        fprintf(f, "zarn_ep_create session_id %s {", c->spec_word.text);
        if (zs_table_calls(c))
            write_aggregator(f, ctx, c);
        else
            write_settings(f, c);
        fprintf(f, "}\nset %s_id result[1]\n", var_of(&v, c));
    }
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        zs_create *c = ctx->creates.data[i];
        const char *var = var_of(&v, c);
        if (c->enables.n == 0) {
            // The run enabled every output of such a create; the service does not.
            for (uint32_t o = 0; o < c->spec->output_count; o++)
                enable_line(f, var, 1, &c->spec->outputs[o].type);
            continue;
        }
        for (uint32_t j = 0; j < c->enables.n; j++) {
            zs_enable *e = c->enables.data[j];
            if (e->kind == 2) {
                for (uint32_t w = 0; w < e->count; w++) {
                    zs_create *t = find_create(ctx, e->words[w].text);
                    if (t)
                        write_enable_for(f, ctx, var, t);
                }
                continue;
            }
            const char *texts[ZS_MAX_ENABLE];
            for (uint32_t w = 0; w < e->count; w++)
                texts[w] = e->words[w].text;
            enable_line(f, var, e->count, texts);
        }
    }
    for (uint32_t i = ctx->ordered.n; i-- > 0;) {
        zs_create *c = ctx->ordered.data[i];
        for (uint32_t j = 0; j < c->out_edges.n; j++)
            fprintf(f, "zarn_ep_connect session_id %s_id %s_id\n", var_of(&v, c),
                    var_of(&v, c->out_edges.data[j]->sink));
    }
    fputs("zarn_config_start session_id\n", f);
    free_vars(ctx, &v);
    if (fclose(f) != 0) {
        zs_error(ctx, zs_main_name(ctx), -1, "error: cannot write %s: %s", path,
                 strerror(errno));
        return -1;
    }
    return 1;
}
