// Writing the generations that events referred to as delta entries, so
// they travel with a snapshot.  Each entry owns a copy of its file name:
// the table is an ordinary value, released by whoever clears it.
#include <string.h>

#include "symresolve_state.h"

using namespace zarn_symresolve;

namespace {

zarn_dynarray *delta_list(const symresolve_state *st, void *delta)
{
    return reinterpret_cast<zarn_dynarray *>(static_cast<char *>(delta) + st->layout.list_offset);
}

int append_entry(const symresolve_state *st, zarn_dynarray *list, uint64_t start, uint64_t len,
                 uint64_t file_offset, const char *name)
{
    const delta_layout &l = st->layout;
    uint32_t n = list->count;
    if (n == UINT32_MAX)
        return ZARN_ERR_NOMEM;
    int status = zarn_vm_dynarray_set_size(list, n + 1, l.list_type);
    if (status)
        return status;
    char *e = static_cast<char *>(list->elements) + (size_t)n * l.entry_size;
    memcpy(e + l.start_off, &start, sizeof start);
    memcpy(e + l.len_off, &len, sizeof len);
    memcpy(e + l.offset_off, &file_offset, sizeof file_offset);
    if (name) {
        char *copy = nullptr;
        if (zarn_value_store_string(&copy, name, zarn_type_allocator(l.list_type))) {
            zarn_vm_dynarray_set_size(list, n, l.list_type);
            return ZARN_ERR_NOMEM;
        }
        memcpy(e + l.name_off, &copy, sizeof copy);
    }
    return 0;
}

// The entries of one space's generations up to `last`; 0 or the status
// of the first failed append.
int write_space(const symresolve_state *st, zarn_dynarray *list, mm_space *s, uint32_t last)
{
    bool selected = false;
    for (uint32_t i = 0; i <= last; i++) {
        mm_generation *g = &gens_of(s)[i];
        if (g->emitted)
            continue;
        int status = 0;
        if (!selected)
            status = append_entry(st, list, 0, 0, s->id, nullptr);
        selected = true;
        if (!status)
            status = append_entry(st, list, 1, 0, g->number, nullptr);
        if (!status)
            status = append_entry(st, list, 2, 0, g->base, nullptr);
        const mm_mapping *m = mappings_of(g);
        for (uint32_t k = 0; !status && k < g->mappings.count; k++)
            status = append_entry(st, list, m[k].start, m[k].length, m[k].file_offset, m[k].file_name);
        if (status)
            return status;
    }
    return 0;
}

} // namespace

int symresolve_mm_gen_delta(symresolve_state *st, void *delta)
{
    if (!st->delta_entry_type) {
        st->errhandler("Warning: Attempting to generate delta when no output table type provided",
                       st->errhandler_arg);
        return 0;
    }
    zarn_dynarray *list = delta_list(st, delta);
    int first = 0;
    zarn_hashtbl_iter it;
    zarn_hashtbl_iter_init(st->spaces, &it);
    while (zarn_hashtbl_iter_next(st->spaces, &it)) {
        auto *s = static_cast<mm_space *>(it.value);
        uint32_t last = s->gens.count;
        while (last && !gens_of(s)[last - 1].closed)
            last--;
        if (!last || gens_of(s)[last - 1].emitted)
            continue;
        last--;
        // A space is written whole or not at all, so the next snapshot
        // sends its generations again in order.
        uint32_t mark = list->count;
        int status = write_space(st, list, s, last);
        if (status) {
            zarn_vm_dynarray_set_size(list, mark, st->layout.list_type);
            if (!first)
                first = status;
            continue;
        }
        for (uint32_t i = 0; i <= last; i++)
            gens_of(s)[i].emitted = true;
    }
    return first;
}

void symresolve_mm_clear_delta(symresolve_state *st, void *delta)
{
    zarn_vm_dynarray_set_size(delta_list(st, delta), 0, st->layout.list_type);
}
