// An open-addressing hash index (C++ only) over an array its owner keeps:
// each slot holds a position in that array plus one (0 is empty).
// Interned events, an instance's bindings and a script's names are found
// through one, so that indexing n distinct entries costs O(n), not O(n^2).
#ifndef ZARN_POS_INDEX_H
#define ZARN_POS_INDEX_H

#include <stdint.h>
#include <string.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_status.h>

namespace zarn_pos_index {

inline uint32_t mix(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return (uint32_t)h;
}

inline uint32_t hash_ptr(const void *p) { return mix((uint64_t)(uintptr_t)p); }

// The position whose entry matches (same(position) true), or -1.
template <typename Same>
int64_t find(const uint32_t *slots, uint32_t capacity, uint32_t hash, Same same)
{
    if (capacity == 0)
        return -1;
    uint32_t mask = capacity - 1;
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        uint32_t v = slots[i];
        if (v == 0)
            return -1;
        if (same(v - 1))
            return v - 1;
    }
}

inline void put(uint32_t *slots, uint32_t capacity, uint32_t hash, uint32_t pos)
{
    uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    while (slots[i] != 0)
        i = (i + 1) & mask;
    slots[i] = pos + 1;
}

// Makes room for count + 1 entries, keeping the table at most half full;
// hash_of(position) gives the hash of an entry already in it.  0, or
// ZARN_ERR_NOMEM with the index as it was.
template <typename HashOf>
int reserve(zarn_allocator *a, uint32_t **slots, uint32_t *capacity, uint32_t count, HashOf hash_of)
{
    if ((uint64_t)(count + 1) * 2 <= *capacity)
        return 0;
    uint32_t cap = *capacity ? *capacity : 16;
    while ((uint64_t)(count + 1) * 2 > cap) {
        if (cap > UINT32_MAX / 4 || (uint64_t)cap * 2 * sizeof(uint32_t) > SIZE_MAX)
            return ZARN_ERR_NOMEM;
        cap *= 2;
    }
    auto *n = static_cast<uint32_t *>(a->alloc(a, (size_t)cap * sizeof(uint32_t)));
    if (!n)
        return ZARN_ERR_NOMEM;
    memset(n, 0, (size_t)cap * sizeof(uint32_t));
    for (uint32_t pos = 0; pos < count; pos++)
        put(n, cap, hash_of(pos), pos);
    a->free(a, *slots);
    *slots = n;
    *capacity = cap;
    return 0;
}

inline void release(zarn_allocator *a, uint32_t **slots, uint32_t *capacity)
{
    if (*slots)
        a->free(a, *slots);
    *slots = NULL;
    *capacity = 0;
}

} // namespace zarn_pos_index

#endif
