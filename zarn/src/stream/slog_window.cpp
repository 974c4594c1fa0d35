// The block window over a stream file, and the record and stream headers
// read from its bytes as the FILE readers read them.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <zarn/zarn_leb128.h>
#include <zarn/zarn_slog_window.h>
#include <zarn/zarn_status.h>

#include "slog_internal.h"

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

namespace {

// Grows the buffer to hold want bytes (and the one behind), keeping those
// it has; false when it cannot.
bool grow(zarn_slog_window *w, size_t want)
{
    if (want <= w->cap)
        return true;
    zarn_allocator *a = w->allocator;
    auto *nb = want < SIZE_MAX ? static_cast<uint8_t *>(a->alloc(a, want + 1)) : nullptr;
    if (!nb)
        return false;
    if (w->buf) {
        if (w->have)
            memcpy(nb, w->buf, w->have);
        a->free(a, w->buf);
    }
    w->buf = nb;
    w->cap = want;
    return true;
}

// One read of a file that cannot seek into buf..buf+n, waiting for bytes
// as keep_waiting allows: the read's result, or -1 with gave_up set.
ssize_t read_waiting(zarn_slog_window *w, uint8_t *buf, size_t n)
{
    for (;;) {
        if (w->keep_waiting) {
            struct pollfd pfd = {w->fd, POLLIN, 0};
            int r = poll(&pfd, 1, 100);
            if (r == 0) {
                if (!w->keep_waiting(w->wait_arg)) {
                    w->gave_up = 1;
                    return -1;
                }
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
        }
        ssize_t r = read(w->fd, buf, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN && w->keep_waiting)
            continue;
        if (r < 0)
            w->err = errno ? errno : EIO;
        return r;
    }
}

// Bytes at off of a file read once, in order.
size_t fill_sequential(zarn_slog_window *w, uint64_t off, size_t n, const uint8_t **p, int again)
{
    if (off < w->base) {
        w->err = ESPIPE;
        *p = w->buf + w->have;
        return 0;
    }
    // Bytes before those still wanted go.
    uint64_t from = off < w->keep_from ? off : w->keep_from;
    if (from < w->base)
        from = w->base;
    if (from - w->base >= w->have) {
        // Past everything kept: what lies between is read and dropped.
        uint64_t skip = from - w->base - w->have;
        w->base += w->have;
        w->have = 0;
        while (skip > 0 && !w->err && !w->gave_up) {
            ssize_t r = read_waiting(w, w->buf, skip < w->cap ? (size_t)skip : w->cap);
            if (r <= 0) {
                if (r == 0)
                    w->at_end = 1;
                break;
            }
            w->at_end = 0;
            w->base += (uint64_t)r;
            skip -= (uint64_t)r;
        }
    } else if (from > w->base) {
        size_t drop = (size_t)(from - w->base);
        memmove(w->buf, w->buf + drop, w->have - drop);
        w->have -= drop;
        w->base = from;
    }
    if (off > w->base + w->have) {
        *p = w->buf + w->have;
        return 0;
    }
    size_t at = (size_t)(off - w->base);
    if (n > SIZE_MAX - at || !grow(w, at + n)) {
        w->err = ENOMEM;
        *p = w->buf + at;
        return w->have - at;
    }
    // Past the end of the file as last read, only when asked again.
    while (w->have - at < n && !w->err && !w->gave_up && (again || !w->at_end)) {
        ssize_t r = read_waiting(w, w->buf + w->have, w->cap - w->have);
        if (r <= 0) {
            if (r == 0)
                w->at_end = 1;
            break;
        }
        w->at_end = 0;
        w->have += (size_t)r;
    }
    *p = w->buf + at;
    size_t left = w->have - at;
    return left < n ? left : n;
}

// A ULEB128 number of at most 9 bytes at p..end (no overflow is possible
// in them); NULL for anything else, which the full decoder then judges.
inline const uint8_t *short_uleb(const uint8_t *p, const uint8_t *end, uint64_t *v)
{
    uint64_t acc = 0;
    for (unsigned shift = 0; shift < 63 && p < end; shift += 7) {
        uint8_t b = *p++;
        acc |= (uint64_t)(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            *v = acc;
            return p;
        }
    }
    return nullptr;
}

// One number as the FILE reader takes it from n bytes followed by the end
// of the file: 0, or -1 (no byte), -2 (the end inside it), -3 (overflow);
// *used the bytes it consumes.
int header_number(const uint8_t *p, size_t n, uint64_t *v, size_t *used)
{
    const uint8_t *e = short_uleb(p, p + n, v);
    if (!e)
        e = zarn_leb128_mread_ull(p, p + n, v);
    if (e) {
        *used = (size_t)(e - p);
        return 0;
    }
    // Only the tenth byte can overflow; before it the bytes ran out.
    if (n >= 10) {
        *used = 10;
        return -3;
    }
    *used = n;
    return n == 0 ? -1 : -2;
}

} // namespace

extern "C" {

int zarn_slog_window_init(zarn_slog_window *w, int fd, zarn_allocator *allocator, size_t block)
{
    memset(w, 0, sizeof *w);
    w->fd = fd;
    w->allocator = allocator;
    w->keep_from = UINT64_MAX;
    w->block = block ? block : 1;
    w->sequential = lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
    if (!allocator || !grow(w, w->block))
        return ZARN_ERR_NOMEM;
    return 0;
}

void zarn_slog_window_release(zarn_slog_window *w)
{
    if (w->buf)
        w->allocator->free(w->allocator, w->buf);
    w->buf = nullptr;
    w->cap = w->have = 0;
}

void zarn_slog_window_drop(zarn_slog_window *w)
{
    if (!w->sequential)
        w->have = 0;
    w->at_end = 0;
}

size_t zarn_slog_window_fill(zarn_slog_window *w, uint64_t off, size_t n, const uint8_t **p,
                             int again)
{
    if (w->sequential)
        return fill_sequential(w, off, n, p, again);
    bool inside = off >= w->base && off - w->base <= w->have;
    if (!inside || (w->have - (off - w->base) < n && (again || !w->at_end))) {
        size_t want = n > w->block ? n : w->block;
        if (want > w->cap) {
            // Nothing kept: the bytes are read anew.
            w->have = 0;
            if (!grow(w, want)) {
                w->err = ENOMEM;
                *p = w->buf;
                return 0;
            }
        }
        w->base = off;
        w->have = 0;
        w->at_end = 0;
        size_t ask = w->cap;
        while (w->have < ask) {
            ssize_t r = pread(w->fd, w->buf + w->have, ask - w->have, (off_t)(w->base + w->have));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                w->err = errno ? errno : EIO;
            // A short read is the end of the file as it stands.
            if (r <= 0 || (size_t)r < ask - w->have)
                w->at_end = r >= 0;
            if (r > 0)
                w->have += (size_t)r;
            if (r <= 0 || w->at_end)
                break;
        }
    }
    *p = w->buf + (off - w->base);
    size_t left = w->have - (size_t)(off - w->base);
    return left < n ? left : n;
}

int zarn_slog_window_stream_header(zarn_slog_window *w, uint64_t *end)
{
    // The bytes stay: a refused header is read again as records.
    uint64_t keep = w->keep_from;
    w->keep_from = 0;
    const uint8_t *p;
    bool nonzero = false;
    int result = 0;
    for (uint64_t i = 0;; i++) {
        if (zarn_slog_window_at(w, i, 1, &p, 1) != 1) {
            result = w->err || w->gave_up ? 0 : -1;
            break;
        }
        uint8_t c = *p;
        if (i < sizeof zarn_slog::stream_magic) {
            if (c != zarn_slog::stream_magic[i])
                break;
        } else if (c >= '0' && c <= '9') {
            nonzero |= c != '0';
        } else if (c != 0 || i == sizeof zarn_slog::stream_magic || nonzero) {
            break;
        } else {
            *end = i + 1;
            result = 1;
            break;
        }
    }
    w->keep_from = keep;
    return result;
}

int zarn_slog_record_header_long(const uint8_t *p, size_t n, uint64_t *length, uint64_t *id,
                                 size_t *used)
{
    uint64_t i, l;
    size_t a, b;
    int r = header_number(p, n, &i, &a);
    if (r == 0)
        r = header_number(p + a, n - a, &l, &b);
    else
        b = 0;
    *used = a + b;
    if (r)
        return r;
    *id = i;
    *length = l;
    return (int)*used;
}

} // extern "C"
