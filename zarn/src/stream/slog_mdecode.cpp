// The memory readers of the event stream.
#include <string.h>

#include "slog_internal.h"
#include <zarn/zarn_leb128.h>

using namespace zarn_slog;

namespace {

src mem_src(const uint8_t *data, const uint8_t *end)
{
    src s;
    memset(&s, 0, sizeof s);
    s.empty_left = max_empty_parts;
    s.p = data;
    s.end = end;
    s.left = data && end > data ? (uint64_t)(end - data) : 0;
    s.name = "zarn_mdecode_val";
    s.str_name = "mread_str";
    return s;
}

} // namespace

extern "C" {

const uint8_t *zarn_mdecode_stream_header(const uint8_t *data, size_t length, unsigned *version)
{
    if (!data || length < 8 || memcmp(data, stream_magic, sizeof stream_magic) != 0)
        return nullptr;
    size_t i = 6;
    unsigned v = 0;
    for (; i < length && data[i] >= '0' && data[i] <= '9'; i++)
        if (data[i] != '0')
            v = 1;
    if (i == 6 || i >= length || data[i] != 0 || v != 0)
        return nullptr;
    if (version)
        *version = 0;
    return data + i + 1;
}

const uint8_t *zarn_mdecode_event_header(const uint8_t *data, size_t avail, uint64_t *length,
                                         uint64_t *id)
{
    if (!data)
        return nullptr;
    uint64_t i, n;
    const uint8_t *p = zarn_leb128_mread_ull_guarded(data, avail, &i);
    if (!p)
        return nullptr;
    p = zarn_leb128_mread_ull_guarded(p, avail - (size_t)(p - data), &n);
    if (!p)
        return nullptr;
    *id = i;
    *length = n;
    return p;
}

const uint8_t *zarn_mdecode_val(zarn_type *type, void *out, zarn_allocator *allocator,
                                void *context, const uint8_t *data, const uint8_t *end)
{
    if (!out)
        return nullptr;
    src s = mem_src(data, end);
    if (decode(&s, type, out, allocator, context))
        return nullptr;
    return s.p;
}

int zarn_mread_event_data(const uint8_t *data, const uint8_t *end, zarn_event *event,
                          zarn_allocator *allocator, void *context, bbuf *buffer)
{
    if (!event || !buffer)
        return ZARN_ERR_LOGIC;
    void **table;
    int st = event_buffer(event, buffer, &table);
    if (st)
        return st;
    src s = mem_src(data, end);
    if (decode_event(&s, event, allocator, context, table))
        return 1;
    if (s.p != end) {
        release_event(event, table, event->n, allocator);
        return 1;
    }
    return 0;
}

} // extern "C"
