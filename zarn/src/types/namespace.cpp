// Namespaces and the built-in types they hold.
#include <stdio.h>

#include "types_internal.h"

using namespace zarn_types_detail;

namespace zarn_types_detail {

// Reads exactly n bytes without looking for a NUL, so s must have that many. The copy is always
// terminated.
char *za_strndup(zarn_allocator *a, const char *s, size_t n)
{
    char *p = (char *)za_alloc(a, n + 1);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

// Indexed by kind, so the order of the rows has to follow the kind numbers 0 to 16. The alignment
// of 8-byte members differs between platforms and is therefore taken from the compiler.
static const kind_layout k_layouts[] = {
    {'c', 1, 1},
    {'C', 1, 1},
    {'h', 2, 2},
    {'H', 2, 2},
    {'i', 4, 4},
    {'I', 4, 4},
    {'l', 4, 4},
    {'L', 4, 4},
    {'q', 8, abi_align<int64_t>::value},
    {'Q', 8, abi_align<uint64_t>::value},
    {'s', sizeof(char *), abi_align<char *>::value},
    {'b', sizeof(zarn_blob), abi_align<zarn_blob>::value},
    {'D', sizeof(zarn_dict), abi_align<zarn_dict>::value},
    {'?', 4, 4},
    {'Y', 4, 4},
    {'f', 4, 4},
    {'d', 8, abi_align<double>::value},
};

// The kind is checked before it is used as an index, so dicts and numbers above 16 give null.
const kind_layout *builtin_layout(unsigned kind)
{
    return is_builtin_kind(kind) ? &k_layouts[kind] : nullptr;
}

bool is_builtin_kind(unsigned kind) { return kind <= 16 && kind != ZARN_KIND_DICT; }

// Searches the same table the other way round, from letter to kind. -1 means that no built-in type
// has the letter, and the dict row is skipped.
int builtin_kind_of_letter(char c)
{
    for (unsigned k = 0; k <= 16; k++)
        if (k != ZARN_KIND_DICT && k_layouts[k].letter == c)
            return (int)k;
    return -1;
}

zarn_namespace *type_ns(const zarn_type *t) { return t && t->ident ? t->ident->ns : nullptr; }

uint32_t list_count(const zarn_expr *list)
{
    uint32_t n = 0;
    for (zarn_expr *e = list_first(list); e; e = elem_next(e))
        n++;
    return n;
}

// Attribute identifiers belong to their type and are freed with it. Only structs and natures have
// them; for a dict, count is the number of keys. The identifier's type pointer is left for the
// caller to clear.
static void free_type(zarn_namespace *ns, zarn_type *t)
{
    zarn_allocator *a = ns->allocator;
    if (t->kind == ZARN_KIND_STRUCT || t->kind == ZARN_KIND_NATURE) {
        // attrs can still be null while count is set, so it is tested before the first access.
        for (uint32_t i = 0; t->attrs && i < t->count; i++)
            if (t->attrs[i].ident)
                zarn_ident_free(ns, t->attrs[i].ident);
        za_free(a, t->attrs);
    }
    za_free(a, t->keys);
    za_free(a, t->text);
    za_free(a, t);
}

} // namespace zarn_types_detail

extern "C" {

void zarn_nature_list_free(zarn_allocator *a, zarn_nature_node *n)
{
    while (n) {
        zarn_nature_node *next = n->next;
        zarn_expr_free(a, n->args);
        za_free(a, n);
        n = next;
    }
}

// Everything of one identifier but its type and children.
static void free_ident_record(zarn_namespace *ns, zarn_ident *id)
{
    zarn_allocator *a = ns->allocator;
    zarn_nature_list_free(a, id->natures);
    zarn_expr_free(a, id->expr);
    zarn_expr_free(a, id->raw_expr);
    za_free(a, id);
}

void zarn_ident_free(zarn_namespace *ns, zarn_ident *id)
{
    // Depth first in the order type, children, the rest, walking down
    // through children and back up through parents: dotted names can be
    // deep, so no recursion.
    zarn_ident *cur = id;
    for (;;) {
        if (cur->type) {
            free_type(ns, cur->type);
            cur->type = nullptr;
        }
        // Only named identifiers own their children. An attribute identifier uses the same field
        // to refer to the identifier of its type, which must not be freed here.
        if (cur->kind == ZARN_IDENT_NAMED && cur->children) {
            zarn_ident *c = cur->children;
            // Cleared on the way down. The way back up goes straight to freeing the record, so the
            // children are not entered twice.
            cur->children = nullptr;
            cur = c;
            continue;
        }
        for (;;) {
            // Everything needed to go on is read before the record is freed. The test for id also
            // keeps the walk from moving on to siblings of id, which stay alive.
            zarn_ident *next = cur->next, *up = cur->parent;
            bool done = cur == id;
            free_ident_record(ns, cur);
            if (done)
                return;
            if (next) {
                cur = next;
                break;
            }
            cur = up; // its children are all gone now
        }
    }
}

int zarn_namespace_create(zarn_allocator *allocator, zarn_namespace **out)
{
    *out = nullptr;
    zarn_namespace *ns = (zarn_namespace *)za_alloc(allocator, sizeof *ns);
    if (!ns)
        return ZARN_ERR_NOMEM;
    // A null root and a null index mark an empty namespace; the index is created when the first
    // named identifier is appended.
    memset(ns, 0, sizeof *ns);
    ns->allocator = allocator;
    *out = ns;
    return 0;
}

void zarn_namespace_delete(zarn_namespace *ns)
{
    if (!ns)
        return;
    // The index holds plain pointers to the identifiers, so it goes before they do.
    ident_index_release(ns);
    zarn_ident *id = ns->root;
    while (id) {
        // Read first, because zarn_ident_free releases id along with everything below it.
        zarn_ident *next = id->next;
        zarn_ident_free(ns, id);
        id = next;
    }
    za_free(ns->allocator, ns);
}

// Built-in types are made on first use and then shared within the namespace. They live at the root
// under names such as <i>, which zarn_ident_scan refuses in parsed text.
int zarn_builtin_type(zarn_namespace *ns, unsigned kind, zarn_type **out)
{
    *out = nullptr;
    const kind_layout *l = builtin_layout(kind);
    if (!l) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "Expected builtin type but received %u", kind);
        return ZARN_ERR_LOGIC;
    }
    // Not terminated, so the length 3 is passed along with it.
    char name[3] = {'<', l->letter, '>'};
    zarn_ident *id = zarn_ident_lookup(ns->root, name, 3);
    if (id && id->type) {
        *out = id->type;
        return 0;
    }
    // An identifier without a type can remain from a call that ran out of memory further down; it
    // is then reused instead of added twice.
    if (!id) {
        id = zarn_ident_new(ns, ZARN_IDENT_NAMED, name, 3);
        if (!id) {
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
            return ZARN_ERR_NOMEM;
        }
        if (zarn_ident_append(ns, nullptr, id)) {
            za_free(ns->allocator, id);
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
            return ZARN_ERR_NOMEM;
        }
    }
    char letter[2] = {l->letter, 0};
    // For kind i this gives B[i,4,4]. The text is made before the type, because zarn_type_new
    // attaches the type to the identifier at once and a half-filled one would be found by the next
    // call.
    char *text = zarn_mprintf(ns->allocator, "B[%s,%zu,%u]", letter, (size_t)l->size, l->align);
    if (!text)
        return ZARN_ERR_NOMEM;
    zarn_type *t = zarn_type_new(ns, id, kind);
    if (!t) {
        za_free(ns->allocator, text);
        return ZARN_ERR_NOMEM;
    }
    t->size = l->size;
    t->align = l->align;
    t->text = text;
    *out = t;
    return 0;
}

// Attaches the type to ident, which owns it from then on: zarn_ident_free releases both. ident
// should not have a type yet, as the old pointer is overwritten.
zarn_type *zarn_type_new(zarn_namespace *ns, zarn_ident *ident, uint32_t kind)
{
    zarn_type *t = (zarn_type *)za_zalloc(ns->allocator, sizeof *t);
    if (!t)
        return nullptr;
    t->kind = kind;
    t->ident = ident;
    ident->type = t;
    return t;
}

} // extern "C"
