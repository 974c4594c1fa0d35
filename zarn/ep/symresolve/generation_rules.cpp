// How the operations change generations: update, clear, clone, delete,
// taking the current generation, and flush.  A closed generation was
// referred to by an event and is never changed again.
#include "symresolve_state.h"

using namespace zarn_symresolve;

namespace {

// Starts a new generation holding a copy of the newest one's mappings.
int gen_new_copy(zarn_allocator *a, mm_space *s, mm_generation **out)
{
    mm_generation *g;
    if (gen_new(s, &g))
        return ZARN_ERR_NOMEM;
    const mm_generation *prev = &gens_of(s)[s->gens.count - 2];
    if (gen_copy_mappings(a, g, prev)) {
        gen_pop(a, s);
        return ZARN_ERR_NOMEM;
    }
    *out = g;
    return 0;
}

} // namespace

int symresolve_mm_update(symresolve_state *st, uint64_t space, uint64_t start, uint64_t length,
                         uint64_t file_offset, const char *file_name)
{
    if (length == 0 || range_overflows(start, length))
        return ZARN_ERR_LOGIC;
    mm_space *s = space_find(st, space);
    if (!s) {
        int status = symresolve_address_space_clear(st, space, space);
        if (status)
            return status;
        s = space_find(st, space);
    }
    mm_generation *g = newest_gen(s);
    if (!g)
        return ZARN_ERR_LOGIC;
    bool fresh = false;
    if (g->closed || is_marker_gen(g)) {
        if (gen_new_copy(st->allocator, s, &g))
            return ZARN_ERR_NOMEM;
        fresh = true;
    }
    int status = insert_mapping(st->allocator, g, start, length, file_offset, file_name);
    if (status && fresh)
        gen_pop(st->allocator, s);
    return status;
}

int symresolve_address_space_clear(symresolve_state *st, uint64_t space, uint64_t parent)
{
    mm_space *s;
    if (space_get(st, space, &s))
        return ZARN_ERR_NOMEM;
    drop_open_gens(st->allocator, s);
    const mm_generation *newest = newest_gen(s);
    if (newest && is_marker_gen(newest, MARK_CLEARED))
        return 0;
    mm_generation *g;
    if (gen_new(s, &g))
        return ZARN_ERR_NOMEM;
    g->parent = parent;
    mm_space *p = space_find(st, parent);
    if (p && p->gens.count)
        g->base = newest_gen(p)->number;
    if (gen_add_marker(st->allocator, g, MARK_CLEARED, parent)) {
        gen_pop(st->allocator, s);
        return ZARN_ERR_NOMEM;
    }
    return 0;
}

int symresolve_address_space_clone(symresolve_state *st, uint64_t source, uint64_t space)
{
    if (source == space)
        return ZARN_ERR_LOGIC;
    mm_space *src = space_find(st, source);
    if (!src)
        return 0;
    const mm_generation *sg = newest_gen(src);
    if (!sg || !sg->mappings.count || is_marker_gen(sg, MARK_DELETED))
        return ZARN_ERR_LOGIC;
    const bool marker = is_marker_gen(sg);
    int status = symresolve_address_space_clear(st, space, sg->parent);
    if (status || marker)
        return status;
    // The clear may have added to the table, never to the source's generations.
    sg = newest_gen(src);
    mm_space *s = space_find(st, space);
    mm_generation *g;
    if (gen_new(s, &g))
        return ZARN_ERR_NOMEM;
    if (gen_copy_mappings(st->allocator, g, sg)) {
        gen_pop(st->allocator, s);
        return ZARN_ERR_NOMEM;
    }
    return 0;
}

int symresolve_address_space_delete(symresolve_state *st, uint64_t space)
{
    mm_space *s = space_find(st, space);
    if (!s)
        return 0;
    drop_open_gens(st->allocator, s);
    if (!s->gens.count) {
        space_remove(st, s);
        return 0;
    }
    if (is_marker_gen(newest_gen(s), MARK_DELETED))
        return 0;
    mm_generation *g;
    if (gen_new(s, &g))
        return ZARN_ERR_NOMEM;
    if (gen_add_marker(st->allocator, g, MARK_DELETED, 0)) {
        gen_pop(st->allocator, s);
        return ZARN_ERR_NOMEM;
    }
    g->closed = true;
    return 0;
}

int symresolve_mm_current_gen(symresolve_state *st, uint64_t space, uint64_t *generation)
{
    *generation = 0;
    mm_space *s = space_find(st, space);
    if (!s || !s->gens.count)
        return 0;
    mm_generation *g = newest_gen(s);
    mm_space *p = g->parent != space ? space_find(st, g->parent) : nullptr;
    if (p && p->gens.count) {
        mm_generation *pg = newest_gen(p);
        pg->closed = true;
        if (pg->number != g->base) {
            if (g->closed && gen_new_copy(st->allocator, s, &g))
                return ZARN_ERR_NOMEM;
            g->base = pg->number;
        }
    }
    g->closed = true;
    *generation = g->number;
    return 0;
}

int symresolve_mm_flush(symresolve_state *st)
{
    zarn_hashtbl_iter it;
    zarn_hashtbl_iter_init(st->spaces, &it);
    int more = zarn_hashtbl_iter_next(st->spaces, &it);
    while (more) {
        auto *s = static_cast<mm_space *>(it.value);
        // Step past the entry before it may be unlinked.
        more = zarn_hashtbl_iter_next(st->spaces, &it);
        mm_generation *g = newest_gen(s);
        if (!g || !g->mappings.count || is_marker_gen(g, MARK_DELETED)) {
            space_remove(st, s);
            continue;
        }
        uint32_t last = s->gens.count - 1;
        for (uint32_t i = 0; i < last; i++)
            gen_free(st->allocator, &gens_of(s)[i]);
        if (last) {
            gens_of(s)[0] = gens_of(s)[last];
            s->gens.count = 1;
        }
    }
    return 0;
}
