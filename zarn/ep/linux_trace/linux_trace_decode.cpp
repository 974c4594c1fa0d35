// linux_trace decoding: the records of the rings into zarn events (samples
// of the outputs' perf events and the perf records), dispatched on the
// reader thread, with the zarn.timestamp_config announcement before the
// first event after a refresh.
#include <linux/perf_event.h>
#include <string.h>

#include <zarn/zarn_types.h>

#include "linux_trace_state.h"

std::atomic<uint64_t> lt_last_timestamp{0};

namespace {

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The text a location word (length << 16 | offset) places in the raw
// record, bounded by both: in place when it ends within them, else copied
// and terminated in the string area (empty when the area is full).
const char *data_loc_text(const uint8_t *raw, size_t raw_len, uint32_t loc, lt_decoded *d, size_t *sused)
{
    size_t at = loc & 0xffff, len = loc >> 16;
    if (at >= raw_len)
        return "";
    if (len > raw_len - at)
        len = raw_len - at;
    const char *p = reinterpret_cast<const char *>(raw + at);
    size_t n = strnlen(p, len);
    if (n < len)
        return p;
    if (*sused + n + 1 > LT_STRING_AREA)
        return "";
    char *s = d->strings + *sused;
    memcpy(s, p, n);
    s[n] = 0;
    *sused += n + 1;
    return s;
}

void decode_tracepoint(const lt_output *o, const uint8_t *raw, size_t raw_len, lt_decoded *d)
{
    memset(d->value, 0, o->value_size);
    size_t sused = 0;
    for (uint32_t i = 0; i < o->nplan; i++) {
        const lt_copy &c = o->plan[i];
        if ((size_t)c.src + c.size > raw_len)
            continue;
        if (c.data_loc) {
            const char *text = data_loc_text(raw, raw_len, load32(raw + c.src), d, &sused);
            memcpy(d->value + c.dst, &text, sizeof text);
        } else if (c.string) {
            const char *text = "";
            if (sused + c.size + 1 <= LT_STRING_AREA) {
                char *s = d->strings + sused;
                size_t n = strnlen(reinterpret_cast<const char *>(raw + c.src), c.size);
                memcpy(s, raw + c.src, n);
                s[n] = 0;
                sused += n + 1;
                text = s;
            }
            memcpy(d->value + c.dst, &text, sizeof text);
        } else {
            memcpy(d->value + c.dst, raw + c.src, c.size);
        }
    }
}

// A sample into d; false when it names no output.  Under the mutex.
bool decode_sample(lt_state *st, const uint8_t *r, size_t size, lt_decoded *d, zarn_event **event,
                   zarn_event_action_list_handle **holder)
{
    if (size < 80)
        return false;
    // Stopped while this record waited for the mutex.
    if (!st->started.load(std::memory_order_relaxed))
        return false;
    uint64_t stream = load64(r + 48);
    lt_slot *slot = static_cast<lt_slot *>(zarn_hashtbl_lookup(st->ids, &stream));
    if (!slot) {
        lt_report(LT_PLAIN, "skipping unregistered sample event %llu\n", (unsigned long long)stream);
        return false;
    }
    lt_output *o = slot->owner;
    if (o->retired)
        return false; // a closed output's last samples
    size_t off = 80;
    uint64_t nchain = 0;
    if (o->extra_bits & PERF_SAMPLE_CALLCHAIN) {
        if (off + 8 > size)
            return false;
        nchain = load64(r + off);
        if (nchain > (size - off - 8) / 8)
            return false;
        off += 8 + nchain * 8;
    }
    const uint8_t *raw = nullptr;
    size_t raw_len = 0;
    if (o->desc->kind == PERF_KIND_TRACEPOINT) {
        if (off + 4 > size)
            return false;
        raw_len = load32(r + off);
        if (raw_len > size - off - 4)
            return false;
        raw = r + off + 4;
    }
    if (raw)
        decode_tracepoint(o, raw, raw_len, d);
    d->data[0] = d->value;
    uint32_t cpu = load32(r + 56);
    uint64_t ts = load64(r + 24);
    for (uint32_t i = 1; i < o->event->n && i < ZARN_EP_MAX_TYPES; i++) {
        void *p = nullptr;
        switch (o->sources[i]) {
        case SRC_CONTEXT:
            p = const_cast<uint8_t *>(r + 16);
            break;
        case SRC_TIMESTAMP:
            p = const_cast<uint8_t *>(r + 24);
            lt_last_timestamp.store(ts, std::memory_order_relaxed);
            break;
        case SRC_IP:
            p = const_cast<uint8_t *>(r + 8);
            break;
        case SRC_ADDRESS:
            p = const_cast<uint8_t *>(r + 32);
            break;
        case SRC_ID:
            p = const_cast<uint8_t *>(r + 40);
            break;
        case SRC_STREAM_ID:
            p = const_cast<uint8_t *>(r + 48);
            break;
        case SRC_CORE:
            p = const_cast<uint8_t *>(r + 56);
            break;
        case SRC_STACK:
            d->stack.capacity = (uint32_t)nchain;
            d->stack.count = (uint32_t)nchain;
            d->stack.elements = const_cast<uint8_t *>(r + 88);
            p = &d->stack;
            break;
        case SRC_DELTA:
            if (cpu >= (uint32_t)st->ncpus) {
                lt_report(LT_PLAIN, "%s: Bad CPU number in %llu %u\n", "populate_odata", (unsigned long long)cpu,
                          (unsigned)st->ncpus);
                d->deltas[i] = 0;
            } else {
                lt_slot &s = o->slots[cpu];
                uint64_t v = load64(r + 64);
                d->deltas[i] = v - s.prev;
                s.prev = v;
            }
            p = &d->deltas[i];
            break;
        default:
            p = nullptr;
        }
        d->data[i] = p;
    }
    *event = o->event;
    *holder = o->holder;
    return true;
}

} // namespace

int lt_tracepoint_plan(lt_output *o, zarn_type *type)
{
    const linux_event *ev = o->desc->event;
    zarn_type *t = zarn_type_look_through(type);
    if (!t || t->kind != ZARN_KIND_STRUCT)
        return ZARN_ERR_LOGIC;
    if (t->size > LT_VALUE_AREA) {
        lt_report(LT_PLAIN, "%s: value of %u bytes is larger than the decoding area\n", ev->name, t->size);
        return ZARN_ERR_LOGIC;
    }
    o->value_size = t->size;
    // Each format field at its stated offset into its member, so pointer
    // widths and fixed char arrays never shift the members after them.
    for (uint32_t i = 0; i < ev->nfields; i++) {
        const linux_event_field *f = &ev->fields[i];
        zarn_attr *a = zarn_type_attr_by_name(t, f->name);
        if (!a)
            continue;
        zarn_type *mt = a->ident->children ? a->ident->children->type : nullptr;
        bool str = f->kind == ZARN_KIND_STRING;
        uint32_t need = str ? (uint32_t)sizeof(char *) : f->size;
        if (!mt || a->offset + need > t->size || (!str && mt->size != f->size))
            continue;
        o->plan[o->nplan++] = lt_copy{f->offset, a->offset, f->size, str, f->data_loc};
    }
    return 0;
}

bool lt_decode_record(void *arg, const uint8_t *r, size_t size)
{
    lt_state *st = static_cast<lt_state *>(arg);
    if (!st->started.load(std::memory_order_acquire))
        return false;
    uint32_t type = load32(r);
    lt_decoded *d = &st->decoded;
    if (type == PERF_RECORD_SAMPLE) {
        zarn_event *event = nullptr;
        zarn_event_action_list_handle *holder = nullptr;
        pthread_mutex_lock(&st->mutex);
        bool ok = decode_sample(st, r, size, d, &event, &holder);
        pthread_mutex_unlock(&st->mutex);
        // Sinks may take the global lock: no mutex of ours is held here.
        if (ok)
            lt_dispatch(st, event, holder, d->data);
        return true;
    }
    if (type >= 1 && type <= 8 && size > 8) {
        const uint8_t *body = r + 8;
        size_t blen = size - 8;
        if (type == PERF_RECORD_LOST && blen >= 16)
            st->lost.fetch_add(load64(body + 8), std::memory_order_relaxed);
        if (type == PERF_RECORD_EXIT && blen >= 12 && load32(body) == load32(body + 8))
            lt_process_exited(st, load32(body), load32(body + 8));
        pthread_mutex_lock(&st->mutex);
        lt_record_out ro = st->records[type];
        pthread_mutex_unlock(&st->mutex);
        if (ro.live && ro.event) {
            zarn_type *t = ro.event->types[0];
            relocate_strings(t, body, blen, d->value, LT_VALUE_AREA);
            d->data[0] = d->value;
            uint64_t ts = lt_last_timestamp.load(std::memory_order_relaxed);
            if (lt_wants_timestamp(st, ro.event))
                d->data[1] = &ts;
            lt_dispatch(st, ro.event, &st->holders[ro.output_id], d->data);
        }
        if (type == PERF_RECORD_COMM && blen >= 8)
            lt_process_seen(st, load32(body), load32(body + 4));
        else if (type == PERF_RECORD_FORK && blen >= 12)
            lt_process_forked(st, load32(body), load32(body + 4), load32(body + 8));
        else if (type == PERF_RECORD_MMAP && blen > 32) {
            const char *path = reinterpret_cast<const char *>(body + 32);
            if (memchr(path, 0, blen - 32))
                lt_mapping_seen(st, load32(body), load64(body + 8), load64(body + 16), path);
        }
        return true;
    }
    // Its size still says where the next record starts.
    lt_report(LT_PLAIN, "unknown PERF event 0x%x\n", type);
    return true;
}

void lt_dispatch(lt_state *st, zarn_event *event, const zarn_event_action_list_handle *holder, void **data)
{
    int announce = -1;
    zarn_event *aev = nullptr;
    if (st->pending_announcement.load()) {
        pthread_mutex_lock(&st->mutex);
        if (st->pending_announcement && st->announce_id >= 0) {
            announce = st->announce_id;
            aev = st->announce_event;
        }
        st->pending_announcement = false;
        pthread_mutex_unlock(&st->mutex);
    }
    if (announce >= 0 && aev) {
        uint64_t freq = 1000000000ull;
        void *ad[2] = {&freq, nullptr};
        bool send = aev->n == 1;
        if (!send)
            for (uint32_t i = 1; i < event->n; i++)
                if (zarn_type_based_on(event->types[i], st->timestamp_type)) {
                    ad[1] = data[i];
                    send = true;
                    break;
                }
        if (send)
            zarn_dispatch_event(&st->holders[announce], ad);
    }
    zarn_dispatch_event(holder, data);
}

bool lt_wants_timestamp(lt_state *st, zarn_event *event)
{
    return event->n == 2 && zarn_type_based_on(event->types[1], st->timestamp_type);
}

void relocate_strings(zarn_type *type, const uint8_t *src, size_t len, uint8_t *value, size_t cap)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t || t->kind != ZARN_KIND_STRUCT || t->size > cap)
        return;
    memset(value, 0, t->size);
    size_t pos = 0;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(t, &it); a; a = zarn_type_next_attr(&it)) {
        zarn_type *mt = a->ident->children ? zarn_type_look_through(a->ident->children->type) : nullptr;
        if (!mt)
            return;
        if (mt->kind == ZARN_KIND_STRING) {
            const char *text = "";
            if (pos < len) {
                const void *nul = memchr(src + pos, 0, len - pos);
                if (nul) {
                    text = reinterpret_cast<const char *>(src + pos);
                    pos = (size_t)(static_cast<const uint8_t *>(nul) - src) + 1;
                } else {
                    pos = len;
                }
            }
            memcpy(value + a->offset, &text, sizeof text);
            continue;
        }
        if (pos + mt->size > len || a->offset + mt->size > t->size)
            return;
        memcpy(value + a->offset, src + pos, mt->size);
        pos += mt->size;
    }
}
