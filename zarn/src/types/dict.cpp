// Dicts: chained hashes of struct elements keyed by their k attributes.
#include "types_internal.h"

using namespace zarn_types_detail;

namespace zarn_types_detail {
// For equal keys key_slot_hash has to give the same value as zarn_dict_hash: zarn_dict_get files a
// new element by its slot hash, while grow and zarn_dict_remove compute the bucket from the
// element. If the two differed, stored elements could no longer be found.
uint32_t key_slot_hash(zarn_type *dict_type, const zarn_slot *keys);
bool key_slots_match(zarn_type *dict_type, const zarn_value *el, const zarn_slot *keys);
uint32_t hash_member_into(uint32_t h, zarn_type *type, const void *m);
} // namespace zarn_types_detail

namespace {

constexpr uint32_t first_buckets = 64;

zarn_allocator *dict_alloc(const zarn_dict *d) { return zarn_type_allocator(d->type); }

bool same_keys(const zarn_type *dt, const zarn_value *x, const zarn_value *y)
{
    for (uint32_t i = 0; i < dt->count; i++) {
        const zarn_attr *at = dt->keys[i];
        if (!zarn_same_value(ident_type(at->ident->children), (const char *)zarn_value_cdata(x) + at->offset,
                             (const char *)zarn_value_cdata(y) + at->offset))
            return false;
    }
    return true;
}

// Buckets are allocated on the first insertion, so an empty dict needs none. nbuckets is set only
// once the allocation has worked, which lets a later call try again.
bool ensure_buckets(zarn_dict *d)
{
    if (d->nbuckets)
        return true;
    zarn_allocator *a = dict_alloc(d);
    d->buckets = (zarn_dict_node **)za_zalloc(a, first_buckets * sizeof *d->buckets);
    if (!d->buckets)
        return false;
    d->nbuckets = first_buckets;
    return true;
}

void grow(zarn_dict *d)
{
    // Computed in 64 bits so that doubling cannot wrap. The loop catches up after refused growths:
    // with 64 buckets and 300 elements, 128 is too small because 256 < 300, so n becomes 256.
    uint64_t n = (uint64_t)d->nbuckets * 2;
    while (n * 2 < d->count)
        n *= 2;
    if (n > UINT32_MAX / sizeof(zarn_dict_node *))
        return;
    zarn_allocator *a = dict_alloc(d);
    zarn_dict_node **nb = (zarn_dict_node **)za_zalloc(a, (size_t)n * sizeof *nb);
    if (!nb)
        return; // keeps working with longer chains
    for (uint32_t i = 0; i < d->nbuckets; i++) {
        zarn_dict_node *node = d->buckets[i];
        while (node) {
            zarn_dict_node *next = node->next;
            uint32_t b = zarn_dict_hash(d, node->element) % (uint32_t)n;
            // Appending at the tail keeps nodes that share a new bucket in their old relative
            // order. If bucket 0 of 64 holds the hashes 128, 64, 0, then bucket 0 of 128 holds
            // 128, 0 and bucket 64 gets 64.
            zarn_dict_node **tail = &nb[b];
            while (*tail)
                tail = &(*tail)->next;
            node->next = nullptr;
            *tail = node;
            node = next;
        }
    }
    za_free(a, d->buckets);
    d->buckets = nb;
    d->nbuckets = (uint32_t)n;
}

// Needs existing buckets, as h is taken modulo nbuckets. On failure nothing is linked and v is
// still the caller's to delete.
bool insert_new(zarn_dict *d, uint32_t h, zarn_value *v)
{
    zarn_dict_node *node = (zarn_dict_node *)za_alloc(dict_alloc(d), sizeof *node);
    if (!node)
        return false;
    uint32_t b = h % d->nbuckets;
    node->element = v;
    node->next = d->buckets[b];
    d->buckets[b] = node;
    d->count++;
    // Checked after linking, so that grow moves the new node too. A refused growth does not fail
    // the insertion.
    if (d->count > 2 * (uint64_t)d->nbuckets)
        grow(d);
    return true;
}

// Returns the link that points at the node, either a bucket head or a next field, so unlink_delete
// can cut the node out without looking for its predecessor.
zarn_dict_node **find_slots(zarn_dict *d, const zarn_slot *keys)
{
    if (!d->type || !d->nbuckets)
        return nullptr;
    uint32_t b = key_slot_hash(d->type, keys) % d->nbuckets;
    for (zarn_dict_node **link = &d->buckets[b]; *link; link = &(*link)->next)
        if (key_slots_match(d->type, (*link)->element, keys))
            return link;
    return nullptr;
}

void unlink_delete(zarn_dict *d, zarn_dict_node **link)
{
    zarn_dict_node *node = *link;
    *link = node->next;
    zarn_value_delete(node->element);
    za_free(dict_alloc(d), node);
    d->count--;
}

} // namespace

extern "C" {

zarn_type *zarn_dict_elem_type(const zarn_type *dict_type)
{
    zarn_type *t = zarn_type_look_through(dict_type);
    return t ? zarn_type_look_through(ident_type(t->base)) : nullptr;
}

// Sets only the type. The buckets and counts are not touched, so the caller has to pass zeroed
// storage.
void zarn_dict_create(zarn_dict *d, zarn_type *dict_type) { d->type = zarn_type_look_through(dict_type); }

// Keeps the type, so the dict can be filled again; the next insertion allocates new buckets.
void zarn_dict_reset(zarn_dict *d)
{
    zarn_allocator *a = dict_alloc(d);
    for (uint32_t i = 0; i < d->nbuckets; i++) {
        zarn_dict_node *node = d->buckets[i];
        while (node) {
            zarn_dict_node *next = node->next;
            zarn_value_delete(node->element);
            za_free(a, node);
            node = next;
        }
    }
    za_free(a, d->buckets);
    d->buckets = nullptr;
    d->nbuckets = 0;
    d->count = 0;
}

void zarn_dict_delete(zarn_dict *d)
{
    zarn_dict_reset(d);
    d->type = nullptr;
}

// Folds the key members together in the order of dt->keys, each starting from the hash so far.
// Without a type the result is 0.
uint32_t zarn_dict_hash(zarn_dict *d, const zarn_value *el)
{
    uint32_t h = 0;
    const zarn_type *dt = d->type;
    for (uint32_t i = 0; dt && i < dt->count; i++) {
        const zarn_attr *at = dt->keys[i];
        h = hash_member_into(h, ident_type(at->ident->children), (const char *)zarn_value_cdata(el) + at->offset);
    }
    return h;
}

zarn_value *zarn_dict_lookup(zarn_dict *d, const zarn_slot *keys)
{
    zarn_dict_node **link = find_slots(d, keys);
    return link ? (*link)->element : nullptr;
}

// Finds the element or makes one with default values and the given keys. The dict owns the result
// either way, and null means that nothing was added.
zarn_value *zarn_dict_get(zarn_dict *d, const zarn_slot *keys)
{
    if (!d->type)
        return nullptr;
    zarn_dict_node **link = find_slots(d, keys);
    if (link)
        return (*link)->element;
    zarn_type *et = zarn_dict_elem_type(d->type);
    zarn_value *v;
    if (zarn_value_create2(et, nullptr, &v)) {
        zarn_value_delete(v);
        return nullptr;
    }
    zarn_allocator *a = zarn_type_allocator(et);
    char *data = (char *)zarn_value_data(v);
    for (uint32_t i = 0; i < d->type->count; i++) {
        zarn_attr *at = d->type->keys[i];
        zarn_type *kt = ident_type(at->ident->children);
        zarn_type *lt = zarn_type_look_through(kt);
        int ok;
        if (lt && (lt->kind == ZARN_KIND_STRUCT || lt->kind == ZARN_KIND_FIXARRAY || lt->kind == ZARN_KIND_DYNARRAY)) {
            // Aggregate keys arrive as a pointer in the slot, other keys as the slot's own value.
            // The default member is released first so that what it owns is not lost under the
            // copy. Success is non-zero from zarn_value_copy but 0 from zarn_value_store_type.
            zarn_value_release(kt, data + at->offset);
            ok = zarn_value_copy(kt, data + at->offset, zarn_slot_get_ptr(&keys[i], 0), a);
        } else {
            ok = zarn_value_store_type(kt, data + at->offset, &keys[i], a) == 0;
        }
        if (!ok) {
            zarn_value_delete(v);
            return nullptr;
        }
    }
    if (!ensure_buckets(d) || !insert_new(d, key_slot_hash(d->type, keys), v)) {
        zarn_value_delete(v);
        return nullptr;
    }
    return v;
}

// Takes over v in every case: it is either stored and returned, or deleted with null returned, so
// after a null the caller must not touch it.
zarn_value *zarn_dict_replace(zarn_dict *d, zarn_value *v)
{
    if (!v)
        return nullptr;
    if (!d->type || v->type != zarn_dict_elem_type(d->type)) {
        zarn_value_delete(v);
        return nullptr;
    }
    uint32_t h = zarn_dict_hash(d, v);
    if (!ensure_buckets(d)) {
        zarn_value_delete(v);
        return nullptr;
    }
    for (zarn_dict_node *node = d->buckets[h % d->nbuckets]; node; node = node->next) {
        // Has to come before the key comparison: v has the same keys as itself, so it would be
        // deleted and then stored as a dangling pointer.
        if (node->element == v)
            return v; // already the stored element
        if (same_keys(d->type, node->element, v)) {
            zarn_value_delete(node->element);
            // The node is reused, so neither count nor the place in the iteration order changes.
            node->element = v;
            return v;
        }
    }
    if (!insert_new(d, h, v)) {
        zarn_value_delete(v);
        return nullptr;
    }
    return v;
}

void zarn_dict_clear(zarn_dict *d, const zarn_slot *keys)
{
    zarn_dict_node **link = find_slots(d, keys);
    if (link)
        unlink_delete(d, link);
}

// v can be the stored element or a separate value with equal keys. In the first case it is deleted
// here and the caller's pointer dangles.
void zarn_dict_remove(zarn_dict *d, const zarn_value *v)
{
    if (!d->type || !d->nbuckets || !v)
        return;
    uint32_t b = zarn_dict_hash(d, v) % d->nbuckets;
    for (zarn_dict_node **link = &d->buckets[b]; *link; link = &(*link)->next)
        if ((*link)->element == v || same_keys(d->type, (*link)->element, v)) {
            unlink_delete(d, link);
            return;
        }
}

zarn_value *zarn_dict_next(zarn_dict *d, zarn_dict_iter *it)
{
    while (!it->node) {
        if (++it->bucket >= it->nbuckets)
            return nullptr;
        it->node = d->buckets[it->bucket];
    }
    zarn_dict_node *n = it->node;
    // Steps on before returning, so the caller may remove the element it was just given. Removing
    // the one that follows it in the chain would leave it->node dangling.
    it->node = n->next;
    return n->element;
}

zarn_value *zarn_dict_first(zarn_dict *d, zarn_dict_iter *it)
{
    it->bucket = 0;
    it->nbuckets = d->nbuckets;
    it->node = d->nbuckets ? d->buckets[0] : nullptr;
    if (!d->nbuckets)
        return nullptr;
    return zarn_dict_next(d, it);
}

} // extern "C"
