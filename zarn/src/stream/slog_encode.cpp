// The stream writer and the value encoder.
#include <stdio.h>
#include <stddef.h>
#include <string.h>

#include "slog_internal.h"
#include "slog_mrec.h"
#include <zarn/zarn_hashtbl.h>
#include <zarn/zarn_leb128.h>

extern "C" const unsigned zarn_slog_version = 0;

using zarn_slog::stream_magic;

namespace {

// The key is an object's identity: a pointer-sized word.
#if UINTPTR_MAX > 0xffffffffu
#define ZARN_SLOG_KEY_KIND "Q"
#else
#define ZARN_SLOG_KEY_KIND "L"
#endif
const char id_dict_text[] = "S[zarn_log_event_map,k[key," ZARN_SLOG_KEY_KIND
                            "]v[event_id,Q]]D[t[zarn_log_event_map]]";

struct id_entry {
    uintptr_t key;
    uint64_t event_id;
};

zarn_type *ident_type(const zarn_ident *id) { return id ? id->type : nullptr; }

uint64_t load_u(const void *p, uint32_t size)
{
    switch (size) {
    case 1: { uint8_t v; memcpy(&v, p, 1); return v; }
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    default: { uint64_t v = 0; memcpy(&v, p, size < 8 ? size : 8); return v; }
    }
}

int64_t load_s(const void *p, uint32_t size)
{
    switch (size) {
    case 1: { int8_t v; memcpy(&v, p, 1); return v; }
    case 2: { int16_t v; memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; memcpy(&v, p, 4); return v; }
    default: { int64_t v = 0; memcpy(&v, p, size < 8 ? size : 8); return v; }
    }
}

// Room for a record header: two LEB128 numbers.
const size_t head_room = 20;
const size_t small_max = 512;

// A record while its payload fits in a few hundred bytes: the header goes
// in front of the payload, so that the record is written in one block.
struct small_payload {
    zarn_ostream ops;
    size_t len;
    uint8_t *bytes; // rec + head_room
    uint8_t rec[head_room + small_max];
};

int small_put(zarn_ostream *s, int ch)
{
    auto *m = reinterpret_cast<small_payload *>(s);
    if (m->len == small_max)
        return ZARN_ERR_NOMEM;
    m->bytes[m->len++] = (uint8_t)ch;
    return 0;
}

int small_write(zarn_ostream *s, const void *data, size_t n)
{
    auto *m = reinterpret_cast<small_payload *>(s);
    if (n > small_max - m->len)
        return ZARN_ERR_NOMEM;
    memcpy(m->bytes + m->len, data, n);
    m->len += n;
    return 0;
}

// Puts the header of a record of id in front of the payload in m and
// writes the record in one block; its bytes, or 0 when refused.
int64_t write_small(zarn_ostream *s, small_payload *m, uint64_t id)
{
    uint8_t head[head_room];
    int n = zarn_leb128_mwrite_ull(head, id);
    n += zarn_leb128_mwrite_ull(head + n, (uint64_t)m->len);
    uint8_t *start = m->bytes - n;
    memcpy(start, head, (size_t)n);
    if (s->write(s, start, (size_t)n + m->len))
        return 0;
    return (int64_t)n + (int64_t)m->len;
}

int64_t put_bytes(zarn_ostream *s, const void *data, size_t n)
{
    if (s && n && s->write(s, data, n))
        return -2;
    return (int64_t)n;
}

// Room for any LEB128 number in the record buffer: written in place.
uint8_t *small_room(zarn_ostream *s)
{
    auto *m = reinterpret_cast<small_payload *>(s);
    return s->put == small_put && small_max - m->len >= 10 ? m->bytes + m->len : nullptr;
}

int64_t put_uleb(zarn_ostream *s, uint64_t v)
{
    if (uint8_t *room = s ? small_room(s) : nullptr) {
        int r = zarn_leb128_mwrite_ull(room, v);
        reinterpret_cast<small_payload *>(s)->len += (size_t)r;
        return r;
    }
    int r = s ? zarn_leb128_swrite_ull(s, v) : zarn_leb128_mwrite_ull(nullptr, v);
    return r < 0 ? -2 : r;
}

int64_t put_sleb(zarn_ostream *s, int64_t v)
{
    if (uint8_t *room = s ? small_room(s) : nullptr) {
        int r = zarn_leb128_mwrite_ll(room, v);
        reinterpret_cast<small_payload *>(s)->len += (size_t)r;
        return r;
    }
    int r = s ? zarn_leb128_swrite_ll(s, v) : zarn_leb128_mwrite_ll(nullptr, v);
    return r < 0 ? -2 : r;
}

int64_t put_be(zarn_ostream *s, const void *p, unsigned n)
{
    uint8_t b[8];
    memcpy(b, p, n);
    if (s) {
        for (unsigned i = 0; i < n; i++) {
            // Most significant byte first on a little-endian host.
            if (s->put(s, b[n - 1 - i]))
                return -2;
        }
    }
    return n;
}

// Adds r to *sum; false when r is a failure.
bool add(int64_t *sum, int64_t r)
{
    if (r < 0) {
        *sum = r;
        return false;
    }
    *sum += r;
    return true;
}

int64_t encode(zarn_ostream *s, zarn_type *type, const char *v);

int64_t encode_elems(zarn_ostream *s, zarn_type *et, const char *p, uint64_t n)
{
    int64_t sum = 0;
    for (uint64_t i = 0; i < n; i++)
        if (!add(&sum, encode(s, et, p + i * et->size)))
            return sum;
    return sum;
}

// Whether a size-0 type has a part that cannot be encoded (a nature), so
// that encoding it must fail there.  Such types can fan out without bound,
// so past `visits` parts the answer is no: every part encodes in 0 bytes.
bool empty_unencodable(zarn_type *type, unsigned *visits)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t || *visits == 0)
        return t == nullptr;
    (*visits)--;
    switch (t->kind) {
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            zarn_attr *a = &t->attrs[i];
            if ((a->kind == ZARN_ATTR_V || a->kind == ZARN_ATTR_K) &&
                empty_unencodable(ident_type(a->ident->children), visits))
                return true;
        }
        return false;
    case ZARN_KIND_FIXARRAY:
        return t->count && empty_unencodable(ident_type(t->base), visits);
    case ZARN_KIND_FILTER:
        return false;
    default:
        return true;
    }
}

int64_t encode(zarn_ostream *s, zarn_type *type, const char *v)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t) {
        fprintf(stderr, "sencode_val: UNKNOWN TYPE: %d\n", type ? (int)type->kind : -1);
        return -1;
    }
    // A value of size 0 encodes in no bytes, however its type fans out.
    if (t->size == 0 && t->align) {
        unsigned visits = 65536;
        if (!empty_unencodable(t, &visits))
            return 0;
    }
    switch (t->kind) {
    case ZARN_KIND_C8:
    case ZARN_KIND_S16:
    case ZARN_KIND_S32:
    case ZARN_KIND_LONG:
    case ZARN_KIND_S64:
        return put_sleb(s, load_s(v, t->size));
    case ZARN_KIND_U8:
    case ZARN_KIND_U16:
    case ZARN_KIND_U32:
    case ZARN_KIND_ULONG:
    case ZARN_KIND_U64:
        return put_uleb(s, load_u(v, t->size));
    case ZARN_KIND_BOOL:
        return put_uleb(s, load_u(v, t->size) != 0);
    case ZARN_KIND_STRING: {
        const char *str;
        memcpy(&str, v, sizeof str);
        size_t n = str ? strlen(str) : 0;
        int64_t sum = 0;
        if (add(&sum, put_uleb(s, n)))
            add(&sum, put_bytes(s, str, n));
        return sum;
    }
    case ZARN_KIND_BLOB: {
        zarn_blob b;
        memcpy(&b, v, sizeof b);
        size_t n = b.data ? b.length : 0;
        int64_t sum = 0;
        if (add(&sum, put_uleb(s, n)))
            add(&sum, put_bytes(s, b.data, n));
        return sum;
    }
    case ZARN_KIND_FLOAT:
        return put_be(s, v, 4);
    case ZARN_KIND_DOUBLE:
        return put_be(s, v, 8);
    case ZARN_KIND_DICT: {
        zarn_dict *d = (zarn_dict *)v;
        zarn_type *et = zarn_dict_elem_type(t);
        int64_t sum = 0;
        if (!add(&sum, put_uleb(s, d->type ? d->count : 0)) || !d->type)
            return sum;
        zarn_dict_iter it;
        for (zarn_value *el = zarn_dict_first(d, &it); el; el = zarn_dict_next(d, &it))
            if (!add(&sum, encode(s, et, (const char *)zarn_value_cdata(el))))
                return sum;
        return sum;
    }
    case ZARN_KIND_STRUCT: {
        int64_t sum = 0;
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            zarn_attr *a = &t->attrs[i];
            if (a->kind != ZARN_ATTR_V && a->kind != ZARN_ATTR_K)
                continue;
            if (!add(&sum, encode(s, ident_type(a->ident->children), v + a->offset)))
                return sum;
        }
        return sum;
    }
    case ZARN_KIND_FIXARRAY:
        return encode_elems(s, ident_type(t->base), v, t->count);
    case ZARN_KIND_DYNARRAY: {
        zarn_dynarray a;
        memcpy(&a, v, sizeof a);
        uint32_t n = a.elements ? a.count : 0;
        int64_t sum = 0;
        if (add(&sum, put_uleb(s, n)))
            add(&sum, encode_elems(s, ident_type(t->base), (const char *)a.elements, n));
        return sum;
    }
    case ZARN_KIND_FILTER:
        return 0;
    default:
        fprintf(stderr, "sencode_val: UNKNOWN TYPE: %d\n", (int)t->kind);
        return -1;
    }
}

// ---- Writer ----

struct walk {
    zarn_slog_encoded *w;
    bool failed;
    zarn_type *key_type;      // a one-type event's type
    bool key_described;       // that type got a type record
};

id_entry *entry_of(zarn_slog_encoded *w, const void *key, bool create)
{
    zarn_slot k;
    memset(&k, 0, sizeof k);
    zarn_slot_set_u64(&k, (uint64_t)(uintptr_t)key);
    zarn_value *v = create ? zarn_dict_get(&w->ids, &k) : zarn_dict_lookup(&w->ids, &k);
    return v ? (id_entry *)zarn_value_data(v) : nullptr;
}

// Writes one record whose payload is the values of types[0..n).
int64_t write_record(zarn_ostream *s, uint64_t id, uint32_t n, zarn_type *const *types,
                     void *const *values)
{
    int64_t len = 0;
    for (uint32_t i = 0; i < n; i++)
        if (!add(&len, encode(nullptr, types[i], (const char *)values[i])))
            return -1;
    int64_t sum = 0;
    if (!add(&sum, put_uleb(s, id)) || !add(&sum, put_uleb(s, (uint64_t)len)))
        return -1;
    for (uint32_t i = 0; i < n; i++)
        if (!add(&sum, encode(s, types[i], (const char *)values[i])))
            return -1;
    return sum;
}

bool write_metadata(zarn_slog_encoded *w, uint64_t eid, uint32_t n, char **texts)
{
    zarn_slog_metadata md;
    md.eid = eid;
    md.event_data.capacity = n;
    md.event_data.count = n;
    md.event_data.elements = texts;
    zarn_type *mt = w->metadata_event->types[0];
    void *vals[1] = {&md};
    return write_record(w->output, 0, 1, &mt, vals) > 0;
}

bool give_id(zarn_slog_encoded *w, id_entry *e)
{
    if (w->next_id == 0) // wrapped: id 0 is metadata
        return false;
    e->event_id = w->next_id++;
    return true;
}

int dep_pre(zarn_type *t, void *arg, uintptr_t, uintptr_t)
{
    walk *k = (walk *)arg;
    if (k->failed)
        return 1;
    switch (t->kind) {
    case ZARN_KIND_C8:
    case ZARN_KIND_U8:
    case ZARN_KIND_STRING:
    case ZARN_KIND_BLOB:
    case ZARN_KIND_RESERVED:
    case ZARN_KIND_FILTER:
        return 1;
    default:
        break;
    }
    id_entry *e = entry_of(k->w, t, true);
    if (!e) {
        k->failed = true;
        return 1;
    }
    if (e->event_id)
        return 1;
    if (!give_id(k->w, e)) {
        k->failed = true;
        return 1;
    }
    return 0;
}

void dep_post(zarn_type *t, void *arg)
{
    walk *k = (walk *)arg;
    if (k->failed)
        return;
    switch (t->kind) {
    case ZARN_KIND_DICT:
    case ZARN_KIND_FIXARRAY:
    case ZARN_KIND_DYNARRAY:
    case ZARN_KIND_INSTANCE:
        return;
    default:
        break;
    }
    id_entry *e = entry_of(k->w, t, false);
    if (!e || !t->text) {
        k->failed = true;
        return;
    }
    char *text = t->text;
    if (!write_metadata(k->w, e->event_id, 1, &text))
        k->failed = true;
    else if (t == k->key_type)
        k->key_described = true;
}

// Event record {id, reference strings of the event's types}.
bool write_event_record(zarn_slog_encoded *w, uint64_t id, zarn_event *ev)
{
    zarn_allocator *a = w->instrument->allocator;
    char **texts = (char **)a->alloc(a, (ev->n ? ev->n : 1) * sizeof(char *));
    if (!texts)
        return false;
    bool ok = true;
    uint32_t made = 0;
    for (; made < ev->n; made++) {
        zarn_type *t = zarn_type_look_through(ev->types[made]);
        texts[made] = t ? zarn_type_ref_str(t) : nullptr;
        if (!texts[made]) {
            ok = false;
            break;
        }
    }
    if (ok)
        ok = write_metadata(w, id, ev->n, texts);
    for (uint32_t i = 0; i < made; i++) {
        zarn_allocator *ta = zarn_type_allocator(zarn_type_look_through(ev->types[i]));
        if (ta)
            ta->free(ta, texts[i]);
    }
    a->free(a, texts);
    return ok;
}

// The id of ev, describing it first when new; 0 on failure.
uint64_t event_id(zarn_slog_encoded *w, zarn_event *ev)
{
    const void *key = ev->n == 1 ? (const void *)ev->types[0] : (const void *)ev;
    id_entry *e = entry_of(w, key, false);
    if (e && e->event_id)
        return e->event_id;
    walk k = {w, false, ev->n == 1 ? ev->types[0] : nullptr, false};
    for (uint32_t i = 0; i < ev->n && !k.failed; i++)
        zarn_type_iter_dep_types(ev->types[i], dep_pre, dep_post, &k);
    if (k.failed)
        return 0;
    e = entry_of(w, key, true);
    if (!e)
        return 0;
    if (e->event_id == 0) {
        if (!give_id(w, e))
            return 0;
        if (!write_event_record(w, e->event_id, ev)) {
            // Undescribed: try again with the next record.
            e->event_id = 0;
            return 0;
        }
    } else if (ev->n == 1 && !k.key_described && k.key_type &&
               (k.key_type->kind == ZARN_KIND_DICT || k.key_type->kind == ZARN_KIND_FIXARRAY ||
                k.key_type->kind == ZARN_KIND_DYNARRAY || k.key_type->kind == ZARN_KIND_INSTANCE)) {
        // Such a type has an id but no type record: describe the event by
        // reference so its records stay readable.
        if (!write_event_record(w, e->event_id, ev))
            return 0;
    }
    return e->event_id;
}

// The compiled encoding of ev, or NULL when it has none (found once per
// event, the answer kept).
zarn_slog_mrec *mrec_of(zarn_slog_encoded *w, zarn_event *ev)
{
    zarn_allocator *a = w->instrument->allocator;
    if (!w->recs) {
        w->recs = zarn_hashtbl_new(16, a, zarn_hashtbl_direct_hash, zarn_hashtbl_direct_equals);
        if (!w->recs)
            return nullptr;
        zarn_hashtbl_autoresize_enable(w->recs, 75);
    }
    void *v = zarn_hashtbl_lookup(w->recs, ev);
    if (v)
        return v == w ? nullptr : (zarn_slog_mrec *)v;
    zarn_slog_mrec *r = zarn_slog::mrec_create(ev, a);
    if (zarn_hashtbl_insert(w->recs, ev, r ? (void *)r : (void *)w) != 0) {
        zarn_slog::mrec_delete(r, a);
        return nullptr;
    }
    return r;
}

void free_mrec(void *value, void *w)
{
    zarn_allocator *a = ((zarn_slog_encoded *)w)->instrument->allocator;
    if (value != w)
        zarn_slog::mrec_delete((zarn_slog_mrec *)value, a);
}

} // namespace

extern "C" {

int64_t sencode_val(zarn_ostream *stream, zarn_type *type, const void *value)
{
    return encode(stream, type, (const char *)value);
}

int zarn_slog_encoded_create(zarn_instrument *instrument, zarn_ostream *output,
                             zarn_slog_encoded **out)
{
    *out = nullptr;
    if (!instrument || !instrument->allocator || !output)
        return ZARN_ERR_NOMEM;
    zarn_allocator *a = instrument->allocator;
    zarn_slog_encoded *w = (zarn_slog_encoded *)a->alloc(a, sizeof *w);
    if (!w)
        return ZARN_ERR_NOMEM;
    memset(w, 0, sizeof *w);
    w->instrument = instrument;
    w->output = output;
    w->next_id = 1;
    zarn_type *mt = nullptr;
    const char *c = ZARN_SLOG_METADATA_TYPE;
    int st = zarn_type_parse2(instrument->namespace_, &c, nullptr, &mt);
    if (!st && !mt)
        st = ZARN_ERR_UNRESOLVED;
    if (!st)
        st = zarn_cfg_get_event(instrument, 1, &mt, &w->metadata_event);
    if (st) {
        a->free(a, w);
        return st;
    }
    c = id_dict_text;
    if (zarn_type_parse2(instrument->namespace_, &c, nullptr, &w->id_dict_type) ||
        !w->id_dict_type) {
        a->free(a, w);
        return ZARN_ERR_LOGIC;
    }
    zarn_dict_create(&w->ids, w->id_dict_type);
    if (output->write(output, stream_magic, sizeof stream_magic) || output->put(output, '0') ||
        output->put(output, 0)) {
        zarn_dict_delete(&w->ids);
        a->free(a, w);
        return ZARN_ERR_UNAVAILABLE;
    }
    *out = w;
    return 0;
}

int64_t zarn_slog_encoded_write(zarn_slog_encoded *w, zarn_event *ev, void **values)
{
    if (!w || !ev || (ev->n && !values))
        return 0;
    small_payload m;
    m.ops.put = small_put;
    m.ops.write = small_write;
    m.len = 0;
    m.bytes = m.rec + head_room;
    bool known = ev == w->last_event;
    zarn_slog_mrec *r = known ? w->last_rec : mrec_of(w, ev);
    // A small payload is encoded once into memory and written in one
    // block with its header; a value that cannot be encoded writes
    // nothing at all.
    bool fits;
    if (r && zarn_slog::mrec_max_fixed(r) <= small_max) {
        m.len = zarn_slog::mrec_encode(r, values, m.bytes, small_max);
        fits = m.len != SIZE_MAX;
    } else {
        fits = true;
        for (uint32_t i = 0; i < ev->n && fits; i++) {
            int64_t n = encode(&m.ops, ev->types[i], (const char *)values[i]);
            if (n == -2)
                fits = false;
            else if (n < 0)
                return 0;
        }
    }
    if (fits) {
        // An event keeps its id once it has one.
        uint64_t id = known ? w->last_id : event_id(w, ev);
        if (!id)
            return 0;
        w->last_event = ev;
        w->last_id = id;
        w->last_rec = r;
        return write_small(w->output, &m, id);
    }
    // Size first so a value that cannot be encoded writes nothing at all.
    int64_t len = 0;
    for (uint32_t i = 0; i < ev->n; i++)
        if (!add(&len, encode(nullptr, ev->types[i], (const char *)values[i])))
            return 0;
    uint64_t id = event_id(w, ev);
    if (!id)
        return 0;
    int64_t n = write_record(w->output, id, ev->n, ev->types, values);
    return n > 0 ? n : 0;
}

void zarn_slog_encoded_delete(zarn_slog_encoded *w)
{
    if (!w)
        return;
    zarn_hashtbl_delete(w->recs, nullptr, nullptr, free_mrec, w);
    if (w->ids.type)
        zarn_dict_delete(&w->ids);
    zarn_allocator *a = w->instrument->allocator;
    a->free(a, w);
}

} // extern "C"

bool zarn_slog::mrec_known(zarn_slog_encoded *w, zarn_event *ev)
{
    const void *key = ev->n == 1 ? (const void *)ev->types[0] : (const void *)ev;
    id_entry *e = entry_of(w, key, false);
    if (!e || !e->event_id)
        return false;
    w->last_event = ev;
    w->last_id = e->event_id;
    w->last_rec = mrec_of(w, ev);
    return true;
}
