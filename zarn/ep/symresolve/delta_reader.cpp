// Applying delta entries received from another state: the entries must
// come in the writer's order, and nothing out of order is applied.
#include <string.h>

#include "symresolve_state.h"

using namespace zarn_symresolve;

namespace {

struct entry {
    uint64_t start, len, file_offset;
    const char *name;
};

entry read_entry(const delta_layout &l, const char *e)
{
    entry r;
    memcpy(&r.start, e + l.start_off, sizeof r.start);
    memcpy(&r.len, e + l.len_off, sizeof r.len);
    memcpy(&r.file_offset, e + l.offset_off, sizeof r.file_offset);
    memcpy(&r.name, e + l.name_off, sizeof r.name);
    return r;
}

struct reader {
    symresolve_state *st;
    mm_space *space;  // the selected space
    bool in_gen;      // its newest generation is being filled

    mm_generation *gen() { return in_gen ? newest_gen(space) : nullptr; }
    void close()
    {
        if (in_gen)
            newest_gen(space)->closed = true;
        in_gen = false;
    }

    int control(const entry &e)
    {
        zarn_allocator *a = st->allocator;
        mm_generation *g = gen();
        switch (e.start) {
        case 0:
            close();
            return space_get(st, e.file_offset, &space) ? ZARN_ERR_NOMEM : 0;
        case 1: {
            close();
            if (!space)
                return ZARN_ERR_LOGIC;
            const mm_generation *prev = newest_gen(space);
            if (e.file_offset != (prev ? prev->number + 1 : 0))
                return ZARN_ERR_LOGIC;
            if (gen_new(space, &g))
                return ZARN_ERR_NOMEM;
            in_gen = true;
            return 0;
        }
        case 2:
            if (!g)
                return ZARN_ERR_LOGIC;
            g->base = e.file_offset;
            return 0;
        case MARK_CLEARED:
        case MARK_DELETED:
            // A marker is its generation's only entry.
            if (!g || g->mappings.count)
                return ZARN_ERR_LOGIC;
            if (e.start == MARK_CLEARED)
                g->parent = e.file_offset;
            return gen_add_marker(a, g, e.start, e.file_offset);
        default:
            return ZARN_ERR_LOGIC;
        }
    }

    int mapping(const entry &e)
    {
        mm_generation *g = gen();
        if (!g || space->gens.count < 2)
            return ZARN_ERR_LOGIC;
        if (g->mappings.count) {
            if (is_marker_gen(g))
                return ZARN_ERR_LOGIC;
        } else if (gen_copy_mappings(st->allocator, g, &gens_of(space)[space->gens.count - 2])) {
            return ZARN_ERR_NOMEM;
        }
        return insert_mapping(st->allocator, g, e.start, e.len, e.file_offset, e.name);
    }
};

} // namespace

int symresolve_mm_delta(symresolve_state *st, const void *delta)
{
    const delta_layout &l = st->layout;
    const auto *list =
        reinterpret_cast<const zarn_dynarray *>(static_cast<const char *>(delta) + l.list_offset);
    if (list->count && !list->elements)
        return ZARN_ERR_LOGIC;
    reader r = {st, nullptr, false};
    const char *e = static_cast<const char *>(list->elements);
    for (uint32_t i = 0; i < list->count; i++, e += l.entry_size) {
        entry x = read_entry(l, e);
        int status = x.len ? r.mapping(x) : r.control(x);
        if (status)
            return status;
    }
    r.close();
    return 0;
}
