// Layout of parsed types, run-time structs and attribute lists.
#include <stdio.h>

#include "types_internal.h"

using namespace zarn_types_detail;

namespace zarn_types_detail {
int append_ident_ref(bbuf *b, const zarn_ident *id);
}

namespace {

// DONE means the type got its layout now, PENDING that it waits for one of its parts, and NONE
// that its kind is not laid out here. layout_types repeats its passes on the strength of these.
enum { DONE, PENDING, NONE };

zarn_expr *resolve_for(zarn_value_context *ctx, zarn_expr *e, zarn_type *type)
{
    return zarn_expr_resolve_for_type(ctx, e, type);
}

// Rounds up by division, so 5 with an alignment of 4 becomes (5 + 3) / 4 * 4 = 8. The sum is 64
// bits wide and the limit is tested afterwards, so a result above 32 bits is reported instead of
// wrapping. On that failure the value has already been changed.
bool round_up(uint64_t *v, uint32_t align)
{
    if (align == 0)
        return false;
    *v = (*v + align - 1) / align * align;
    return *v <= UINT32_MAX;
}

// Alignment is the mark of a finished layout. Size cannot be, since an empty struct has size 0 and
// alignment 1.
bool laid_out(const zarn_type *t) { return t && t->align != 0; }

uint32_t nesting_of(const zarn_ident *id) { return id && id->type ? id->type->nesting : 0; }

// Places t one level above the deepest of its parts; false when too deep.
bool nest(zarn_type *t, uint32_t below) { return set_nesting(t, below + 1); }

// DONE, PENDING, NONE, or -status for a hard failure.
int layout_one(zarn_value_context *ctx, zarn_type *t)
{
    // Works only from parts that are already laid out, and each case stores the alignment last. A
    // type that waits or fails therefore still counts as not laid out, and can be tried again.
    zarn_allocator *a = ctx->allocator;
    zarn_type *base = ident_type(t->base);
    switch (t->kind) {
    case ZARN_KIND_DICT: {
        if (!laid_out(base))
            return PENDING;
        zarn_type *el = zarn_type_look_through(base);
        // A dict needs struct elements with at least one key attribute. An element type that lacks
        // them stays pending on each pass, and layout_types turns that into ZARN_ERR_UNRESOLVED.
        if (!el || el->kind != ZARN_KIND_STRUCT)
            return PENDING;
        uint32_t nkeys = 0;
        for (uint32_t i = 0; i < el->count; i++)
            nkeys += el->attrs[i].kind == ZARN_ATTR_K;
        if (!nkeys)
            return PENDING;
        zarn_attr **keys = (zarn_attr **)za_alloc(a, nkeys * sizeof *keys);
        if (!keys)
            return -ZARN_ERR_NOMEM;
        // The key table points into the attribute array of the element struct, so that array must
        // stay in place as long as the dict type is used.
        for (uint32_t i = 0, j = 0; i < el->count; i++)
            if (el->attrs[i].kind == ZARN_ATTR_K)
                keys[j++] = &el->attrs[i];
        // An earlier attempt that failed on nesting may have left a table here.
        za_free(a, t->keys);
        t->keys = keys;
        t->count = nkeys;
        if (!nest(t, base->nesting))
            return -ZARN_ERR_TYPE_STRING;
        t->size = sizeof(zarn_dict);
        t->align = abi_align<zarn_dict>::value;
        return DONE;
    }
    case ZARN_KIND_FIXARRAY: {
        if (!laid_out(base))
            return PENDING;
        // The product needs 64 bits: 70000 elements of 70000 bytes are 4900000000, which 32 bits
        // would turn into 605032704. No padding is added between elements, because a struct's size
        // is already a multiple of its alignment.
        uint64_t size = (uint64_t)base->size * t->count;
        if (size > UINT32_MAX)
            return -ZARN_ERR_UNRESOLVED;
        if (!nest(t, base->nesting))
            return -ZARN_ERR_TYPE_STRING;
        t->size = (uint32_t)size;
        t->align = base->align;
        return DONE;
    }
    case ZARN_KIND_DYNARRAY:
        // The size of the run-time header does not depend on the element, but the nesting level
        // does, so the element must come first.
        if (!laid_out(base))
            return PENDING;
        if (!nest(t, base->nesting))
            return -ZARN_ERR_TYPE_STRING;
        t->size = sizeof(zarn_dynarray);
        t->align = abi_align<zarn_dynarray>::value;
        return DONE;
    case ZARN_KIND_TYPEDEF:
        if (!laid_out(base))
            return PENDING;
        // An alias takes the level of its base unchanged; only containers, structs and natures add
        // one.
        t->nesting = base->nesting;
        t->size = base->size;
        t->align = base->align;
        return DONE;
    case ZARN_KIND_INSTANCE: {
        if (!laid_out(base))
            return PENDING;
        zarn_ident *id = t->ident;
        if (id->expr) {
            ctx->expected = id;
            id->expr = resolve_for(ctx, id->expr, t);
            if (!id->expr)
                return -ZARN_ERR_UNRESOLVED;
            // Settings without a type yet may resolve on a later pass, once more types are laid
            // out.
            if (!id->expr->type)
                return PENDING;
        }
        t->nesting = base->nesting;
        t->size = base->size;
        t->align = base->align;
        return DONE;
    }
    case ZARN_KIND_STRUCT:
    case ZARN_KIND_NATURE: {
        ctx->expected = t->ident;
        if (t->count == 0) {
            // The same level that nest gives for parts of level 0.
            t->nesting = 1;
            t->size = 0;
            t->align = 1;
            return DONE;
        }
        // All attribute types must be ready before any offset is worked out. The owner is set on
        // the way, even on a pass that ends up waiting.
        for (uint32_t i = 0; i < t->count; i++) {
            t->attrs[i].owner = t;
            if (!laid_out(ident_type(t->attrs[i].ident->children)))
                return PENDING;
        }
        uint32_t below = 0;
        for (uint32_t i = 0; i < t->count; i++)
            if (nesting_of(t->attrs[i].ident->children) > below)
                below = nesting_of(t->attrs[i].ident->children);
        if (!nest(t, below))
            return -ZARN_ERR_TYPE_STRING;
        uint64_t off = 0;
        uint32_t maxal = 1;
        bool unresolved = false;
        for (uint32_t i = 0; i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            zarn_ident *ai = at->ident;
            zarn_type *mt = ident_type(ai->children);
            // Literals arrive typed by the parser, so every default goes
            // through resolution; a resolved tree comes back unchanged.
            if (ai->expr) {
                ai->expr = resolve_for(ctx, ai->expr, zarn_type_look_through(mt));
                // Put back after each resolve, so that every default starts with the struct as the
                // expected identifier, whatever the previous one left in the context.
                ctx->expected = t->ident;
                // A default that cannot take the attribute's type is an error.
                if (!ai->expr)
                    return -ZARN_ERR_UNRESOLVED;
                // Noted but not returned yet, so the remaining defaults still get their attempt on
                // this pass. The offsets are worked out again from 0 on the next one.
                if (!ai->expr->type)
                    unresolved = true;
            }
            // Only these two kinds take up space in the value. Sizes 1, 8 and 2 with equal
            // alignments get offsets 0, 8 and 16, ending at 18.
            if (at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K) {
                if (!round_up(&off, mt->align))
                    return -ZARN_ERR_UNRESOLVED;
                at->offset = (uint32_t)off;
                off += mt->size;
                if (off > UINT32_MAX)
                    return -ZARN_ERR_UNRESOLVED;
                if (mt->align > maxal)
                    maxal = mt->align;
            }
        }
        if (unresolved)
            return PENDING;
        // Tail padding keeps the next element of an array aligned: an end of 18 with alignment 8
        // becomes 24.
        if (!round_up(&off, maxal))
            return -ZARN_ERR_UNRESOLVED;
        t->size = (uint32_t)off;
        t->align = maxal;
        return DONE;
    }
    default:
        return NONE;
    }
}

} // namespace

namespace zarn_types_detail {

// The level is stored only when it is within the limit, so a failed call leaves t as it was. The
// limit itself is still accepted.
bool set_nesting(zarn_type *t, uint32_t levels)
{
    if (levels > ZARN_TYPE_MAX_NESTING) {
        zarn_error_set(NULL, ZARN_ERR_TYPE_STRING, "Value type nested deeper than %d levels",
                       ZARN_TYPE_MAX_NESTING);
        return false;
    }
    t->nesting = levels;
    return true;
}

// Lays out the created types in repeated passes, since a type can come before the parts it needs.
// If c needs b, b needs a, and they are listed as c, b, a, the first pass finishes a, the second b
// and the third c. The first hard error ends the work; types finished before it keep their layout.
int layout_types(zarn_namespace *ns, zarn_ptr_array *created)
{
    zarn_value_context *ctx = zarn_value_context_create(ns->allocator);
    if (!ctx)
        return ZARN_ERR_NOMEM;
    ctx->ns = ns;
    ctx->index_mode = 0;
    int st = 0;
    for (int pass = 0;; pass++) {
        bool done = false, pending = false;
        for (uint32_t i = 0; i < created->count && !st; i++) {
            zarn_type *t = ident_type((zarn_ident *)created->buf[i]);
            // Types that are already laid out are passed over, which makes it harmless to list one
            // again.
            if (!t || t->align)
                continue;
            int r = layout_one(ctx, t);
            if (r < 0)
                st = -r;
            else if (r == DONE)
                done = true;
            else if (r == PENDING)
                pending = true;
        }
        if (st || !pending)
            break;
        // A pass without progress can never be followed by one with progress. That is how a struct
        // that contains itself ends, even if it does so through an array or dict, as these wait
        // for their element too. The other test allows eleven passes at most.
        if (!done || pass + 1 >= 11) {
            st = ZARN_ERR_UNRESOLVED;
            break;
        }
    }
    zarn_value_context_delete(ctx);
    return st;
}

} // namespace zarn_types_detail

// Writes the natures one after another without a separator, as parse_natures expects them:
// "n[x,1]n[y]".
static int append_natures(bbuf *b, const zarn_nature_node *n)
{
    int st = 0;
    for (; n && !st; n = n->next) {
        st = bbuf_append_str(b, "n[");
        char *name = st ? nullptr : zarn_ident_full_name(n->ident, b->allocator);
        // Also reached when the append above failed, because the name is then not asked for.
        if (!name)
            return 2;
        st = bbuf_append_str(b, name);
        za_free(b->allocator, name);
        for (zarn_expr *e = list_first(n->args); e && !st; e = elem_next(e)) {
            zarn_expr *x = elem_expr(e);
            if (e->op != ZARN_EXPR_ELEMENT) {
                fprintf(stderr, "%s: Non-element found in list (%u)\n", "bbuf_nature_ref_append", e->op);
                continue;
            }
            // Only literals have a text form here. Anything else is reported on stderr and left
            // out, without failing the whole text.
            if (x->op != ZARN_EXPR_ULIT && x->op != ZARN_EXPR_SLIT && x->op != ZARN_EXPR_STRING) {
                fprintf(stderr, "%s: unhandled nature expression type: %d\n", "bbuf_nature_ref_append",
                        (int)x->op);
                continue;
            }
            st = bbuf_append_char(b, ',');
            if (!st)
                st = append_literal(b, x, true);
        }
        if (!st)
            st = bbuf_append_char(b, ']');
    }
    return st;
}

// Order counts, and attribute types are compared by identifier. Defaults are not compared, because
// zarn_value_attr_list_add_ident gives its entries none.
static bool same_entries(const zarn_type *t, const zarn_array *list)
{
    const zarn_attr *na = (const zarn_attr *)list->buf;
    if (t->count != list->count)
        return false;
    for (uint32_t i = 0; i < t->count; i++) {
        const zarn_attr &x = t->attrs[i], &y = na[i];
        if (x.kind != y.kind || strcmp(x.ident->name, y.ident->name) != 0 ||
            x.ident->children != y.ident->children ||
            !zarn_nature_list_same(x.ident->natures, y.ident->natures))
            return false;
    }
    return true;
}

extern "C" {

// Appends an attribute placed straight after the last one, so the order of calls decides the
// layout. If the last one has offset 4 and size 1, a type of alignment 4 goes to 8. The type must
// be laid out already. The natures are copied, so the caller keeps its own list, while the new
// identifier belongs to the list once the append succeeds.
int zarn_value_attr_list_add_ident(unsigned kind, zarn_ident *type_ident, const char *name,
                                   const zarn_nature_node *natures, zarn_array *list)
{
    if (!type_ident || !name || !list || kind > ZARN_ATTR_P)
        return ZARN_ERR_LOGIC;
    zarn_type *t = type_ident->type;
    if (!laid_out(t))
        return ZARN_ERR_UNRESOLVED;
    zarn_namespace *ns = type_ident->ns;
    uint64_t off = 0;
    if (list->count) {
        const zarn_attr *prev = (const zarn_attr *)list->buf + (list->count - 1);
        off = (uint64_t)prev->offset + ident_type(prev->ident->children)->size;
        if (!round_up(&off, t->align))
            return ZARN_ERR_UNRESOLVED;
    }
    zarn_attr e = {};
    e.kind = kind;
    e.index = list->count;
    e.offset = (uint32_t)off;
    e.ident = zarn_ident_new(ns, ZARN_IDENT_ATTR, name, strlen(name));
    if (!e.ident) {
        zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
        return ZARN_ERR_NOMEM;
    }
    e.ident->children = type_ident;
    int st = zarn_nature_list_copy(ns->allocator, natures, &e.ident->natures);
    if (!st)
        st = zarn_array_append(list, &e);
    if (st)
        zarn_ident_free(ns, e.ident);
    return st;
}

// Takes kind, type, name and natures from an existing attribute, but works out index and offset
// anew for this list. A default is not carried over.
int zarn_value_attr_list_add(const zarn_attr *attr, zarn_array *list)
{
    if (!attr || !attr->ident)
        return ZARN_ERR_LOGIC;
    return zarn_value_attr_list_add_ident(attr->kind, attr->ident->children, attr->ident->name,
                                          attr->ident->natures, list);
}

void zarn_value_attr_list_release(zarn_array *list)
{
    zarn_attr *a = (zarn_attr *)list->buf;
    for (uint32_t i = 0; i < list->count; i++)
        if (a[i].ident)
            zarn_ident_free(a[i].ident->ns, a[i].ident);
    zarn_array_release(list);
}

// Declares a struct from a list of attributes and writes its description text. Success uses up the
// list, also when an identical struct exists and is returned instead. An error before the type
// takes over the buffer leaves the list with the caller; after that point the attributes are freed
// here and the caller's list is empty.
int zarn_value_struct_create(const char *name, zarn_namespace *ns, zarn_array *list,
                             const zarn_nature_node *natures, zarn_type **out)
{
    *out = nullptr;
    zarn_ident *id;
    const char *end;
    int st = zarn_ident_resolve(ns, name, &id, &end);
    if (st)
        return st;
    // The name must be a single identifier with nothing after it.
    if (*end)
        return ZARN_ERR_TYPE_STRING;
    if (id->type) {
        if (id->type->kind != ZARN_KIND_STRUCT || !same_entries(id->type, list) ||
            !zarn_nature_list_same(id->natures, natures))
            return ZARN_ERR_REDECLARATION;
        zarn_value_attr_list_release(list);
        *out = id->type;
        return 0;
    }
    // Too deep a value leaves the list with the caller, as a mismatch does.
    uint32_t below = 0;
    for (uint32_t i = 0; i < list->count; i++)
        if (nesting_of(((zarn_attr *)list->buf)[i].ident->children) > below)
            below = nesting_of(((zarn_attr *)list->buf)[i].ident->children);
    // The level is tried on a throwaway type, so a failure comes before anything in the namespace
    // has changed.
    zarn_type probe = {};
    if (!nest(&probe, below))
        return ZARN_ERR_TYPE_STRING;
    zarn_nature_node *nat = nullptr;
    if ((st = zarn_nature_list_copy(ns->allocator, natures, &nat)) != 0)
        return st;
    zarn_type *t = zarn_type_new(ns, id, ZARN_KIND_STRUCT);
    if (!t) {
        zarn_nature_list_free(ns->allocator, nat);
        return ZARN_ERR_NOMEM;
    }
    t->nesting = probe.nesting;
    t->attrs = (zarn_attr *)list->buf;
    t->count = list->count;
    // The buffer now belongs to the type. The caller's list starts afresh, so releasing it cannot
    // free the attributes a second time.
    zarn_array_init(list, list->allocator, sizeof(zarn_attr));
    zarn_nature_list_free(ns->allocator, id->natures);
    id->natures = nat;

    bbuf b;
    st = bbuf_init_cap(&b, ns->allocator, 64);
    char *full = st ? nullptr : zarn_ident_full_name(id, ns->allocator);
    if (!full)
        st = ZARN_ERR_NOMEM;
    if (!st) {
        // Builds text such as "S[p,v[x,t[q]]v[y,t[q]]]". Attributes follow each other without
        // commas, which is how parse_attrs reads them.
        st = bbuf_append_str(&b, "S[");
        st |= bbuf_append_str(&b, full);
        // Natures after no attributes still need the empty attribute slot.
        if (t->count || nat)
            st |= bbuf_append_char(&b, ',');
    }
    za_free(ns->allocator, full);
    uint32_t align = 1;
    uint64_t size = 0;
    for (uint32_t i = 0; i < t->count && !st; i++) {
        zarn_attr *at = &t->attrs[i];
        at->owner = t;
        zarn_type *mt = ident_type(at->ident->children);
        if (mt->align > align)
            align = mt->align;
        if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "%s: Unexpected element type: %u\n", "bbuf_element_append",
                           at->kind);
            st = ZARN_ERR_LOGIC;
            break;
        }
        st = bbuf_append_str(&b, at->kind == ZARN_ATTR_V ? "v[" : "k[");
        st |= bbuf_append_str(&b, at->ident->name);
        st |= bbuf_append_char(&b, ',');
        if (!st)
            st = append_ident_ref(&b, at->ident->children);
        if (!st && at->ident->natures) {
            st = bbuf_append_char(&b, ',');
            if (!st)
                st = append_natures(&b, at->ident->natures);
        }
        if (!st)
            st = bbuf_append_char(&b, ']');
        // Offsets grow along the list, so the end of the last attribute is the end of the value,
        // before the tail padding added below.
        if (i + 1 == t->count)
            size = (uint64_t)at->offset + mt->size;
    }
    if (!st && nat) {
        st = bbuf_append_char(&b, ',');
        if (!st)
            st = append_natures(&b, nat);
    }
    if (!st)
        st = bbuf_append_char(&b, ']');
    if (!st)
        st = bbuf_terminate(&b);
    if (!st && !round_up(&size, align))
        st = ZARN_ERR_UNRESOLVED;
    if (st) {
        if (st == 1 && b.buf == nullptr)
            st = ZARN_ERR_NOMEM;
        bbuf_release(&b);
        // The append helpers have status values of their own, such as 1 and 2, which must not
        // reach callers as error codes.
        if (st != ZARN_ERR_LOGIC && st != ZARN_ERR_UNRESOLVED)
            st = ZARN_ERR_NOMEM;
        // The identifier must let go of the type before it is freed, or later lookups would find a
        // dangling pointer.
        id->type = nullptr;
        for (uint32_t i = 0; i < t->count; i++)
            zarn_ident_free(ns, t->attrs[i].ident);
        za_free(ns->allocator, t->attrs);
        za_free(ns->allocator, t);
        return st;
    }
    t->text = b.buf;
    t->size = (uint32_t)size;
    t->align = align;
    *out = t;
    return 0;
}

// For a struct this is the default of the named attribute; for an instance it is the setting given
// to that parameter. The expression still belongs to the type. A typedef is not followed and gives
// null.
zarn_expr *zarn_param_value_get(zarn_type *type, const char *name)
{
    if (!type || !name)
        return nullptr;
    if (type->kind == ZARN_KIND_STRUCT) {
        zarn_attr *at = zarn_type_attr_by_name(type, name);
        return at ? at->ident->expr : nullptr;
    }
    if (type->kind != ZARN_KIND_INSTANCE)
        return nullptr;
    zarn_type *st = ident_type(type->base);
    if (!st || st->kind != ZARN_KIND_STRUCT)
        return nullptr;
    // Settings have no names and are paired by position with the parameter attributes alone. For
    // attributes v[a], p[b] and p[c], asking for c skips a, steps over one setting at b and
    // returns the second.
    zarn_expr *e = list_first(type->ident->expr);
    for (uint32_t i = 0; i < st->count; i++) {
        if (st->attrs[i].kind != ZARN_ATTR_P)
            continue;
        if (strcmp(st->attrs[i].ident->name, name) == 0)
            return e ? elem_expr(e) : nullptr;
        if (e)
            e = elem_next(e);
    }
    return nullptr;
}

} // extern "C"
