// The FILE readers of the event stream.
#include <stdio.h>
#include <string.h>

#include "slog_internal.h"
#include <zarn/zarn_leb128.h>

using namespace zarn_slog;

namespace {

src file_src(FILE *f, uint64_t limit)
{
    src s;
    memset(&s, 0, sizeof s);
    s.empty_left = max_empty_parts;
    s.file = f;
    s.left = limit;
    s.name = "zarn_fdecode_val";
    return s;
}

} // namespace

extern "C" {

int zarn_fdecode_stream_header(FILE *f, unsigned *version)
{
    for (uint8_t m : stream_magic)
        if (getc_unlocked(f) != m)
            return 1;
    int c = getc_unlocked(f);
    if (c < '0' || c > '9')
        return 1;
    unsigned v = 0;
    for (; c >= '0' && c <= '9'; c = getc_unlocked(f))
        if (c != '0')
            v = 1;
    if (c != 0 || v != 0)
        return 1;
    if (version)
        *version = 0;
    return 0;
}

int zarn_fdecode_event_header(FILE *f, uint64_t *length, uint64_t *id)
{
    uint64_t i, n;
    int a = zarn_leb128_fread_ull(f, &i);
    if (a < 0)
        return a;
    int b = zarn_leb128_fread_ull(f, &n);
    if (b < 0)
        return b;
    *id = i;
    *length = n;
    return a + b;
}

int64_t zarn_fdecode_val(zarn_type *type, void *out, zarn_allocator *allocator, void *context,
                         FILE *f, uint64_t limit)
{
    if (!f || !out)
        return -1;
    src s = file_src(f, limit);
    int r = decode(&s, type, out, allocator, context);
    return r ? r : (int64_t)s.used;
}

int zarn_fread_event_data(FILE *f, uint64_t length, zarn_event *event,
                          zarn_allocator *allocator, void *context, bbuf *buffer)
{
    if (!f || !event || !buffer)
        return ZARN_ERR_LOGIC;
    void **table;
    int st = event_buffer(event, buffer, &table);
    if (st)
        return st;
    src s = file_src(f, length);
    if (decode_event(&s, event, allocator, context, table))
        return 1;
    if (s.left != 0) {
        release_event(event, table, event->n, allocator);
        return 1;
    }
    return 0;
}

} // extern "C"
