// Inserting a mapping into a generation: the new range replaces what was
// mapped there; neighbours continuing the same file merge with it.
#include <string.h>

#include "symresolve_state.h"

namespace zarn_symresolve {

namespace {

bool same_name(const char *x, const char *y)
{
    return x == y || (x && y && strcmp(x, y) == 0);
}

struct new_range {
    uint64_t start, end, file_offset;
    const char *name;
};

// Maps the same file at the same relative offset, overlapping or touching.
bool merges(const mm_mapping &m, const new_range &r)
{
    return same_name(m.file_name, r.name) && m.file_offset - m.start == r.file_offset - r.start &&
           m.start <= r.end && m.start + m.length >= r.start;
}

} // namespace

int insert_mapping(zarn_allocator *a, mm_generation *g, uint64_t start, uint64_t length,
                   uint64_t file_offset, const char *file_name)
{
    if (length == 0 || range_overflows(start, length))
        return ZARN_ERR_LOGIC;
    const new_range r = {start, start + length, file_offset, file_name};
    mm_mapping *old = mappings_of(g);
    const uint32_t n = g->mappings.count;

    // Every allocation first, so a failure leaves the generation as it was.
    char *name = nullptr;
    char *split_name = nullptr;
    if (file_name && !(name = copy_name(a, file_name)))
        return ZARN_ERR_NOMEM;
    for (uint32_t i = 0; i < n; i++) {
        const mm_mapping &m = old[i];
        if (m.start < r.start && m.start + m.length > r.end && !merges(m, r) && m.file_name) {
            if (!(split_name = copy_name(a, m.file_name))) {
                a->free(a, name);
                return ZARN_ERR_NOMEM;
            }
        }
    }
    if ((uint64_t)n + 2 > UINT32_MAX / sizeof(mm_mapping)) {
        a->free(a, name);
        a->free(a, split_name);
        return ZARN_ERR_NOMEM;
    }
    auto *out = static_cast<mm_mapping *>(a->alloc(a, ((size_t)n + 2) * sizeof(mm_mapping)));
    if (!out) {
        a->free(a, name);
        a->free(a, split_name);
        return ZARN_ERR_NOMEM;
    }

    uint64_t lo = r.start, hi = r.end;
    uint32_t k = 0;
    bool placed = false;
    auto place = [&]() {
        if (!placed)
            out[k++] = {lo, hi - lo, r.file_offset - (r.start - lo), name, nullptr};
        placed = true;
    };
    for (uint32_t i = 0; i < n; i++) {
        mm_mapping m = old[i];
        const uint64_t end = m.start + m.length;
        if (merges(m, r)) {
            lo = m.start < lo ? m.start : lo;
            hi = end > hi ? end : hi;
            free_mapping(a, &m);
        } else if (end <= r.start) {
            out[k++] = m;
        } else if (m.start >= r.end) {
            place();
            out[k++] = m;
        } else {
            const bool left = m.start < r.start, right = end > r.end;
            if (left)
                out[k++] = {m.start, r.start - m.start, m.file_offset, m.file_name, m.object};
            if (right) {
                place();
                char *rn = left ? split_name : m.file_name;
                out[k++] = {r.end, end - r.end, m.file_offset + (r.end - m.start), rn, m.object};
            }
            if (!left && !right)
                free_mapping(a, &m);
        }
    }
    place();
    a->free(a, g->mappings.buf);
    g->mappings.buf = out;
    g->mappings.count = k;
    g->mappings.capacity = n + 2;
    return 0;
}

} // namespace zarn_symresolve
