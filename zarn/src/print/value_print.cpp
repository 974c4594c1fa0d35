// Human-readable printing of typed values: numbers, strings, blobs, arrays
// with a width budget, structs with labels, and dicts as tables.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_print.h>

#include "print_natures.h"
#include "types_internal.h"

namespace zarn_print_detail {

// Natures are matched by the full names of the nature identifiers an
// identifier carries.  Printing runs on handler threads: it neither declares
// nor walks the namespace's identifier lists, which a configuration thread
// may be extending meanwhile; an identifier's own natures and parents do not
// change once it is declared.
namespace {

bool has_name(const zarn_ident *id, const char *name)
{
    size_t len = strlen(name);
    const char *end = name + len;
    for (; id; id = id->parent) {
        const char *dot = end;
        while (dot > name && dot[-1] != '.')
            dot--;
        size_t n = (size_t)(end - dot);
        if (id->name_len != n || memcmp(id->name, dot, n) != 0)
            return false;
        if (dot == name)
            return id->parent == NULL;
        end = dot - 1;
    }
    return false;
}

// A nature carried by n, directly or as the base of a derived nature.
bool nature_matches(const zarn_ident *nat, const char *name)
{
    for (int hops = 0; nat && hops < 16; hops++) {
        if (has_name(nat, name))
            return true;
        const zarn_type *t = nat->type;
        if (!t || (t->kind != ZARN_KIND_TYPEDEF && t->kind != ZARN_KIND_NATURE))
            return false;
        nat = t->base;
    }
    return false;
}

} // namespace

zarn_nature_node *find_nature(zarn_ident *ident, const char *name)
{
    zarn_ident *cur = ident;
    for (int hops = 0; cur && hops < 256; hops++) {
        for (zarn_nature_node *n = cur->natures; n; n = n->next)
            if (nature_matches(n->ident, name))
                return n;
        if (cur->kind == ZARN_IDENT_ATTR) {
            cur = cur->children;
            continue;
        }
        zarn_type *t = cur->type;
        if (t && (t->kind == ZARN_KIND_DICT || t->kind == ZARN_KIND_FIXARRAY ||
                  t->kind == ZARN_KIND_DYNARRAY || t->kind == ZARN_KIND_TYPEDEF ||
                  t->kind == ZARN_KIND_INSTANCE))
            cur = t->base;
        else
            return NULL;
    }
    return NULL;
}

label_text label_of(zarn_ident *ident)
{
    label_text l = {"", 0};
    if (!ident)
        return l;
    zarn_nature_node *n = find_nature(ident, "zarn.LABEL");
    if (n && n->args && n->args->op == ZARN_EXPR_LIST) {
        zarn_expr *el = ZARN_EXPR_A(n->args);
        zarn_expr *first = el ? ZARN_EXPR_A(el) : NULL;
        if (first && first->op == ZARN_EXPR_STRING && first->b) {
            l.text = (const char *)first->b;
            l.len = (size_t)first->a;
            return l;
        }
    }
    l.text = ident->name;
    l.len = ident->name_len;
    return l;
}

zarn_type *elem_type_of(const zarn_type *t) { return t->base ? zarn_type_look_through(t->base->type) : NULL; }

int default_width(const zarn_type *type)
{
    zarn_type *t = type ? zarn_type_look_through(type) : NULL;
    if (!t)
        return 52;
    switch (t->kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
    case ZARN_KIND_BOOL: case ZARN_KIND_FLOAT: case ZARN_KIND_DOUBLE:
        return 10;
    case ZARN_KIND_S64: case ZARN_KIND_U64:
        return 15;
    case ZARN_KIND_STRING: case ZARN_KIND_BLOB:
        return 30;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = elem_type_of(t);
        return (int)t->count * (default_width(et) + 1) + 1;
    }
    case ZARN_KIND_DYNARRAY:
        return 0;
    default:
        return 52;
    }
}

bool is_private(zarn_ident *id) { return find_nature(id, "zarn.PRIVATE") != NULL; }

bool is_member_attr(const zarn_attr *a) { return a->kind == ZARN_ATTR_V || a->kind == ZARN_ATTR_K; }

zarn_type *attr_type(const zarn_attr *a)
{
    return a->ident && a->ident->children ? a->ident->children->type : NULL;
}

} // namespace zarn_print_detail

namespace {

using zarn_types_detail::load_int;

const zarn_value_print_options k_defaults = {0, 0, 0, -1, 0};
const int k_max_depth = 64;

using namespace zarn_print_detail;

void put_label(FILE *f, const label_text &l) { fwrite(l.text, 1, l.len, f); }

void put_chars(FILE *f, char c, long n)
{
    for (long i = 0; i < n; i++)
        fputc(c, f);
}

void print_value(FILE *f, zarn_ident *ident, zarn_type *type, const void *data,
                 const zarn_value_print_options *opt, int depth);

void print_string(FILE *f, const char *s, int width)
{
    if (!s) {
        fputs("NULL", f);
        return;
    }
    if (width > 0) {
        size_t n = strlen(s);
        if (n < (size_t)width)
            put_chars(f, ' ', (long)((size_t)width - n));
        fwrite(s, 1, n < (size_t)width ? n : (size_t)width, f);
        return;
    }
    fputs(s, f);
}

void print_blob(FILE *f, const zarn_blob *b)
{
    fprintf(f, "blob[%lu]: ", (unsigned long)b->length);
    if (!b->length || !b->data)
        return;
    const unsigned char *p = (const unsigned char *)b->data;
    bool ascii = true;
    for (uint32_t i = 0; i < b->length; i++)
        if (p[i] >= 0x80)
            ascii = false;
    if (ascii) {
        fwrite(p, 1, b->length, f);
        return;
    }
    for (uint32_t i = 0; i < b->length; i++)
        fprintf(f, i ? ", %02x" : "%02x", p[i]);
}

void print_array(FILE *f, zarn_type *t, const void *data, const zarn_value_print_options *given,
                 const zarn_value_print_options *opt, int depth)
{
    zarn_type *et = elem_type_of(t);
    uint32_t n;
    const char *elems;
    if (t->kind == ZARN_KIND_FIXARRAY) {
        n = t->count;
        elems = (const char *)data;
    } else {
        const zarn_dynarray *d = (const zarn_dynarray *)data;
        n = d->count;
        elems = (const char *)d->elements;
    }
    int width = opt->width;
    if (!et || (n && !elems))
        n = 0;
    size_t stride = et ? et->size : 0;
    if (n == 0) {
        fputs("[]", f);
        if (width > 2)
            put_chars(f, ' ', width - 2);
        return;
    }
    fputc('[', f);
    if (width <= 0) {
        zarn_value_print_options eo = given ? *opt : k_defaults;
        if (given) {
            eo.show_labels = 0;
            eo.width = -1;
        }
        for (uint32_t i = 0; i < n; i++) {
            if (i)
                fputc(',', f);
            print_value(f, NULL, et, elems + i * stride, &eo, depth + 1);
        }
        fputc(']', f);
        return;
    }
    zarn_value_print_options eo = *opt;
    eo.show_labels = 0;
    eo.width = et->kind == ZARN_KIND_STRUCT ? -1 : 10;
    long budget = (long)width - 1;
    for (uint32_t i = 0; i < n; i++) {
        if (budget <= 19 && eo.width > 0) {
            if (budget > 3) {
                fputs("...", f);
                budget -= 3;
            }
            break;
        }
        print_value(f, NULL, et, elems + i * stride, &eo, depth + 1);
        if (eo.width > 0)
            budget -= eo.width;
        if (i + 1 < n) {
            fputc(',', f);
            budget -= 1;
        }
    }
    fputc(']', f);
    budget -= 1;
    if (budget > 0)
        put_chars(f, ' ', budget);
}

// ---- Tables ----

struct column {
    zarn_type *type;    // the printed member's type
    zarn_ident *ident;  // natures and label
    uint32_t offset;    // of the printed member in the element
    int32_t set_offset; // of the is_set member of a SET column, else -1
    int width;
    int moved;
};

struct column_list {
    column *cols;
    uint32_t count;
    uint32_t cap;
    zarn_allocator *a;
    bool failed;
};

void add_column(column_list *cl, const column &c)
{
    if (cl->failed)
        return;
    if (cl->count == cl->cap) {
        uint32_t cap = cl->cap ? cl->cap * 2 : 8;
        column *n = cl->a ? (column *)cl->a->realloc(cl->a, cl->cols, cap * sizeof(column)) : NULL;
        if (!n) {
            cl->failed = true;
            return;
        }
        cl->cols = n;
        cl->cap = cap;
    }
    cl->cols[cl->count++] = c;
}

bool is_set_attr(const zarn_attr *a) { return find_nature(a->ident, "zarn.SET") != NULL; }

void collect_columns(column_list *cl, zarn_type *st, uint32_t base, const zarn_value_print_options *opt,
                     int depth)
{
    if (!st || st->kind != ZARN_KIND_STRUCT || depth > k_max_depth)
        return;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(st, &it); a; a = zarn_type_next_attr(&it)) {
        if (!is_member_attr(a))
            continue;
        if (!opt->show_private && is_private(a->ident))
            continue;
        zarn_type *at = attr_type(a);
        zarn_type *lt = at ? zarn_type_look_through(at) : NULL;
        if (lt && lt->kind == ZARN_KIND_STRUCT) {
            if (is_set_attr(a)) {
                zarn_attr *val = zarn_type_attr_by_name(lt, "value");
                zarn_attr *flag = zarn_type_attr_by_name(lt, "is_set");
                column c = {val ? attr_type(val) : NULL, a->ident,
                            base + a->offset + (val ? val->offset : 0),
                            flag ? (int32_t)(base + a->offset + flag->offset) : -1, 0, 0};
                add_column(cl, c);
            } else {
                collect_columns(cl, lt, base + a->offset, opt, depth + 1);
            }
            continue;
        }
        column c = {at, a->ident, base + a->offset, -1, 0, 0};
        add_column(cl, c);
    }
}

void print_cell(FILE *f, const column &c, const char *elem, const zarn_value_print_options *o, int depth)
{
    if (c.set_offset >= 0) {
        uint32_t flag;
        memcpy(&flag, elem + c.set_offset, sizeof flag);
        if (!flag) {
            print_string(f, "Not Set", o->width);
            return;
        }
    }
    print_value(f, c.ident, c.type, elem + c.offset, o, depth + 1);
}

void print_table_normal(FILE *f, zarn_dict *dict, column_list *cl, const zarn_value_print_options *opt,
                        int depth)
{
    int moved = -1;
    for (uint32_t i = 0; i < cl->count; i++) {
        column &c = cl->cols[i];
        label_text l = label_of(c.ident);
        int dw = default_width(c.type);
        c.width = dw > (int)l.len ? dw : (int)l.len;
        if (dw == 0 && moved < 0) {
            moved = (int)i;
            c.moved = 1;
        }
    }
    for (uint32_t i = 0; i < cl->count; i++) {
        if (cl->cols[i].moved)
            continue;
        label_text l = label_of(cl->cols[i].ident);
        fprintf(f, "%*.*s ", cl->cols[i].width, (int)l.len, l.text);
    }
    if (moved >= 0)
        put_label(f, label_of(cl->cols[moved].ident));
    fputc('\n', f);
    for (uint32_t i = 0; i < cl->count; i++) {
        if (cl->cols[i].moved)
            continue;
        put_chars(f, '-', cl->cols[i].width);
        fputc(' ', f);
    }
    if (moved >= 0)
        put_chars(f, '-', cl->cols[moved].width);
    fputc('\n', f);
    zarn_dict_iter it;
    for (zarn_value *e = zarn_dict_first(dict, &it); e; e = zarn_dict_next(dict, &it)) {
        const char *ed = (const char *)zarn_value_cdata(e);
        for (uint32_t i = 0; i < cl->count; i++) {
            if (cl->cols[i].moved)
                continue;
            zarn_value_print_options o = *opt;
            o.width = cl->cols[i].width;
            o.radix = 0;
            print_cell(f, cl->cols[i], ed, &o, depth);
            fputc(' ', f);
        }
        if (moved >= 0) {
            zarn_value_print_options o = *opt;
            o.width = -1;
            o.radix = 0;
            print_cell(f, cl->cols[moved], ed, &o, depth);
            fputc(' ', f);
        }
        fputc('\n', f);
    }
}

// Longest label and largest default width over the non-struct members,
// nested structs searched too, private ones included.
void sideways_measure(zarn_type *st, size_t *lmax, int *vmax, int depth)
{
    if (!st || st->kind != ZARN_KIND_STRUCT || depth > k_max_depth)
        return;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(st, &it); a; a = zarn_type_next_attr(&it)) {
        if (!is_member_attr(a))
            continue;
        zarn_type *at = attr_type(a);
        zarn_type *lt = at ? zarn_type_look_through(at) : NULL;
        if (lt && lt->kind == ZARN_KIND_STRUCT) {
            sideways_measure(lt, lmax, vmax, depth + 1);
            continue;
        }
        label_text l = label_of(a->ident);
        if (l.len > *lmax)
            *lmax = l.len;
        int w = default_width(at);
        if (w > *vmax)
            *vmax = w;
    }
}

struct sideways {
    FILE *f;
    zarn_dict *dict;
    size_t lmax;
    int vmax;
    const zarn_value_print_options *opt;
    int depth;
};

void sideways_line(sideways *s, zarn_attr *a, uint32_t offset)
{
    label_text l = label_of(a->ident);
    put_label(s->f, l);
    put_chars(s->f, ' ', (long)(s->lmax > l.len ? s->lmax - l.len : 0));
    fputc(' ', s->f);
    zarn_value_print_options o = *s->opt;
    o.width = s->vmax;
    o.radix = 0;
    zarn_dict_iter it;
    for (zarn_value *e = zarn_dict_first(s->dict, &it); e; e = zarn_dict_next(s->dict, &it)) {
        print_value(s->f, a->ident, attr_type(a), (const char *)zarn_value_cdata(e) + offset, &o,
                    s->depth + 1);
        fputc(' ', s->f);
    }
    fputc('\n', s->f);
}

void sideways_values(sideways *s, zarn_type *st, uint32_t base, int depth)
{
    if (!st || st->kind != ZARN_KIND_STRUCT || depth > k_max_depth)
        return;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(st, &it); a; a = zarn_type_next_attr(&it)) {
        if (a->kind != ZARN_ATTR_V)
            continue;
        if (!s->opt->show_private && is_private(a->ident))
            continue;
        zarn_type *at = attr_type(a);
        zarn_type *lt = at ? zarn_type_look_through(at) : NULL;
        if (lt && lt->kind == ZARN_KIND_STRUCT) {
            if (find_nature(a->ident, "zarn.LABEL")) {
                put_label(s->f, label_of(a->ident));
                fputc('\n', s->f);
            }
            sideways_values(s, lt, base + a->offset, depth + 1);
            continue;
        }
        sideways_line(s, a, base + a->offset);
    }
}

void print_table_sideways(FILE *f, zarn_type *dt, zarn_dict *dict, zarn_type *et,
                          const zarn_value_print_options *opt, int depth)
{
    sideways s = {f, dict, 0, 0, opt, depth};
    sideways_measure(et, &s.lmax, &s.vmax, 0);
    uint32_t nkeys = dt->keys ? dt->count : 0;
    for (uint32_t k = 0; k < nkeys; k++) {
        zarn_attr *a = dt->keys[k];
        if (a)
            sideways_line(&s, a, a->offset);
    }
    put_chars(f, '-', (long)s.lmax);
    for (uint32_t i = 0; i < dict->count; i++) {
        fputc(' ', f);
        put_chars(f, '-', s.vmax);
    }
    fputs(" \n", f);
    sideways_values(&s, et, 0, 0);
}

void print_dict(FILE *f, zarn_ident *ident, zarn_type *dt, const void *data,
                const zarn_value_print_options *opt, int depth)
{
    zarn_dict *dict = (zarn_dict *)const_cast<void *>(data);
    if (!dict->count) {
        fputs("<empty>", f);
        return;
    }
    zarn_type *et = zarn_dict_elem_type(dt);
    if (!et)
        return;
    column_list cl = {NULL, 0, 0, zarn_type_allocator(et), false};
    collect_columns(&cl, et, 0, opt, 0);
    if (cl.failed) {
        if (cl.a)
            cl.a->free(cl.a, cl.cols);
        return;
    }
    zarn_ident *tid = ident ? ident : dt->ident;
    bool sideways = find_nature(tid, "zarn.INVERT") ||
                    (find_nature(tid, "zarn.INVERTABLE") && dict->count < cl.count);
    if (sideways)
        print_table_sideways(f, dt, dict, et, opt, depth);
    else
        print_table_normal(f, dict, &cl, opt, depth);
    if (cl.a)
        cl.a->free(cl.a, cl.cols);
}

// ---- Structs ----

void print_struct(FILE *f, zarn_ident *ident, zarn_type *t, const void *data,
                  const zarn_value_print_options *opt, int depth)
{
    const char *base = (const char *)data;
    zarn_ident *sid = ident ? ident : t->ident;
    if (find_nature(sid, "AGGREGATOR_TABLE")) {
        zarn_attr_iter it;
        zarn_attr *only = NULL;
        uint32_t n = 0;
        for (zarn_attr *a = zarn_type_first_attr(t, &it); a; a = zarn_type_next_attr(&it))
            if (is_member_attr(a)) {
                only = a;
                n++;
            }
        zarn_type *ot = only ? zarn_type_look_through(attr_type(only)) : NULL;
        if (n == 1 && ot && ot->kind == ZARN_KIND_DICT &&
            ((const zarn_dict *)(base + only->offset))->count == 0) {
            fputs("empty table: ", f);
            put_label(f, label_of(sid));
            return;
        }
    }
    bool first = true;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(t, &it); a; a = zarn_type_next_attr(&it)) {
        if (!is_member_attr(a))
            continue;
        if (!opt->show_private && is_private(a->ident))
            continue;
        zarn_type *at = attr_type(a);
        zarn_type *lt = at ? zarn_type_look_through(at) : NULL;
        bool is_dict = lt && lt->kind == ZARN_KIND_DICT;
        if (opt->width == -1 && !first)
            fputs(is_dict ? "\n" : ", ", f);
        first = false;
        if (opt->show_labels) {
            put_label(f, label_of(a->ident));
            fputc(':', f);
            if (is_dict && ((const zarn_dict *)(base + a->offset))->count) {
                zarn_type *et = zarn_dict_elem_type(lt);
                fputc(' ', f);
                if (et)
                    put_label(f, label_of(et->ident));
                fputc('\n', f);
            }
        }
        print_value(f, a->ident, at, base + a->offset, opt, depth + 1);
    }
}

void print_value(FILE *f, zarn_ident *ident, zarn_type *type, const void *data,
                 const zarn_value_print_options *given, int depth)
{
    const zarn_value_print_options *opt = given ? given : &k_defaults;
    if (depth > k_max_depth) {
        fputs("...", f);
        return;
    }
    if (opt->show_type && type) {
        char *name = zarn_type_name_str(type);
        if (name)
            fputs(name, f);
        zarn_allocator *a = zarn_type_allocator(type);
        if (name && a)
            a->free(a, name);
        fputs(":[", f);
        zarn_value_print_options o = *opt;
        o.show_type = 0;
        print_value(f, ident, type, data, &o, depth);
        fputc(']', f);
        return;
    }
    if (!data) {
        fputs("NULL", f);
        return;
    }
    zarn_type *t = type ? zarn_type_look_through(type) : NULL;
    if (!t) {
        fprintf(f, "???unknown type %d???", type ? (int)type->kind : -1);
        return;
    }
    zarn_ident *id = ident ? ident : type->ident;
    int width = opt->width;
    if (width == 0)
        width = default_width(t);
    int w = width == -1 ? 0 : width;
    bool hex = opt->radix == 16 || (opt->radix == 0 && find_nature(id, "zarn.ADDRESS"));
    switch (t->kind) {
    case ZARN_KIND_C8: case ZARN_KIND_S16: case ZARN_KIND_S32: case ZARN_KIND_LONG:
    case ZARN_KIND_S64: {
        uint64_t v = load_int(t->kind, data);
        if (hex)
            fprintf(f, "%#*llx", w, (unsigned long long)v);
        else
            fprintf(f, "%*lld", w, (long long)(int64_t)v);
        break;
    }
    case ZARN_KIND_U8: case ZARN_KIND_U16: case ZARN_KIND_U32: case ZARN_KIND_ULONG:
    case ZARN_KIND_U64: {
        uint64_t v = load_int(t->kind, data);
        fprintf(f, hex ? "%#*llx" : "%*llu", w, (unsigned long long)v);
        break;
    }
    case ZARN_KIND_BOOL:
        fprintf(f, "%*s", width, load_int(t->kind, data) ? "true" : "false");
        break;
    case ZARN_KIND_FLOAT: {
        float x;
        memcpy(&x, data, sizeof x);
        fprintf(f, "%*g", w, (double)x);
        break;
    }
    case ZARN_KIND_DOUBLE: {
        double x;
        memcpy(&x, data, sizeof x);
        fprintf(f, "%*g", w, x);
        break;
    }
    case ZARN_KIND_STRING: {
        const char *s;
        memcpy(&s, data, sizeof s);
        print_string(f, s, opt->width);
        break;
    }
    case ZARN_KIND_BLOB:
        print_blob(f, (const zarn_blob *)data);
        break;
    case ZARN_KIND_FIXARRAY:
    case ZARN_KIND_DYNARRAY:
        print_array(f, t, data, given, opt, depth);
        break;
    case ZARN_KIND_STRUCT:
        print_struct(f, ident, t, data, opt, depth);
        break;
    case ZARN_KIND_DICT:
        print_dict(f, ident, t, data, opt, depth);
        break;
    case ZARN_KIND_FILTER:
        break;
    default:
        fprintf(f, "???unknown type %d???", (int)t->kind);
        break;
    }
}

} // namespace

extern "C" void zarn_value_print(FILE *stream, zarn_ident *ident, zarn_type *type, const void *data,
                                 const zarn_value_print_options *options)
{
    if (!stream)
        return;
    print_value(stream, ident, type, data, options, 0);
}
