// Values: construction, release, copy, slots and dynamic arrays.
#include <stdio.h>

#include "types_internal.h"

using namespace zarn_types_detail;

// Value memory is cast to C structs by the processors: the records must have
// the layout of the ABI being built.
static_assert(sizeof(void *) != 4 || (sizeof(zarn_dict) == 16 && sizeof(zarn_dynarray) == 12 &&
                                      sizeof(zarn_blob) == 8 && sizeof(zarn_slot) == 12),
              "i386 value records");
// The leading pointer-size test makes each assertion hold trivially on the other width, so only
// the one that matches the build checks anything.
static_assert(sizeof(void *) != 8 || (sizeof(zarn_dict) == 24 && sizeof(zarn_dynarray) == 16 &&
                                      sizeof(zarn_blob) == 16 && sizeof(zarn_slot) == 24),
              "LP64 value records");

namespace {

// An element identifier that has no type yet gives 0, the same answer as an element type of size
// 0.
uint32_t elem_size(const zarn_type *arr_type)
{
    zarn_type *et = ident_type(arr_type->base);
    return et ? et->size : 0;
}

// Truncates a 64-bit integer into a member of an integer kind.
void store_int(unsigned kind, void *m, uint64_t v)
{
    // Signed and unsigned kinds of one width share a case because truncation gives the same bits:
    // all ones stored in kind 0 or 1 is the byte 0xFF, which load_int later reads as -1 or 255.
    switch (kind) {
    case 0: case 1: { uint8_t x = (uint8_t)v; memcpy(m, &x, 1); break; }
    case 2: case 3: { uint16_t x = (uint16_t)v; memcpy(m, &x, 2); break; }
    case 4: case 5: case 6: case 7: { uint32_t x = (uint32_t)v; memcpy(m, &x, 4); break; }
    case 8: case 9: memcpy(m, &v, 8); break;
    // All 64 bits are tested before narrowing, so 0x100000000 stores 1, where plain truncation
    // would store 0.
    case ZARN_KIND_BOOL: { uint32_t x = v != 0; memcpy(m, &x, 4); break; }
    }
}

// A null s is copied as empty text and n is then ignored. Callers take a null result as a failed
// allocation.
char *copy_text(zarn_allocator *a, const char *s, size_t n)
{
    return za_strndup(a, s ? s : "", s ? n : 0);
}

// Whether constructing a value of a size-0 type without an initializer
// does more than nothing: it does when a part is of a kind no value can
// hold (construction then fails there) or has a default.  Such types can
// fan out without bound (a struct of two members of a struct of two ...),
// so past `visits` parts the answer is no: nothing there needs storage.
bool empty_needs_walk(zarn_type *type, unsigned *visits)
{
    zarn_type *t = zarn_type_look_through(type);
    // An unresolved type answers true, so that construction goes on and reports it. A resolved
    // type met with the budget used up answers false.
    if (!t || *visits == 0)
        return t == nullptr;
    (*visits)--;
    switch (t->kind) {
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)
                continue;
            if (at->ident->expr || empty_needs_walk(ident_type(at->ident->children), visits))
                return true;
        }
        return false;
    case ZARN_KIND_FIXARRAY:
        // The elements share one type, so looking at one of them settles it for the whole array.
        return t->count && empty_needs_walk(ident_type(t->base), visits);
    default:
        return true;
    }
}

// Hands list items to the V and K attributes in declaration order; other attributes use up no
// item. With members a and b and a one-item list, a takes the item and b falls back to its own
// default. Items beyond the last member are ignored. The first failure ends the walk and leaves
// earlier members built, for the caller to release.
int construct_list_struct(zarn_type *t, char *data, zarn_expr *list)
{
    zarn_expr *item = list_first(list);
    for (uint32_t i = 0; i < t->count; i++) {
        zarn_attr *at = &t->attrs[i];
        if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)
            continue;
        zarn_expr *init = at->ident->expr;
        if (list) {
            init = item ? elem_expr(item) : at->ident->expr;
            if (item)
                item = elem_next(item);
        }
        int st = zarn_value_construct(ident_type(at->ident->children), data + at->offset, init);
        if (st)
            return st;
    }
    return 0;
}

} // namespace

extern "C" {

// Builds a value in memory that must already be zeroed: numbers, strings and blobs without an
// initializer write nothing, and storing a blob frees the pointer it finds. zarn_value_create2 and
// zarn_vm_dynarray_set_size provide such memory. On an error the data may be partly built and
// still has to be released.
int zarn_value_construct(zarn_type *type, void *data, zarn_expr *init)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t)
        return ZARN_ERR_UNRESOLVED;
    // Size 0 with a nonzero alignment means a finished, empty layout; alignment 0 means the layout
    // never finished. The budget is shared by the whole recursive check, so it bounds the total
    // work and not just the depth.
    if (t->size == 0 && t->align && !init) {
        unsigned visits = 65536;
        if (!empty_needs_walk(t, &visits))
            return 0;
    }
    zarn_allocator *a = zarn_type_allocator(t);
    bool is_list = init && init->op == ZARN_EXPR_LIST;
    switch (t->kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
    case ZARN_KIND_BOOL:
        if (!init)
            return 0;
        if (init->op != ZARN_EXPR_ULIT && init->op != ZARN_EXPR_SLIT)
            return ZARN_ERR_INITIALIZER;
        store_int(t->kind, data, zarn_expr_lit_value(init));
        return 0;
    case ZARN_KIND_STRING: {
        if (!init)
            return 0;
        if (init->op != ZARN_EXPR_STRING)
            return ZARN_ERR_INITIALIZER;
        char *s = za_strndup(a, (const char *)init->b, (size_t)init->a);
        if (!s)
            return ZARN_ERR_NOMEM;
        memcpy(data, &s, sizeof s);
        return 0;
    }
    case ZARN_KIND_BLOB: {
        if (!init)
            return 0;
        if (init->op != ZARN_EXPR_STRING)
            return ZARN_ERR_INITIALIZER;
        // This record only borrows the literal's bytes; zarn_value_store_blob makes the copy that
        // the value owns.
        zarn_blob src = {(uint32_t)init->a, (void *)init->b};
        return zarn_value_store_blob((zarn_blob *)data, &src, a);
    }
    case ZARN_KIND_FLOAT:
    case ZARN_KIND_DOUBLE:
        return init ? ZARN_ERR_INITIALIZER : 0;
    case ZARN_KIND_DICT: {
        zarn_dict *d = (zarn_dict *)data;
        // The dictionary is set up before any error return, so a value whose initializer is
        // refused can still be released as a dictionary.
        zarn_dict_create(d, t);
        if (!init)
            return 0;
        if (!is_list)
            return ZARN_ERR_INITIALIZER;
        zarn_type *el = zarn_dict_elem_type(t);
        for (zarn_expr *e = list_first(init); e; e = elem_next(e)) {
            zarn_value *v;
            int st = zarn_value_create2(el, elem_expr(e), &v);
            if (st) {
                // A failed zarn_value_create2 may still hand back a partly built value. The delete
                // covers both outcomes because it ignores null.
                zarn_value_delete(v);
                return st;
            }
            if (!zarn_dict_replace(d, v))
                return ZARN_ERR_NOMEM;
        }
        return 0;
    }
    case ZARN_KIND_STRUCT:
        if (init && !is_list)
            return ZARN_ERR_INITIALIZER;
        return construct_list_struct(t, (char *)data, init);
    case ZARN_KIND_FIXARRAY: {
        if (init && !is_list)
            return ZARN_ERR_INITIALIZER;
        zarn_type *et = ident_type(t->base);
        zarn_expr *item = list_first(init);
        for (uint32_t i = 0; i < t->count; i++) {
            // Elements of size 0 past the initializers are all alike.
            if (!item && et->size == 0)
                return zarn_value_construct(et, (char *)data + (size_t)i * et->size, nullptr);
            // The size_t cast keeps the offset from wrapping in 32 bits on 64-bit builds: 65536
            // elements of 65536 bytes would otherwise come to 0.
            int st = zarn_value_construct(et, (char *)data + (size_t)i * et->size, item ? elem_expr(item) : nullptr);
            if (st)
                return st;
            if (item)
                item = elem_next(item);
        }
        return 0;
    }
    case ZARN_KIND_DYNARRAY: {
        if (init && !is_list)
            return ZARN_ERR_INITIALIZER;
        uint32_t n = list_count(init);
        // A missing or empty list leaves the zeroed record as it is, which is a valid empty array
        // with no block.
        if (!n)
            return 0;
        zarn_dynarray *arr = (zarn_dynarray *)data;
        // Sets the full count and zeroes all slots before any element is built. If an element then
        // fails, releasing the array can walk every slot, as the ones not reached are still zero.
        int st = zarn_vm_dynarray_set_size(arr, n, t);
        if (st)
            return st;
        zarn_type *et = ident_type(t->base);
        uint32_t i = 0;
        for (zarn_expr *e = list_first(init); e; e = elem_next(e), i++)
            if ((st = zarn_value_construct(et, (char *)arr->elements + (size_t)i * et->size, elem_expr(e))) != 0)
                return st;
        return 0;
    }
    default:
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "%s: unexpected type %u\n", "construct_value", t->kind);
        return ZARN_ERR_LOGIC;
    }
}

// Puts the header and the data in one zeroed block. The value is published before construction, so
// a nonzero status can come with a non-null *out, which the caller must pass to zarn_value_delete.
int zarn_value_create2(zarn_type *type, zarn_expr *init, zarn_value **out)
{
    *out = nullptr;
    if (!type)
        return ZARN_ERR_LOGIC;
    // A type whose layout never finished has no usable size or offsets.
    if (type->align == 0)
        return ZARN_ERR_UNRESOLVED;
    zarn_allocator *a = zarn_type_allocator(type);
    // The size test keeps header plus data from overflowing size_t, which matters where size_t is
    // 32 bits wide.
    if (!a || (size_t)type->size > SIZE_MAX - sizeof(zarn_value))
        return ZARN_ERR_NOMEM;
    zarn_value *v = (zarn_value *)za_zalloc(a, sizeof(zarn_value) + type->size);
    if (!v)
        return ZARN_ERR_NOMEM;
    v->type = type;
    *out = v;
    return zarn_value_construct(type, zarn_value_data(v), init);
}

// Frees what the value owns through the type's own allocator, so memory stored earlier through an
// allocator argument must have come from that same one. Strings, blobs, arrays and numbers are put
// back to their zero state, which makes a second release of them do nothing and leaves the memory
// ready for a new store.
void zarn_value_release(zarn_type *type, void *data)
{
    zarn_type *t = zarn_type_look_through(type);
    // A value of size 0 owns nothing, however many parts its type has.
    if (!t || (t->size == 0 && t->align))
        return;
    zarn_allocator *a = zarn_type_allocator(t);
    switch (t->kind) {
    case ZARN_KIND_STRING: {
        char *s;
        memcpy(&s, data, sizeof s);
        za_free(a, s);
        s = nullptr;
        memcpy(data, &s, sizeof s);
        break;
    }
    case ZARN_KIND_BLOB: {
        zarn_blob *b = (zarn_blob *)data;
        za_free(a, b->data);
        b->data = nullptr;
        b->length = 0;
        break;
    }
    case ZARN_KIND_DICT:
        zarn_dict_reset((zarn_dict *)data);
        break;
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; i < t->count; i++) {
            // Only V and K attributes are treated as members with storage at an offset;
            // construction, copy and store skip the others in the same way.
            zarn_attr *at = &t->attrs[i];
            if (at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K)
                zarn_value_release(ident_type(at->ident->children), (char *)data + at->offset);
        }
        break;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = ident_type(t->base);
        for (uint32_t i = 0; et && i < t->count; i++)
            zarn_value_release(et, (char *)data + (size_t)i * et->size);
        break;
    }
    case ZARN_KIND_DYNARRAY:
        // Resizing to 0 releases every element and then frees the block.
        zarn_vm_dynarray_set_size((zarn_dynarray *)data, 0, t);
        break;
    case ZARN_KIND_RESERVED:
    case ZARN_KIND_NATURE:
    case ZARN_KIND_FILTER:
        break;
    default:
        if (is_int_kind(t->kind) || t->kind == ZARN_KIND_FLOAT || t->kind == ZARN_KIND_DOUBLE)
            memset(data, 0, t->size);
        break;
    }
}

void zarn_value_delete(zarn_value *v)
{
    if (!v)
        return;
    // Kept in a local because v->type is cleared before the free, which still needs the type to
    // find the allocator.
    zarn_type *t = v->type;
    if (!t)
        return;
    zarn_value_release(t, zarn_value_data(v));
    v->type = nullptr;
    za_free(zarn_type_allocator(t), v);
}

// Empties the value but keeps its block and type. Construction is not run again, so defaults do
// not come back.
void zarn_value_clear(zarn_value *v)
{
    if (v && v->type)
        zarn_value_release(v->type, zarn_value_data(v));
}

// Returns 1 for success and 0 for failure, the reverse of the status codes used by construct and
// store. The destination must be zeroed or released first: string and array pointers in it are
// overwritten without being freed.
int zarn_value_copy(zarn_type *type, void *dst, const void *src, zarn_allocator *a)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t)
        return 0;
    if (t->size == 0 && t->align)
        return 1;
    switch (t->kind) {
    case ZARN_KIND_STRING: {
        const char *s;
        memcpy(&s, src, sizeof s);
        // A null source string is copied as an allocated empty one, so the copy differs from its
        // source in this one respect.
        char *c = copy_text(a, s, s ? strlen(s) : 0);
        if (!c)
            return 0;
        memcpy(dst, &c, sizeof c);
        return 1;
    }
    case ZARN_KIND_BLOB:
        return zarn_value_store_blob((zarn_blob *)dst, (const zarn_blob *)src, a) == 0;
    case ZARN_KIND_DICT: {
        zarn_dict *d = (zarn_dict *)dst;
        zarn_dict *s = (zarn_dict *)src;
        // A zeroed destination has no type yet and takes the source's; if the source was never set
        // up either, the declared type is used.
        if (!d->type)
            zarn_dict_create(d, s->type ? s->type : t);
        zarn_dict_iter it;
        for (zarn_value *e = zarn_dict_first(s, &it); e; e = zarn_dict_next(s, &it)) {
            zarn_value *n;
            if (zarn_value_create2(e->type, nullptr, &n)) {
                zarn_value_delete(n);
                return 0;
            }
            // Defaults would leak under the copy.
            zarn_value_clear(n);
            // Entries are allocated from their own type's allocator, not from the one passed in,
            // because zarn_value_delete later frees them through the type.
            int ok = zarn_value_copy(e->type, zarn_value_data(n), zarn_value_cdata(e), zarn_type_allocator(e->type));
            if (!ok) {
                zarn_value_delete(n);
                return 0;
            }
            // Insertion comes last, so an entry whose copy failed never gets into the destination.
            if (!zarn_dict_replace(d, n))
                return 0;
        }
        return 1;
    }
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)
                continue;
            if (!zarn_value_copy(ident_type(at->ident->children), (char *)dst + at->offset,
                                 (const char *)src + at->offset, a))
                return 0;
        }
        return 1;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = ident_type(t->base);
        for (uint32_t i = 0; i < t->count; i++)
            if (!zarn_value_copy(et, (char *)dst + (size_t)i * et->size, (const char *)src + (size_t)i * et->size, a))
                return 0;
        return 1;
    }
    case ZARN_KIND_DYNARRAY: {
        const zarn_dynarray *s = (const zarn_dynarray *)src;
        zarn_dynarray *d = (zarn_dynarray *)dst;
        if (!s->count)
            return 1;
        zarn_type *et = ident_type(t->base);
        size_t es = et->size;
        // The zero test comes first to avoid dividing by an element size of 0.
        if (es && s->count > SIZE_MAX / es)
            return 0;
        size_t bytes = (size_t)s->count * es;
        // At least one byte is requested, so that null can only mean failure.
        void *mem = za_zalloc(a, bytes ? bytes : 1);
        if (!mem)
            return 0;
        d->elements = mem;
        // Room is made for the source's count, not its capacity: 5 elements held in room for 8 are
        // copied into room for 5.
        d->capacity = s->count;
        d->count = 0;
        for (uint32_t i = 0; i < s->count; i++) {
            if (!zarn_value_copy(et, (char *)mem + i * es, (const char *)s->elements + i * es, a))
                return 0;
            d->count = i + 1;
        }
        return 1;
    }
    case ZARN_KIND_RESERVED:
    case ZARN_KIND_NATURE:
    case ZARN_KIND_FILTER:
        return 1;
    default:
        memcpy(dst, src, t->size);
        return 1;
    }
}

// Fills the slot with borrowed pointers, so it is good only while the memory at m stays unchanged.
// Word positions differ by kind: a blob or fixed array has its length in word 0 and its pointer in
// 1, while a dynamic array uses words 1 and 2 and leaves word 0 alone. zarn_value_store_type reads
// the same positions, so both must change together. Typedefs are not followed here; callers
// resolve the type first.
void zarn_value_load_type(zarn_type *t, const void *m, zarn_slot *slot)
{
    if (!t)
        return;
    switch (t->kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
    case ZARN_KIND_BOOL:
        zarn_slot_set_u64(slot, load_int(t->kind, m));
        break;
    case ZARN_KIND_STRING: {
        char *s;
        memcpy(&s, m, sizeof s);
        zarn_slot_set_ptr(slot, 0, s);
        break;
    }
    case ZARN_KIND_BLOB: {
        const zarn_blob *b = (const zarn_blob *)m;
        slot->w[0] = b->length;
        zarn_slot_set_ptr(slot, 1, b->data);
        break;
    }
    case ZARN_KIND_DICT:
    case ZARN_KIND_STRUCT:
        zarn_slot_set_ptr(slot, 0, m);
        break;
    case ZARN_KIND_FLOAT: {
        float f;
        memcpy(&f, m, 4);
        // Widened to double here and narrowed again in zarn_value_store_type, which gives back the
        // same float.
        zarn_slot_set_double(slot, (double)f);
        break;
    }
    case ZARN_KIND_DOUBLE: {
        double d;
        memcpy(&d, m, 8);
        zarn_slot_set_double(slot, d);
        break;
    }
    case ZARN_KIND_FIXARRAY:
        slot->w[0] = t->count;
        zarn_slot_set_ptr(slot, 1, m);
        break;
    case ZARN_KIND_DYNARRAY: {
        const zarn_dynarray *d = (const zarn_dynarray *)m;
        slot->w[1] = d->count;
        zarn_slot_set_ptr(slot, 2, d->elements);
        break;
    }
    default:
        break;
    }
}

void zarn_value_load_key(zarn_type *type, const void *m, zarn_slot *slot)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t)
        return;
    // As keys these kinds are passed as the address of the whole value in position 0, unlike the
    // count and pointer pair that zarn_value_load_type writes for arrays.
    if (t->kind == ZARN_KIND_STRUCT || t->kind == ZARN_KIND_FIXARRAY || t->kind == ZARN_KIND_DYNARRAY) {
        zarn_slot_set_ptr(slot, 0, m);
        return;
    }
    zarn_value_load_type(t, m, slot);
}

int zarn_value_store_string(char **member, const char *text, zarn_allocator *a)
{
    // The copy is made before the old text is freed. A failed allocation therefore leaves the
    // member as it was, and text may point into the very string being replaced.
    char *c = copy_text(a, text, text ? strlen(text) : 0);
    if (!c)
        return ZARN_ERR_NOMEM;
    za_free(a, *member);
    *member = c;
    return 0;
}

int zarn_value_store_blob(zarn_blob *member, const zarn_blob *src, zarn_allocator *a)
{
    if (!a)
        return ZARN_ERR_NOMEM;
    // An empty blob still gets a one-byte block, so its data pointer is not null after a store. As
    // with strings, the old block is freed only once the copy is done.
    void *c = za_alloc(a, src->length ? src->length : 1);
    if (!c)
        return ZARN_ERR_NOMEM;
    if (src->length)
        memcpy(c, src->data, src->length);
    za_free(a, member->data);
    member->data = c;
    member->length = src->length;
    return 0;
}

// Replaces the content at m with a deep copy of what the slot refers to, freeing or reusing what
// was there. An unresolved or empty type counts as success with nothing stored. The slot must be
// laid out as zarn_value_load_type fills it for this kind.
int zarn_value_store_type(zarn_type *type, void *m, const zarn_slot *slot, zarn_allocator *a)
{
    zarn_type *t = zarn_type_skip_typedefs(type);
    if (!t || (t->size == 0 && t->align)) // nothing to store into
        return 0;
    switch (t->kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
    case ZARN_KIND_BOOL:
        store_int(t->kind, m, zarn_slot_get_u64(slot));
        return 0;
    case ZARN_KIND_FLOAT: {
        float f = (float)zarn_slot_get_double(slot);
        memcpy(m, &f, 4);
        return 0;
    }
    case ZARN_KIND_DOUBLE: {
        double d = zarn_slot_get_double(slot);
        memcpy(m, &d, 8);
        return 0;
    }
    case ZARN_KIND_STRING: {
        char *old;
        memcpy(&old, m, sizeof old);
        int st = zarn_value_store_string(&old, (const char *)zarn_slot_get_ptr(slot, 0), a);
        // Written back on failure too, which changes nothing because the helper then leaves the
        // old pointer in place.
        memcpy(m, &old, sizeof old);
        return st;
    }
    case ZARN_KIND_BLOB: {
        zarn_blob src = {(uint32_t)slot->w[0], zarn_slot_get_ptr(slot, 1)};
        return zarn_value_store_blob((zarn_blob *)m, &src, a);
    }
    case ZARN_KIND_STRUCT: {
        const char *src = (const char *)zarn_slot_get_ptr(slot, 0);
        // A null source or a store of the struct onto itself leaves the members untouched.
        if (!src || src == m)
            return 0;
        int first = 0;
        for (uint32_t i = 0; i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)
                continue;
            // Each member goes through value_assign, which loads it into a slot and comes back to
            // this function. A failing member does not stop the rest; the first error is kept and
            // returned at the end.
            int st = value_assign(ident_type(at->ident->children), (char *)m + at->offset, src + at->offset, a);
            if (st && !first)
                first = st;
        }
        return first;
    }
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = ident_type(t->base);
        const char *src = (const char *)zarn_slot_get_ptr(slot, 1);
        // The source length is capped at the array's own count. For an array of 3, a source of 5
        // stores the first 3, and a source of 2 stores both and releases the third element to
        // empty.
        uint32_t n = (uint32_t)slot->w[0] < t->count ? (uint32_t)slot->w[0] : t->count;
        int first = 0;
        for (uint32_t i = 0; i < t->count; i++) {
            char *dm = (char *)m + (size_t)i * et->size;
            if (i < n && src) {
                if (src + (size_t)i * et->size == dm)
                    continue;
                int st = value_assign(et, dm, src + (size_t)i * et->size, a);
                if (st && !first)
                    first = st;
            } else {
                zarn_value_release(et, dm);
            }
        }
        return first;
    }
    case ZARN_KIND_DYNARRAY: {
        zarn_dynarray *d = (zarn_dynarray *)m;
        uint32_t n = (uint32_t)slot->w[1];
        const char *src = (const char *)zarn_slot_get_ptr(slot, 2);
        // A store onto itself has to end here, since the resize below could move or free the block
        // that src points into.
        if (src && src == d->elements)
            return 0;
        zarn_type *et = ident_type(t->base);
        uint32_t old = d->count;
        int st = zarn_vm_dynarray_set_size(d, n, t);
        if (st)
            return st;
        int first = 0;
        // With a null src the array still takes the new length: added elements stay zero and the
        // kept ones keep their old content.
        for (uint32_t i = 0; i < n && src; i++) {
            char *dm = (char *)d->elements + (size_t)i * et->size;
            // Fresh elements are zeroed, which the assignment may overwrite.
            (void)old;
            st = value_assign(et, dm, src + (size_t)i * et->size, a);
            if (st && !first)
                first = st;
        }
        return first;
    }
    default:
        return 0;
    }
}

int zarn_value_store(zarn_type *type, void *data, const char *name, const zarn_slot *slot,
                     zarn_allocator *a)
{
    // The type must itself be a struct; a typedef of one is refused, as no typedefs are followed
    // here.
    if (!type || type->kind != ZARN_KIND_STRUCT)
        return ZARN_ERR_LOGIC;
    zarn_attr *at = zarn_type_attr_by_name(type, name);
    if (!at || (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K))
        return ZARN_ERR_LOGIC;
    return zarn_value_store_type(ident_type(at->ident->children), (char *)data + at->offset, slot, a);
}

// Changes the length, releasing dropped elements and zeroing added ones. Added elements do not get
// their type's defaults; callers that want those construct each slot afterwards. Any resize may
// move the block, so element pointers taken earlier must not be used after it.
int zarn_vm_dynarray_set_size(zarn_dynarray *arr, uint32_t n, zarn_type *dyntype)
{
    zarn_type *t = zarn_type_look_through(dyntype);
    if (!t || t->kind != ZARN_KIND_DYNARRAY)
        return ZARN_ERR_LOGIC;
    zarn_type *et = ident_type(t->base);
    size_t es = elem_size(t);
    zarn_allocator *a = zarn_type_allocator(t);
    if (n > arr->count) {
        if (n > arr->capacity) {
            // Doubling keeps repeated growth by one cheap: from capacity 4, asking for 5 gives 8,
            // while asking for 20 gives exactly 20. When the doubled figure no longer fits 32
            // bits, the exact length is used.
            uint64_t cap = (uint64_t)arr->capacity * 2;
            if (cap < n)
                cap = n;
            if (cap > UINT32_MAX)
                cap = n;
            // Both factors are below 2^32, so the product fits 64 bits; the comparison with
            // SIZE_MAX then catches sizes a 32-bit build cannot address.
            uint64_t bytes = cap * es;
            if (bytes > SIZE_MAX || !a)
                return ZARN_ERR_NOMEM;
            // Zero-size elements still get a real block, never realloc(p, 0).
            void *p = za_realloc(a, arr->elements, bytes ? (size_t)bytes : 1);
            // The record is not updated until the new block is in hand, so after a failure the
            // array keeps its old elements, count and capacity.
            if (!p)
                return ZARN_ERR_NOMEM;
            arr->elements = p;
            arr->capacity = (uint32_t)cap;
        }
        // Needed even when no block was allocated, because slots within the capacity may hold
        // bytes left from before an earlier shrink.
        memset((char *)arr->elements + (size_t)arr->count * es, 0, (size_t)(n - arr->count) * es);
        arr->count = n;
        return 0;
    }
    for (uint32_t i = n; i < arr->count; i++)
        zarn_value_release(et, (char *)arr->elements + (size_t)i * es);
    if (n == 0) {
        za_free(a, arr->elements);
        arr->elements = nullptr;
        arr->capacity = 0;
    } else if ((uint64_t)n * 2 < arr->capacity) {
        // The block shrinks only when less than half of it is used: with capacity 16, a length of
        // 8 keeps the block and 7 cuts it to 7. If the reallocation fails, the larger block simply
        // stays and the call still succeeds.
        size_t nb = (size_t)n * es;
        void *p = za_realloc(a, arr->elements, nb ? nb : 1);
        if (p) {
            arr->elements = p;
            arr->capacity = n;
        }
    }
    arr->count = n;
    return 0;
}

// Reaching past the end grows the array: asking for index 5 of a 3-element array creates elements
// 3, 4 and 5 with their defaults. The returned pointer lasts only until the next resize, and *out
// stays null on every error.
int zarn_vm_dynarray_elem_get(zarn_dynarray *arr, zarn_type *dyntype, uint32_t index, void **out)
{
    *out = nullptr;
    zarn_type *t = zarn_type_look_through(dyntype);
    if (!t || t->kind != ZARN_KIND_DYNARRAY)
        return ZARN_ERR_LOGIC;
    zarn_type *et = ident_type(t->base);
    size_t es = et->size;
    if (index >= arr->count) {
        // For this index, index + 1 would wrap to 0 and the resize would empty the array.
        if (index == UINT32_MAX)
            return ZARN_ERR_NOMEM;
        uint32_t old = arr->count;
        int st = zarn_vm_dynarray_set_size(arr, index + 1, t);
        if (st)
            return st;
        for (uint32_t i = old; i <= index; i++)
            if ((st = zarn_value_construct(et, (char *)arr->elements + (size_t)i * es, nullptr)) != 0)
                return st;
    }
    *out = (char *)arr->elements + (size_t)index * es;
    return 0;
}

} // extern "C"

namespace zarn_types_detail {

// Copies by way of a slot: the load only borrows from src, and the store makes the owned copy and
// replaces the old content of dst. Store uses this for members and elements, so nested values
// recurse through here. An unresolved type copies nothing and returns 0.
int value_assign(zarn_type *type, void *dst, const void *src, zarn_allocator *a)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t)
        return 0;
    // Zeroed first because loading fills only the words its kind uses.
    zarn_slot s = {};
    zarn_value_load_type(t, src, &s);
    return zarn_value_store_type(t, dst, &s, a);
}

} // namespace zarn_types_detail
