// Any bytes as a stream: header (optional), then records decoded through a
// fresh instrument's event map, as a reader of outside data does.  Events
// with a compiled record (numbers, strings, nested structs and fixed
// arrays of them) are decoded every way: the general decoder, the plan
// copying strings and the plan viewing them in place must agree, the
// values must encode back through the writer's compiled encoding as
// sencode_val encodes them, and the byte behind the viewed payload must be
// back once the views are done.
#include <stdint.h>
#include <string.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_leb128.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_ostream.h>
#include <zarn/zarn_slog_window.h>
#include <zarn/zarn_stream.h>

#include "decoded_equal.h"
#include "fuzz_stream_records.h"
#include "slog_bmi2.h"
#include "slog_mrec.h"

using zarn_stream_check::decoded_equal;

namespace {

struct mem_out {
    zarn_ostream ops;
    uint8_t bytes[4096];
    size_t len;
};

int mem_put(zarn_ostream *s, int ch)
{
    auto *m = reinterpret_cast<mem_out *>(s);
    if (m->len == sizeof m->bytes)
        return 1;
    m->bytes[m->len++] = (uint8_t)ch;
    return 0;
}

int mem_write(zarn_ostream *s, const void *d, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (mem_put(s, ((const uint8_t *)d)[i]))
            return 1;
    return 0;
}

// The plan's decodings of q..next, copying and viewing, against the
// general one (result rc, values in general).
void check_plan(zarn_event *ev, const uint8_t *q, const uint8_t *next, int rc, const bbuf &general)
{
    zarn_slog_plan *plan = zarn_slog_plan_create(ev, zarn_stdlib_allocator);
    if (!plan)
        return;
    size_t len = (size_t)(next - q);
    // The viewed copy has the byte behind it, which a view may take.
    static uint8_t viewed[1 << 16];
    if (len >= sizeof viewed) {
        zarn_slog_plan_delete(plan);
        return;
    }
    memcpy(viewed, q, len);
    viewed[len] = 0xa5;
    bbuf cb, vb;
    bbuf_init(&cb, zarn_stdlib_allocator);
    bbuf_init(&vb, zarn_stdlib_allocator);
    int crc = zarn_slog_plan_mread(plan, q, next, zarn_stdlib_allocator, &cb);
    int vrc = zarn_slog_plan_mread_views(plan, viewed, viewed + len, &vb);
    if (crc != rc || vrc != rc)
        __builtin_trap();
    // The check agrees, alone and in a run of two records of the payload
    // with bytes readable behind them or not.
    if (zarn_slog_plan_check(plan, q, next) != (rc ? 1 : 0))
        __builtin_trap();
    if (len < 128) {
        static uint8_t recs[2 * 130 + 32];
        for (int i = 0; i < 2; i++) {
            recs[i * (len + 2)] = 9;
            recs[i * (len + 2) + 1] = (uint8_t)len;
            memcpy(recs + i * (len + 2) + 2, q, len);
        }
        size_t stream = 2 * (len + 2);
        memset(recs + stream, 0x80, 32);
        for (size_t pad = 0; pad <= 32; pad += 32) {
            const uint8_t *after;
            size_t k = zarn_slog_plan_check_run(plan, 9, recs, recs + stream, recs + stream + pad,
                                                8, nullptr, nullptr, &after);
            if (k != (rc ? 0u : 2u) || after != recs + k * (len + 2))
                __builtin_trap();
        }
    }
    if (rc == 0) {
        void **gt = (void **)(void *)general.buf, **ct = (void **)(void *)cb.buf,
             **vt = (void **)(void *)vb.buf;
        for (uint32_t i = 0; i < ev->n; i++)
            if (!decoded_equal(ev->types[i], (const char *)gt[i], (const char *)ct[i]) ||
                !decoded_equal(ev->types[i], (const char *)gt[i], (const char *)vt[i]))
                __builtin_trap();
        static mem_out m;
        m.ops.put = mem_put;
        m.ops.write = mem_write;
        m.len = 0;
        bool fits = true;
        for (uint32_t i = 0; i < ev->n && fits; i++)
            fits = sencode_val(&m.ops, ev->types[i], vt[i]) >= 0;
        // The writer's compiled encoding serves every event a plan does.
        zarn_slog_mrec *r = zarn_slog::mrec_create(ev, zarn_stdlib_allocator);
        if (!r)
            __builtin_trap();
        static uint8_t out[4096 + 32];
        // The strings' bytes came from the payload: they take at most len.
        if (fits && 20 + zarn_slog::mrec_max_fixed(r) + len <= sizeof out) {
            size_t n = zarn_slog::mrec_encode(r, ct, out, sizeof out);
            if (n != m.len || memcmp(out, m.bytes, n) != 0)
                __builtin_trap();
            // As a whole record: the id and the length in front.
            uint8_t head[20];
            int h = zarn_leb128_mwrite_ull(head, 9);
            h += zarn_leb128_mwrite_ull(head + h, (uint64_t)m.len);
            n = zarn_slog::mrec_record(r, 9, ct, out, sizeof out);
            if (n != (size_t)h + m.len || memcmp(out, head, (size_t)h) != 0 ||
                memcmp(out + h, m.bytes, m.len) != 0)
                __builtin_trap();
        }
        zarn_slog::mrec_delete(r, zarn_stdlib_allocator);
        for (uint32_t i = 0; i < ev->n; i++)
            zarn_release_values(ev->types[i], ct[i], zarn_stdlib_allocator);
    }
    zarn_slog_plan_unview(plan, &vb);
    if (viewed[len] != 0xa5)
        __builtin_trap();
    bbuf_release(&cb);
    bbuf_release(&vb);
    zarn_slog_plan_delete(plan);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The portable number loops for inputs of even length, and the BMI2
    // ones where built and the CPU has them for odd: each input one way.
    zarn_slog::use_bits_fast(size & 1);
    bbuf buf;
    bbuf_init(&buf, zarn_stdlib_allocator);
    fuzz_stream_records(data, size, [&buf](zarn_event *ev, const uint8_t *q, const uint8_t *next) {
        int rc = zarn_mread_event_data(q, next, ev, zarn_stdlib_allocator, nullptr, &buf);
        check_plan(ev, q, next, rc, buf);
        if (rc == 0) {
            void **tab = (void **)(void *)buf.buf;
            for (uint32_t i = 0; i < ev->n; i++)
                zarn_release_values(ev->types[i], tab[i], zarn_stdlib_allocator);
        }
    });
    bbuf_release(&buf);
    return 0;
}
