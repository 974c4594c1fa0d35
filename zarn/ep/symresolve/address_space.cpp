// Address spaces and their generations: lookup, creation, appending,
// copying and dropping.
#include <string.h>

#include "symresolve_state.h"

namespace zarn_symresolve {

mm_space *space_find(symresolve_state *st, uint64_t id)
{
    return static_cast<mm_space *>(zarn_hashtbl_lookup(st->spaces, &id));
}

int space_get(symresolve_state *st, uint64_t id, mm_space **out)
{
    *out = space_find(st, id);
    if (*out)
        return 0;
    zarn_allocator *a = st->allocator;
    auto *s = static_cast<mm_space *>(a->alloc(a, sizeof(mm_space)));
    if (!s)
        return ZARN_ERR_NOMEM;
    s->id = id;
    zarn_array_init(&s->gens, a, sizeof(mm_generation));
    if (zarn_hashtbl_insert(st->spaces, &s->id, s)) {
        a->free(a, s);
        return ZARN_ERR_NOMEM;
    }
    *out = s;
    return 0;
}

void gen_free(zarn_allocator *a, mm_generation *g)
{
    mm_mapping *m = mappings_of(g);
    for (uint32_t i = 0; i < g->mappings.count; i++)
        free_mapping(a, &m[i]);
    zarn_array_release(&g->mappings);
}

void space_free(zarn_allocator *a, mm_space *s)
{
    mm_generation *g = gens_of(s);
    for (uint32_t i = 0; i < s->gens.count; i++)
        gen_free(a, &g[i]);
    zarn_array_release(&s->gens);
    a->free(a, s);
}

void space_remove(symresolve_state *st, mm_space *s)
{
    zarn_hashtbl_remove(st->spaces, &s->id, nullptr, nullptr);
    space_free(st->allocator, s);
}

int gen_new(mm_space *s, mm_generation **out)
{
    mm_generation g = {};
    const mm_generation *prev = newest_gen(s);
    if (prev) {
        g.number = prev->number + 1;
        g.parent = prev->parent;
        g.base = prev->parent == s->id ? g.number : prev->base;
    }
    zarn_array_init(&g.mappings, s->gens.allocator, sizeof(mm_mapping));
    if (zarn_array_append(&s->gens, &g))
        return ZARN_ERR_NOMEM;
    *out = newest_gen(s);
    return 0;
}

int gen_copy_mappings(zarn_allocator *a, mm_generation *dst, const mm_generation *src)
{
    if (is_marker_gen(src) || !src->mappings.count)
        return 0;
    uint32_t n = src->mappings.count;
    if (zarn_array_capacity_set(&dst->mappings, dst->mappings.count + n))
        return ZARN_ERR_NOMEM;
    const mm_mapping *from = static_cast<const mm_mapping *>(src->mappings.buf);
    const uint32_t first = dst->mappings.count;
    for (uint32_t i = 0; i < n; i++) {
        mm_mapping m = from[i];
        m.file_name = nullptr;
        if (from[i].file_name && !(m.file_name = copy_name(a, from[i].file_name))) {
            while (dst->mappings.count > first)
                free_mapping(a, &mappings_of(dst)[--dst->mappings.count]);
            return ZARN_ERR_NOMEM;
        }
        zarn_array_append(&dst->mappings, &m);  // room was made above
    }
    return 0;
}

int gen_add_marker(zarn_allocator *a, mm_generation *g, uint64_t mark, uint64_t file_offset)
{
    mm_mapping m = {mark, 0, file_offset, nullptr, nullptr};
    return zarn_array_append(&g->mappings, &m) ? ZARN_ERR_NOMEM : 0;
}

void gen_pop(zarn_allocator *a, mm_space *s)
{
    gen_free(a, newest_gen(s));
    s->gens.count--;
}

void drop_open_gens(zarn_allocator *a, mm_space *s)
{
    while (s->gens.count && !newest_gen(s)->closed)
        gen_pop(a, s);
}

} // namespace zarn_symresolve
