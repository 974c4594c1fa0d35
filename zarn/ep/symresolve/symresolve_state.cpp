// The state's life: creation from a memory-map table type, the index
// tables and error handler it is given, reset and deletion.
#include <stdio.h>
#include <string.h>

#include "symresolve_state.h"

using namespace zarn_symresolve;

namespace {

const char delta_decl[] = "S[zarn.mm_delta_entry,v[start_addr,Q,n[zarn.ADDRESS]]v[len,Q]v[file_offset,Q]"
                          "v[file_name,s]]S[zarn.mm_delta,v[delta_list,a[t[zarn.mm_delta_entry]]]]";
const char no_delta_decl[] = "S[zarn.mm_no_delta,,n[zarn.PRIVATE]]";

constexpr uint32_t buckets = 128;

uint32_t space_hash(const void *key)
{
    uint64_t id;
    memcpy(&id, key, sizeof id);
    return (uint32_t)id;
}

int space_equals(const void *stored, const void *probe)
{
    return memcmp(stored, probe, sizeof(uint64_t)) == 0;
}

void default_errhandler(const char *text, void *)
{
    fputs(text, stderr);
}

int parse_decl(zarn_namespace *ns, const char *text, zarn_type **out)
{
    const char *c = text;
    return zarn_type_parse2(ns, &c, nullptr, out);
}

// The member of a struct attribute, through typedefs; NULL unless the
// attribute is a plain value of the expected kind.
zarn_attr *value_attr(zarn_type *st, const char *name, uint32_t kind)
{
    zarn_attr *at = zarn_type_attr_by_name(st, name);
    if (!at || at->kind != ZARN_ATTR_V || !at->ident->children)
        return nullptr;
    zarn_type *t = zarn_type_look_through(at->ident->children->type);
    return t && t->kind == kind ? at : nullptr;
}

// Reads where the delta list and its entry fields lie; 1 when the
// declaration in the namespace has another shape.
int read_layout(zarn_type *delta_type, delta_layout *out)
{
    zarn_type *dt = zarn_type_look_through(delta_type);
    if (!dt || dt->kind != ZARN_KIND_STRUCT)
        return ZARN_ERR_LOGIC;
    zarn_attr *list = value_attr(dt, "delta_list", ZARN_KIND_DYNARRAY);
    if (!list)
        return ZARN_ERR_LOGIC;
    zarn_type *lt = zarn_type_look_through(list->ident->children->type);
    zarn_type *et = lt->base ? zarn_type_look_through(lt->base->type) : nullptr;
    if (!et || et->kind != ZARN_KIND_STRUCT)
        return ZARN_ERR_LOGIC;
    zarn_attr *s = value_attr(et, "start_addr", ZARN_KIND_U64);
    zarn_attr *l = value_attr(et, "len", ZARN_KIND_U64);
    zarn_attr *o = value_attr(et, "file_offset", ZARN_KIND_U64);
    zarn_attr *n = value_attr(et, "file_name", ZARN_KIND_STRING);
    if (!s || !l || !o || !n)
        return ZARN_ERR_LOGIC;
    *out = {dt, lt, list->offset, et->size, s->offset, l->offset, o->offset, n->offset};
    return 0;
}

void free_object(void *value, void *user)
{
    zarn_allocator *a = static_cast<zarn_allocator *>(user);
    mm_object *o = static_cast<mm_object *>(value);
    a->free(a, o->name);
    zarn_ptr_array_release(&o->symbols);
    zarn_ptr_array_release(&o->lineinfo);
    a->free(a, o);
}

void free_space_value(void *value, void *user)
{
    space_free(static_cast<zarn_allocator *>(user), static_cast<mm_space *>(value));
}

} // namespace

namespace zarn_symresolve {

char *copy_name(zarn_allocator *a, const char *name)
{
    size_t n = strlen(name) + 1;
    char *c = static_cast<char *>(a->alloc(a, n));
    if (c)
        memcpy(c, name, n);
    return c;
}

void free_mapping(zarn_allocator *a, mm_mapping *m)
{
    a->free(a, m->file_name);
    m->file_name = nullptr;
    m->object = nullptr;
}

} // namespace zarn_symresolve

int symresolve_actions_create(zarn_type *table_type, zarn_allocator *allocator, symresolve_state **out)
{
    *out = nullptr;
    if (!allocator)
        return ZARN_ERR_NOMEM;
    if (!table_type || !table_type->ident)
        return ZARN_ERR_LOGIC;
    auto *st = static_cast<symresolve_state *>(allocator->alloc(allocator, sizeof(symresolve_state)));
    if (!st)
        return ZARN_ERR_NOMEM;
    memset(st, 0, sizeof *st);
    st->allocator = allocator;
    zarn_namespace *ns = table_type->ident->ns;
    int status = parse_decl(ns, delta_decl, &st->delta_table_type);
    if (!status)
        status = parse_decl(ns, no_delta_decl, &st->no_delta_table_type);
    if (!status)
        status = read_layout(st->delta_table_type, &st->layout);
    if (!status) {
        zarn_type *t = zarn_type_look_through(table_type);
        if (t == st->layout.delta_type) {
            zarn_type *lt = st->layout.list_type;
            st->delta_entry_type = zarn_type_look_through(lt->base->type);
        } else if (t != zarn_type_look_through(st->no_delta_table_type)) {
            status = ZARN_ERR_LOGIC;
        }
    }
    if (!status) {
        st->spaces = zarn_hashtbl_new(buckets, allocator, space_hash, space_equals);
        st->objects = zarn_hashtbl_new(buckets, allocator, zarn_hashtbl_string_hash, zarn_hashtbl_string_equals);
        if (!st->spaces || !st->objects)
            status = ZARN_ERR_NOMEM;
    }
    if (status) {
        zarn_hashtbl_delete(st->spaces, nullptr, nullptr, nullptr, nullptr);
        zarn_hashtbl_delete(st->objects, nullptr, nullptr, nullptr, nullptr);
        allocator->free(allocator, st);
        return status;
    }
    st->errhandler = default_errhandler;
    *out = st;
    return 0;
}

void symresolve_actions_reset(symresolve_state *st)
{
    zarn_hashtbl_clear(st->spaces, nullptr, nullptr, free_space_value, st->allocator);
    zarn_hashtbl_clear(st->objects, nullptr, nullptr, free_object, st->allocator);
}

void symresolve_actions_delete(symresolve_state *st)
{
    if (!st)
        return;
    zarn_allocator *a = st->allocator;
    zarn_hashtbl_delete(st->spaces, nullptr, nullptr, free_space_value, a);
    zarn_hashtbl_delete(st->objects, nullptr, nullptr, free_object, a);
    a->free(a, st);
}

void symresolve_set_symindex(symresolve_state *st, zarn_dict *symindex) { st->symindex = symindex; }

void symresolve_set_lineinfoindex(symresolve_state *st, zarn_dict *lineinfoindex)
{
    st->lineinfoindex = lineinfoindex;
}

void symresolve_set_errhandler(symresolve_state *st, symresolve_errhandler_fn fn, void *arg)
{
    st->errhandler = fn ? fn : default_errhandler;
    st->errhandler_arg = fn ? arg : nullptr;
}
