// Ring draining and record stitching.
#include "perf_ring.h"

#include <string.h>

namespace {

zarn_allocator *allocator_of(const perf_wrap_buffer *w) { return w->allocator ? w->allocator : zarn_stdlib_allocator; }

uint16_t record_size(const uint8_t *header)
{
    uint16_t s;
    memcpy(&s, header + 6, 2);
    return s;
}

} // namespace

bool perf_wrap_reserve(perf_wrap_buffer *w, size_t need)
{
    if (w->capacity > need)
        return true;
    size_t cap = w->capacity ? w->capacity : 1;
    while (cap <= need)
        cap *= 2;
    zarn_allocator *a = allocator_of(w);
    uint8_t *p = static_cast<uint8_t *>(a->realloc(a, w->bytes, cap));
    if (!p)
        return false;
    w->bytes = p;
    w->capacity = cap;
    return true;
}

void perf_wrap_release(perf_wrap_buffer *wrap)
{
    if (wrap->bytes) {
        zarn_allocator *a = allocator_of(wrap);
        a->free(a, wrap->bytes);
    }
    wrap->bytes = nullptr;
    wrap->used = 0;
    wrap->capacity = 0;
}

bool perf_decode_piece(perf_wrap_buffer *w, const uint8_t *p, size_t n, perf_record_fn fn, void *arg)
{
    size_t off = 0;
    if (w->used > 0) {
        if (w->used < 8) {
            size_t take = 8 - w->used < n ? 8 - w->used : n;
            if (!perf_wrap_reserve(w, 16))
                return false;
            memcpy(w->bytes + w->used, p, take);
            w->used += take;
            off = take;
            if (w->used < 8)
                return true;
        }
        size_t size = record_size(w->bytes);
        if (size < 8) {
            // No length to skip by: nothing after it in this piece can be
            // trusted.
            w->used = 0;
            return false;
        }
        size_t take = size - w->used < n - off ? size - w->used : n - off;
        if (!perf_wrap_reserve(w, size))
            return false;
        memcpy(w->bytes + w->used, p + off, take);
        w->used += take;
        off += take;
        if (w->used < size)
            return true;
        w->used = 0;
        if (!fn(arg, w->bytes, size))
            return false;
    }
    while (off < n) {
        size_t left = n - off;
        size_t size = left >= 8 ? record_size(p + off) : 0;
        if (left < 8 || size > left) {
            if (left >= 8 && size < 8)
                return false;
            if (!perf_wrap_reserve(w, left))
                return false;
            memcpy(w->bytes, p + off, left);
            w->used = left;
            return true;
        }
        if (size < 8)
            return false;
        if (!fn(arg, p + off, size))
            return false;
        off += size;
    }
    return true;
}

size_t perf_drain_ring(void *control, const uint8_t *data, size_t size, uint64_t *tail, perf_wrap_buffer *wrap,
                       perf_record_fn fn, void *arg)
{
    uint64_t *headp = reinterpret_cast<uint64_t *>(static_cast<uint8_t *>(control) + PERF_DATA_HEAD);
    uint64_t *tailp = reinterpret_cast<uint64_t *>(static_cast<uint8_t *>(control) + PERF_DATA_TAIL);
    // The records are read only after the head that covers them.
    uint64_t head = __atomic_load_n(headp, __ATOMIC_ACQUIRE);
    uint64_t avail = head - *tail;
    if (avail == 0)
        return 0;
    if (avail > size) {
        // The kernel never writes past data_tail; a head further on means a
        // broken ring: skip to it.
        *tail = head;
        wrap->used = 0;
        __atomic_store_n(tailp, head, __ATOMIC_RELEASE);
        return 0;
    }
    size_t mask = size - 1;
    size_t pos = (size_t)(*tail & mask);
    if (pos + avail > size) {
        // The second piece goes on from the first: after a cut it would be
        // read from inside a record.
        if (perf_decode_piece(wrap, data + pos, size - pos, fn, arg))
            perf_decode_piece(wrap, data, (size_t)avail - (size - pos), fn, arg);
        else
            wrap->used = 0;
    } else {
        perf_decode_piece(wrap, data + pos, (size_t)avail, fn, arg);
    }
    *tail = head;
    // Written once the records are decoded: the kernel may reuse the space.
    __atomic_store_n(tailp, head, __ATOMIC_RELEASE);
    return (size_t)avail;
}
