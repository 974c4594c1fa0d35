#include <zarn/zarn_log.h>

#include <stdint.h>
#include <string.h>

// Each position is stored by one side only; the other side loads it with
// acquire so that the bytes (and wrap_end) written before a release store
// are visible once the new position is.

static uint8_t *data_of(zarn_log *log)
{
    return (uint8_t *)(log + 1);
}

static uint32_t load_acquire(const uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static void store_release(uint32_t *p, uint32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static void lay_out(zarn_log *log, uint32_t size)
{
    log->size = size;
    log->write = 0;
    log->read = 0;
    log->wrap_end = size;
}

extern "C" zarn_log *zarn_log_create(uint32_t size, zarn_allocator *allocator)
{
    // A one-byte ring fills once and can never wrap back to its start.
    if (!allocator || size < ZARN_LOG_MIN_SIZE)
        return NULL;
    if ((uint64_t)sizeof(zarn_log) + size > SIZE_MAX)
        return NULL;
    zarn_log *log = (zarn_log *)allocator->alloc(allocator, sizeof(zarn_log) + size);
    if (!log)
        return NULL;
    lay_out(log, size);
    return log;
}

extern "C" int zarn_log_init(void *memory, size_t total)
{
    if (total < sizeof(zarn_log) + ZARN_LOG_MIN_SIZE)
        return 0;
    size_t size = total - sizeof(zarn_log);
    lay_out((zarn_log *)memory, size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
    return 1;
}

extern "C" void *zarn_log_write_reserve_min(zarn_log *log, uint32_t min, uint32_t *avail)
{
    uint32_t r = load_acquire(&log->read);
    uint32_t w = log->write;
    if (r > w) {
        // Wrapped: one byte stays free so that a full ring never looks empty.
        uint32_t free_bytes = r - w - 1;
        if (free_bytes < min)
            return NULL;
        *avail = free_bytes;
        return data_of(log) + w;
    }
    uint32_t tail = log->size - w;
    if (tail >= min) {
        *avail = tail;
        return data_of(log) + w;
    }
    if (r == 0)
        return NULL;
    uint32_t free_bytes = r - 1;
    if (free_bytes < min)
        return NULL;
    store_release(&log->wrap_end, w);
    store_release(&log->write, 0);
    *avail = free_bytes;
    return data_of(log);
}

extern "C" void *zarn_log_write_reserve(zarn_log *log, uint32_t n)
{
    uint32_t avail;
    return zarn_log_write_reserve_min(log, n, &avail);
}

extern "C" void zarn_log_write_commit(zarn_log *log, uint32_t n)
{
    store_release(&log->write, log->write + n);
}

extern "C" const void *zarn_log_read_reserve(zarn_log *log, uint32_t *avail)
{
    uint32_t w = load_acquire(&log->write);
    uint32_t r = log->read;
    if (w < r) {
        uint32_t n = load_acquire(&log->wrap_end) - r;
        if (n) {
            *avail = n;
            return data_of(log) + r;
        }
        r = 0;
        store_release(&log->read, 0);
    }
    *avail = w - r;
    return data_of(log) + r;
}

extern "C" void zarn_log_read_commit(zarn_log *log, uint32_t n)
{
    store_release(&log->read, log->read + n);
}
