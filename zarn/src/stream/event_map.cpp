// Stream event ids bound to the reader's interned events.
#include <stddef.h>
#include <string.h>

#include <zarn/zarn_stream.h>

namespace {

#if UINTPTR_MAX > 0xffffffffu
#define ZARN_MAP_WORD "Q"
#else
#define ZARN_MAP_WORD "L"
#endif
const char entry_text[] = "S[zarn_remote_event,k[remote_id,Q]v[event," ZARN_MAP_WORD
                          "]v[client_data," ZARN_MAP_WORD "]]D[t[zarn_remote_event]]";

// The entry type must lay out as zarn_remote_event on this ABI.
bool layout_matches(zarn_type *dict_type)
{
    zarn_type *et = zarn_dict_elem_type(dict_type);
    if (!et)
        return false;
    zarn_attr *r = zarn_type_attr_by_name(et, "remote_id");
    zarn_attr *e = zarn_type_attr_by_name(et, "event");
    zarn_attr *c = zarn_type_attr_by_name(et, "client_data");
    return r && e && c && r->offset == offsetof(zarn_remote_event, remote_id) &&
           e->offset == offsetof(zarn_remote_event, event) &&
           c->offset == offsetof(zarn_remote_event, client_data) &&
           et->size >= sizeof(zarn_remote_event);
}

zarn_slot id_slot(uint64_t id)
{
    zarn_slot k;
    memset(&k, 0, sizeof k);
    zarn_slot_set_u64(&k, id);
    return k;
}

} // namespace

extern "C" {

zarn_event_map *zarn_event_map_create(zarn_instrument *instrument)
{
    if (!instrument || !instrument->allocator)
        return nullptr;
    zarn_allocator *a = instrument->allocator;
    zarn_event_map *m = (zarn_event_map *)a->alloc(a, sizeof *m);
    if (!m)
        return nullptr;
    memset(m, 0, sizeof *m);
    m->instrument = instrument;
    const char *c = entry_text;
    if (zarn_type_parse2(instrument->namespace_, &c, nullptr, &m->dict_type) || !m->dict_type ||
        !layout_matches(m->dict_type)) {
        a->free(a, m);
        return nullptr;
    }
    zarn_dict_create(&m->dict, m->dict_type);
    return m;
}

void zarn_event_map_destroy(zarn_event_map *m)
{
    if (!m)
        return;
    if (m->dict.type)
        zarn_dict_delete(&m->dict);
    zarn_allocator *a = m->instrument->allocator;
    a->free(a, m);
}

void zarn_event_map_iter(zarn_event_map *m, int (*fn)(void *, zarn_remote_event *), void *user)
{
    if (!m || !fn)
        return;
    zarn_dict_iter it;
    for (zarn_value *v = zarn_dict_first(&m->dict, &it); v; v = zarn_dict_next(&m->dict, &it))
        if (!fn(user, (zarn_remote_event *)zarn_value_data(v)))
            return;
}

int zarn_event_map_add_event(zarn_event_map *m, const zarn_slog_metadata *md, void *client_data,
                             zarn_remote_event **out)
{
    if (out)
        *out = nullptr;
    if (!m || !md)
        return ZARN_ERR_LOGIC;
    uint32_t n = md->event_data.count;
    char **texts = (char **)md->event_data.elements;
    if (n == 0 || !texts)
        return ZARN_ERR_UNRESOLVED;
    if (n > ZARN_EP_MAX_TYPES)
        return ZARN_ERR_TYPE_STRING;
    zarn_allocator *a = m->instrument->allocator;
    zarn_type **types = (zarn_type **)a->alloc(a, n * sizeof *types);
    if (!types)
        return ZARN_ERR_NOMEM;
    int st = 0;
    for (uint32_t i = 0; i < n && !st; i++) {
        const char *c = texts[i];
        types[i] = nullptr;
        if (!c) {
            st = ZARN_ERR_UNRESOLVED;
            break;
        }
        st = zarn_type_parse2(m->instrument->namespace_, &c, nullptr, &types[i]);
        if (!st && !types[i])
            st = ZARN_ERR_UNRESOLVED;
    }
    zarn_event *ev = nullptr;
    if (!st)
        st = zarn_cfg_get_event(m->instrument, n, types, &ev);
    a->free(a, types);
    if (st)
        return st;
    zarn_slot k = id_slot(md->eid);
    zarn_value *v = zarn_dict_get(&m->dict, &k);
    if (!v)
        return ZARN_ERR_NOMEM;
    zarn_remote_event *e = (zarn_remote_event *)zarn_value_data(v);
    if (e->event)
        return 1;
    e->event = ev;
    e->client_data = client_data;
    if (out)
        *out = e;
    return 0;
}

zarn_remote_event *zarn_event_map_lookup(zarn_event_map *m, uint64_t remote_id)
{
    if (!m)
        return nullptr;
    zarn_slot k = id_slot(remote_id);
    zarn_value *v = zarn_dict_lookup(&m->dict, &k);
    return v ? (zarn_remote_event *)zarn_value_data(v) : nullptr;
}

} // extern "C"
