#include <zarn/zarn_hashtbl.h>

#include <stdint.h>
#include <string.h>

#define HASHTBL_MAX_BUCKETS 0x20000000u

extern "C" zarn_status zarn_hashtbl_resize(zarn_hashtbl *table, uint32_t n)
{
    if (n == 0)
        n = 1;
    if (n > HASHTBL_MAX_BUCKETS)
        n = HASHTBL_MAX_BUCKETS;
    zarn_allocator *al = table->allocator;
    if (!al)
        return 2;
    if ((uint64_t)n * sizeof(zarn_hashtbl_entry *) > SIZE_MAX)
        return 2;
    zarn_hashtbl_entry **nb =
        (zarn_hashtbl_entry **)al->alloc(al, (size_t)n * sizeof(zarn_hashtbl_entry *));
    if (!nb)
        return 2;
    for (uint32_t i = 0; i < n; i++)
        nb[i] = NULL;
    uint32_t moved = 0;
    for (uint32_t b = 0; b < table->size; b++) {
        zarn_hashtbl_entry *e = table->buckets[b];
        while (e) {
            zarn_hashtbl_entry *next = e->next;
            uint32_t i = e->hash % n;
            e->next = nb[i];
            nb[i] = e;
            moved++;
            e = next;
        }
    }
    al->free(al, table->buckets);
    table->buckets = nb;
    table->size = n;
    table->count = moved;
    table->threshold = (uint32_t)((uint64_t)n * table->load_percent / 100);
    return 0;
}

extern "C" zarn_hashtbl *zarn_hashtbl_new(uint32_t n, zarn_allocator *allocator,
                                          zarn_hashtbl_hash_fn hash,
                                          zarn_hashtbl_equals_fn equals)
{
    if (!allocator)
        return NULL;
    zarn_hashtbl *t = (zarn_hashtbl *)allocator->alloc(allocator, sizeof *t);
    if (!t)
        return NULL;
    t->buckets = NULL;
    t->allocator = allocator;
    t->hash = hash;
    t->equals = equals;
    t->count = 0;
    t->size = 0;
    t->threshold = 0;
    t->autoresize = 0;
    t->load_percent = 75;
    if (zarn_hashtbl_resize(t, n) != 0) {
        allocator->free(allocator, t);
        return NULL;
    }
    return t;
}

extern "C" int zarn_hashtbl_insert(zarn_hashtbl *table, void *key, void *value)
{
    if (table->autoresize && table->count > table->threshold && table->size <= UINT32_MAX / 2)
        (void)zarn_hashtbl_resize(table, 2 * table->size);   // a failure keeps the old buckets
    zarn_allocator *al = table->allocator;
    uint32_t h = table->hash(key);
    zarn_hashtbl_entry *e = (zarn_hashtbl_entry *)al->alloc(al, sizeof *e);
    if (!e)
        return -1;
    e->key = key;
    e->value = value;
    e->hash = h;
    uint32_t i = h % table->size;
    e->next = table->buckets[i];
    table->buckets[i] = e;
    table->count++;
    return 0;
}

static zarn_hashtbl_entry *find(zarn_hashtbl *table, const void *key)
{
    uint32_t h = table->hash(key);
    for (zarn_hashtbl_entry *e = table->buckets[h % table->size]; e; e = e->next)
        if (e->hash == h && table->equals(e->key, key))
            return e;
    return NULL;
}

extern "C" void *zarn_hashtbl_lookup(zarn_hashtbl *table, const void *key)
{
    zarn_hashtbl_entry *e = find(table, key);
    return e ? e->value : NULL;
}

extern "C" void *zarn_hashtbl_replace(zarn_hashtbl *table, const void *key, void *value)
{
    zarn_hashtbl_entry *e = find(table, key);
    if (!e)
        return NULL;
    void *old = e->value;
    e->value = value;
    return old;
}

extern "C" void *zarn_hashtbl_remove(zarn_hashtbl *table, const void *key,
                                     zarn_hashtbl_free_fn key_free, void *user)
{
    uint32_t i = table->hash(key) % table->size;
    for (zarn_hashtbl_entry **link = &table->buckets[i]; *link; link = &(*link)->next) {
        zarn_hashtbl_entry *e = *link;
        if (!table->equals(e->key, key))
            continue;
        *link = e->next;
        table->count--;
        if (key_free)
            key_free(e->key, user);
        void *value = e->value;
        table->allocator->free(table->allocator, e);
        return value;
    }
    return NULL;
}

extern "C" void zarn_hashtbl_clear(zarn_hashtbl *table, zarn_hashtbl_free_fn key_free,
                                   void *key_user, zarn_hashtbl_free_fn value_free,
                                   void *value_user)
{
    for (uint32_t b = 0; b < table->size; b++) {
        zarn_hashtbl_entry *e = table->buckets[b];
        table->buckets[b] = NULL;
        while (e) {
            zarn_hashtbl_entry *next = e->next;
            if (key_free)
                key_free(e->key, key_user);
            if (value_free)
                value_free(e->value, value_user);
            table->allocator->free(table->allocator, e);
            e = next;
        }
    }
    table->count = 0;
}

extern "C" void zarn_hashtbl_delete(zarn_hashtbl *table, zarn_hashtbl_free_fn key_free,
                                    void *key_user, zarn_hashtbl_free_fn value_free,
                                    void *value_user)
{
    if (!table)
        return;
    zarn_hashtbl_clear(table, key_free, key_user, value_free, value_user);
    zarn_allocator *al = table->allocator;
    al->free(al, table->buckets);
    al->free(al, table);
}

extern "C" uint32_t zarn_hashtbl_count(const zarn_hashtbl *table)
{
    return table ? table->count : 0;
}

extern "C" uint32_t zarn_hashtbl_capacity(const zarn_hashtbl *table)
{
    return table->size;
}

extern "C" void zarn_hashtbl_autoresize_enable(zarn_hashtbl *table, uint32_t load_percent)
{
    table->load_percent = load_percent;
    table->autoresize = 1;
}

extern "C" void zarn_hashtbl_autoresize_disable(zarn_hashtbl *table)
{
    table->autoresize = 0;
}

extern "C" int zarn_hashtbl_iter_init(zarn_hashtbl *, zarn_hashtbl_iter *iter)
{
    memset(iter, 0, sizeof *iter);
    return 0;
}

extern "C" int zarn_hashtbl_iter_next(zarn_hashtbl *table, zarn_hashtbl_iter *iter)
{
    if (iter->node) {
        iter->node = iter->node->next;
        if (iter->node) {
            iter->key = iter->node->key;
            iter->value = iter->node->value;
            return 1;
        }
        iter->bucket++;
    }
    for (; iter->bucket < table->size; iter->bucket++) {
        zarn_hashtbl_entry *e = table->buckets[iter->bucket];
        if (e) {
            iter->node = e;
            iter->key = e->key;
            iter->value = e->value;
            return 1;
        }
    }
    return 0;
}

extern "C" uint32_t zarn_hashtbl_string_hash(const void *key)
{
    uint32_t h = 5381;
    if (!key)
        return h;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++)
        h = h * 33 + *p;
    return h;
}

extern "C" int zarn_hashtbl_string_equals(const void *stored, const void *probe)
{
    return strcmp((const char *)stored, (const char *)probe) == 0;
}

extern "C" uint32_t zarn_hashtbl_int_hash(const void *key)
{
    uint32_t a = *(const uint32_t *)key;
    a = (a + 0x7ed55d16) + (a << 12);
    a = (a ^ 0xc761c23c) ^ (a >> 19);
    a = (a + 0x165667b1) + (a << 5);
    a = (a + 0xd3a2646c) ^ (a << 9);
    a = (a + 0xfd7046c5) + (a << 3);
    a = (a ^ 0xb55a4f09) ^ (a >> 16);
    return a;
}

extern "C" int zarn_hashtbl_int_equals(const void *stored, const void *probe)
{
    return *(const int32_t *)stored == *(const int32_t *)probe;
}

extern "C" uint32_t zarn_hashtbl_direct_hash(const void *key)
{
    return (uint32_t)(uintptr_t)key;
}

extern "C" int zarn_hashtbl_direct_equals(const void *stored, const void *probe)
{
    return stored == probe;
}
