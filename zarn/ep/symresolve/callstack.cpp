// Call-stack resolution into frame records.  Symbols are not looked up in
// the maps: every frame resolves to the "[unmapped]" placeholder, which
// gets one row in the symbol index table.
#include <string.h>

#include "symresolve_state.h"

namespace {

const char unmapped[] = "[unmapped]";
const char no_source[] = "[SOURCE INFO NOT FOUND]";

// Linux perf call-chain context markers (kernel, user), not addresses.
constexpr uint64_t context_kernel = (uint64_t)-128;
constexpr uint64_t context_user = (uint64_t)-512;

enum field_id {
    F_OBJECT_NAME, F_OBJECT_ADDRESS, F_SYMBOL_NAME, F_SYMBOL_OFFSET, F_SYMBOL_INDEX, F_LINEINFO_INDEX,
    F_STACK_INDEX, F_ORIGINAL_ADDRESS, F_SOURCE_NAME, F_LINE_NUMBER, F_COLUMN_NUMBER, F_COUNT
};

// The fields of "zarn.mm_sym_resolve_fields".
const struct {
    const char *name;
    uint32_t kind;
} known_fields[F_COUNT] = {
    {"object_name", ZARN_KIND_STRING}, {"object_address", ZARN_KIND_U64},
    {"symbol_name", ZARN_KIND_STRING}, {"symbol_offset", ZARN_KIND_U64},
    {"symbol_index", ZARN_KIND_U64},   {"lineinfo_index", ZARN_KIND_U64},
    {"stack_index", ZARN_KIND_U64},    {"original_address", ZARN_KIND_U64},
    {"source_name", ZARN_KIND_STRING}, {"line_number", ZARN_KIND_U64},
    {"column_number", ZARN_KIND_U64},
};

struct field {
    field_id id;
    uint32_t offset;
};

struct field_map {
    field fields[F_COUNT];
    uint32_t count;
};

// 1 for a name outside the known fields, a kind other than its own, or a
// name given twice.
int map_fields(zarn_type *elem, field_map *out)
{
    out->count = 0;
    for (uint32_t i = 0; i < elem->count; i++) {
        const zarn_attr *at = &elem->attrs[i];
        if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)
            continue;
        int id = 0;
        while (id < F_COUNT && strcmp(known_fields[id].name, at->ident->name) != 0)
            id++;
        if (id == F_COUNT || out->count == F_COUNT || !at->ident->children)
            return ZARN_ERR_LOGIC;
        zarn_type *t = zarn_type_look_through(at->ident->children->type);
        if (!t || t->kind != known_fields[id].kind)
            return ZARN_ERR_LOGIC;
        for (uint32_t k = 0; k < out->count; k++)
            if (out->fields[k].id == id)
                return ZARN_ERR_LOGIC;
        out->fields[out->count++] = {static_cast<field_id>(id), at->offset};
    }
    return 0;
}

// Sizes records (elements of elem) to n: new ones constructed, dropped
// ones released.  Works without the namespace lock, as evaluation runs.
int records_resize(zarn_dynarray *records, uint32_t n, zarn_type *elem)
{
    zarn_allocator *a = zarn_type_allocator(elem);
    const size_t es = elem->size;
    char *base = static_cast<char *>(records->elements);
    if (n <= records->count) {
        for (uint32_t i = n; i < records->count; i++)
            zarn_value_release(elem, base + (size_t)i * es);
        records->count = n;
        return 0;
    }
    if (n > records->capacity) {
        uint64_t cap = (uint64_t)records->capacity * 2;
        if (cap < n || cap > UINT32_MAX)
            cap = n;
        uint64_t bytes = cap * es;
        if (!a || bytes > SIZE_MAX)
            return ZARN_ERR_NOMEM;
        void *p = a->realloc(a, records->elements, bytes ? (size_t)bytes : 1);
        if (!p)
            return ZARN_ERR_NOMEM;
        records->elements = p;
        records->capacity = (uint32_t)cap;
        base = static_cast<char *>(p);
    }
    memset(base + (size_t)records->count * es, 0, (size_t)(n - records->count) * es);
    while (records->count < n) {
        int status = zarn_value_construct(elem, base + (size_t)records->count * es, nullptr);
        records->count++;
        if (status)
            return status;
    }
    return 0;
}

void put_u64(char *record, uint32_t offset, uint64_t v) { memcpy(record + offset, &v, sizeof v); }

int put_string(char *record, uint32_t offset, const char *text, zarn_allocator *a)
{
    char *s;
    memcpy(&s, record + offset, sizeof s);
    int status = zarn_value_store_string(&s, text, a);
    memcpy(record + offset, &s, sizeof s);
    return status;
}

// The placeholder's row {index, "[unmapped]", "[unmapped]", 0}, added when
// the table lacks it (it may have been cleared since the last call).
int put_index_row(zarn_dict *symindex, uint64_t index)
{
    const zarn_type *dt = symindex->type;
    if (!dt || dt->count != 1 || !dt->keys[0]->ident->children)
        return ZARN_ERR_LOGIC;
    const zarn_type *kt = zarn_type_look_through(dt->keys[0]->ident->children->type);
    if (!kt || kt->kind != ZARN_KIND_U64)
        return ZARN_ERR_LOGIC;
    zarn_slot key = {};
    zarn_slot_set_u64(&key, index);
    if (zarn_dict_lookup(symindex, &key))
        return 0;
    zarn_value *row = zarn_dict_get(symindex, &key);
    if (!row)
        return ZARN_ERR_NOMEM;
    zarn_allocator *a = zarn_type_allocator(row->type);
    zarn_slot name = {};
    zarn_slot_set_ptr(&name, 0, unmapped);
    int status = zarn_value_store(row->type, zarn_value_data(row), "name", &name, a);
    if (!status)
        status = zarn_value_store(row->type, zarn_value_data(row), "object_name", &name, a);
    if (status)
        zarn_dict_remove(symindex, row);
    return status;
}

int fill_record(char *record, const field_map &map, uint64_t frame, uint64_t position,
                const zarn_symresolve::placeholder &ph, zarn_allocator *a)
{
    for (uint32_t i = 0; i < map.count; i++) {
        const uint32_t off = map.fields[i].offset;
        int status = 0;
        switch (map.fields[i].id) {
        case F_OBJECT_NAME: status = put_string(record, off, unmapped, a); break;
        case F_SYMBOL_NAME: status = put_string(record, off, unmapped, a); break;
        case F_SOURCE_NAME: status = put_string(record, off, no_source, a); break;
        case F_SYMBOL_INDEX: put_u64(record, off, ph.index); break;
        case F_LINEINFO_INDEX: put_u64(record, off, UINT64_MAX); break;
        case F_OBJECT_ADDRESS: put_u64(record, off, ph.address); break;
        case F_SYMBOL_OFFSET: put_u64(record, off, frame - ph.address); break;
        case F_STACK_INDEX: put_u64(record, off, position); break;
        case F_ORIGINAL_ADDRESS: put_u64(record, off, frame); break;
        case F_LINE_NUMBER:
        case F_COLUMN_NUMBER: put_u64(record, off, 0); break;
        case F_COUNT: break;
        }
        if (status)
            return status;
    }
    return 0;
}

} // namespace

int symresolve_callstack(symresolve_state *st, uint64_t generation, uint64_t space, const zarn_dynarray *frames,
                         zarn_type *record_type, zarn_dynarray *records)
{
    // The record type may be given as the records' array type.
    zarn_type *elem = zarn_type_look_through(record_type);
    if (elem && elem->kind == ZARN_KIND_DYNARRAY)
        elem = elem->base ? zarn_type_look_through(elem->base->type) : nullptr;
    if (!elem || elem->kind != ZARN_KIND_STRUCT || !elem->align)
        return ZARN_ERR_LOGIC;
    const uint32_t n = frames->count;
    if (n == 0)
        return records_resize(records, 0, elem);
    if (!frames->elements)
        return ZARN_ERR_LOGIC;
    field_map map;
    int status = map_fields(elem, &map);
    if (status)
        return status;
    if (!st->unmapped.made) {
        st->unmapped.made = true;
        st->unmapped.address = 0;
        st->unmapped.index = st->next_symbol_index++;
    }
    if (st->symindex && (status = put_index_row(st->symindex, st->unmapped.index)) != 0)
        return status;
    if ((status = records_resize(records, n, elem)) != 0) {
        records_resize(records, 0, elem);
        return status;
    }
    zarn_allocator *a = zarn_type_allocator(elem);
    uint32_t written = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t frame;
        memcpy(&frame, static_cast<const char *>(frames->elements) + (size_t)i * sizeof frame, sizeof frame);
        if (frame == context_kernel || frame == context_user)
            continue;
        char *record = static_cast<char *>(records->elements) + (size_t)written * elem->size;
        if ((status = fill_record(record, map, frame, written, st->unmapped, a)) != 0)
            break;
        written++;
    }
    // A failure leaves no half-filled records behind.
    records_resize(records, status ? 0 : written, elem);
    return status;
}
