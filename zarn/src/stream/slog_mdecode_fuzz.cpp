// Any bytes as a stream: header (optional), then records decoded through a
// fresh instrument's event map, as a reader of outside data does.
#include <stdint.h>
#include <string.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = zarn_lib_init() == 0;
    if (!init)
        return 0;
    zarn_lock();
    zarn_instrument *ins = nullptr;
    if (zarn_instrument_create("fuzz", &ins) || !ins) {
        zarn_unlock();
        return 0;
    }
    zarn_event_map *map = zarn_event_map_create(ins);
    zarn_type *mt = nullptr;
    const char *c = ZARN_SLOG_METADATA_TYPE;
    if (map && zarn_type_parse2(ins->namespace_, &c, nullptr, &mt) == 0 && mt) {
        const uint8_t *p = data, *end = data + size;
        const uint8_t *h = zarn_mdecode_stream_header(data, size, nullptr);
        if (h)
            p = h;
        bbuf buf;
        bbuf_init(&buf, zarn_stdlib_allocator);
        while (p < end) {
            uint64_t len, id;
            const uint8_t *q = zarn_mdecode_event_header(p, (size_t)(end - p), &len, &id);
            if (!q || len > (uint64_t)(end - q))
                break;
            const uint8_t *next = q + len;
            if (id == 0) {
                zarn_slog_metadata md;
                if (zarn_mdecode_val(mt, &md, zarn_stdlib_allocator, nullptr, q, next) == next)
                    (void)zarn_event_map_add_event(map, &md, nullptr, nullptr);
                zarn_release_values(mt, &md, zarn_stdlib_allocator);
            } else if (zarn_remote_event *e = zarn_event_map_lookup(map, id)) {
                if (e->event &&
                    zarn_mread_event_data(q, next, e->event, zarn_stdlib_allocator, nullptr, &buf) == 0) {
                    void **tab = (void **)(void *)buf.buf;
                    for (uint32_t i = 0; i < e->event->n; i++)
                        zarn_release_values(e->event->types[i], tab[i], zarn_stdlib_allocator);
                }
            }
            p = next;
        }
        bbuf_release(&buf);
    }
    zarn_event_map_destroy(map);
    zarn_instrument_delete(ins);
    zarn_unlock();
    return 0;
}
