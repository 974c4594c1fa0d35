// Chained hash table with caller-supplied hash and equality.  Duplicate keys
// are allowed: each insert adds an entry at the head of its chain, and
// lookups find the most recently inserted match.
#ifndef ZARN_HASHTBL_H
#define ZARN_HASHTBL_H

#include <stdint.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*zarn_hashtbl_hash_fn)(const void *key);
// Non-zero when the stored key equals the probe key.
typedef int (*zarn_hashtbl_equals_fn)(const void *stored, const void *probe);
// Called with a stored key or value and the caller's user data.
typedef void (*zarn_hashtbl_free_fn)(void *item, void *user);

typedef struct zarn_hashtbl_entry zarn_hashtbl_entry;
struct zarn_hashtbl_entry {
    void *key;
    void *value;
    uint32_t hash;              // the key's hash, kept for resizes and lookups
    zarn_hashtbl_entry *next;   // next entry of the same bucket
};

typedef struct zarn_hashtbl {
    zarn_hashtbl_entry **buckets;   // size chain heads
    zarn_allocator *allocator;      // buckets, entries and this record
    zarn_hashtbl_hash_fn hash;
    zarn_hashtbl_equals_fn equals;
    uint32_t count;
    uint32_t size;                  // buckets, at least 1
    uint32_t threshold;             // size * load_percent / 100, set at each resize
    int autoresize;                 // 0 after creation
    uint32_t load_percent;          // 75 after creation
} zarn_hashtbl;

typedef struct zarn_hashtbl_iter {
    void *key;                  // the current entry's key and value
    void *value;
    uint32_t bucket;
    zarn_hashtbl_entry *node;
} zarn_hashtbl_iter;

// n buckets (0 means 1, capped at 0x20000000).  NULL on a NULL allocator or
// no memory.
zarn_hashtbl *zarn_hashtbl_new(uint32_t n, zarn_allocator *allocator,
                               zarn_hashtbl_hash_fn hash, zarn_hashtbl_equals_fn equals);
// 0, or -1 when the entry cannot be allocated.
int zarn_hashtbl_insert(zarn_hashtbl *table, void *key, void *value);
void *zarn_hashtbl_lookup(zarn_hashtbl *table, const void *key);
// Stores value in the first match and returns the old value; NULL if absent.
void *zarn_hashtbl_replace(zarn_hashtbl *table, const void *key, void *value);
// Unlinks the first match, calls key_free(stored key, user) when set, and
// returns the entry's value; NULL if absent.
void *zarn_hashtbl_remove(zarn_hashtbl *table, const void *key,
                          zarn_hashtbl_free_fn key_free, void *user);
// Removes every entry (key_free then value_free per entry); keeps the buckets.
void zarn_hashtbl_clear(zarn_hashtbl *table, zarn_hashtbl_free_fn key_free, void *key_user,
                        zarn_hashtbl_free_fn value_free, void *value_user);
// Clears, then frees the buckets and the table.  NULL does nothing.
void zarn_hashtbl_delete(zarn_hashtbl *table, zarn_hashtbl_free_fn key_free, void *key_user,
                         zarn_hashtbl_free_fn value_free, void *value_user);
// 0 or ZARN_ERR_NOMEM; on failure the table is as it was.
zarn_status zarn_hashtbl_resize(zarn_hashtbl *table, uint32_t n);
uint32_t zarn_hashtbl_count(const zarn_hashtbl *table);
uint32_t zarn_hashtbl_capacity(const zarn_hashtbl *table);
// The threshold is recomputed at the next resize only.
void zarn_hashtbl_autoresize_enable(zarn_hashtbl *table, uint32_t load_percent);
void zarn_hashtbl_autoresize_disable(zarn_hashtbl *table);
// The table must not change during an iteration.
int zarn_hashtbl_iter_init(zarn_hashtbl *table, zarn_hashtbl_iter *iter);
// 1 with iter->key and iter->value set, or 0 at the end (and after it).
int zarn_hashtbl_iter_next(zarn_hashtbl *table, zarn_hashtbl_iter *iter);

// NUL-terminated texts (djb2; NULL hashes to 5381), equal by strcmp.
uint32_t zarn_hashtbl_string_hash(const void *key);
int zarn_hashtbl_string_equals(const void *stored, const void *probe);
// Key points at a 32-bit integer.
uint32_t zarn_hashtbl_int_hash(const void *key);
int zarn_hashtbl_int_equals(const void *stored, const void *probe);
// The key word itself.
uint32_t zarn_hashtbl_direct_hash(const void *key);
int zarn_hashtbl_direct_equals(const void *stored, const void *probe);

#ifdef __cplusplus
}
#endif

#endif
