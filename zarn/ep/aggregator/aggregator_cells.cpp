// The cell operations (count, set, sum, min, max, avg): each changes one
// cell from the first argument slot.  Setval cells are {is_set, value},
// avgval cells {count, total}, laid out by their declared types.  In
// aggregate's column pass (merge) zero sums and unset arguments leave
// the cell untouched.
#include <string.h>
#include <type_traits>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

inline uint64_t ld64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline void st64(void *p, uint64_t v) { memcpy(p, &v, 8); }
inline double ldd(const void *p)
{
    double v;
    memcpy(&v, p, 8);
    return v;
}
inline void std_(void *p, double v) { memcpy(p, &v, 8); }

zarn_attr *attr_named(zarn_type *t, const char *name)
{
    zarn_type *u = t ? zarn_type_look_through(t) : NULL;
    return u ? zarn_type_attr_by_name(u, name) : NULL;
}

struct cell_layout {
    uint32_t first;  // is_set or count
    uint32_t second; // value or total
    zarn_type *second_type;
};

bool layout_of(zarn_type *t, const char *a, const char *b, cell_layout *out)
{
    zarn_attr *x = attr_named(t, a), *y = attr_named(t, b);
    if (!x || !y)
        return false;
    out->first = x->offset;
    out->second = y->offset;
    out->second_type = attr_type(y);
    return true;
}

bool is_set(const void *cell, const cell_layout &l) { return *((const uint8_t *)cell + l.first) != 0; }

void mark_set(void *cell, const cell_layout &l) { *((uint8_t *)cell + l.first) = 1; }

// Stores A into a setval's value, or a plain field: strings and blobs are
// copied before the old value goes, so a cell set from itself keeps it.
void store_into(zarn_type *t, void *m, const zarn_slot *a)
{
    zarn_value_store_type(t, m, a, zarn_type_allocator(t));
}

// The value of an extreme, as the 64 bits of T.
template <typename T> T as(uint64_t bits)
{
    T v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// min and max on a setval cell: an unset cell takes the argument; a set
// one is replaced by a smaller (larger) one.  From a setval argument, a
// missing row (NULL) or an unset one leaves the cell alone.
template <typename T, bool is_min, bool from_setval> bool extreme(const op_call &c)
{
    cell_layout l;
    if (!layout_of(c.cell_type, "is_set", "value", &l))
        return false;
    uint64_t av;
    if (from_setval) {
        const void *arg = zarn_slot_get_ptr(&c.args[0], 0);
        if (!arg || !is_set(arg, l))
            return false;
        av = ld64((const char *)arg + l.second);
    } else {
        av = zarn_slot_get_u64(&c.args[0]);
    }
    char *xv = (char *)c.cell + l.second;
    if (!is_set(c.cell, l)) {
        mark_set(c.cell, l);
        st64(xv, av);
        return true;
    }
    T a = as<T>(av), cur = as<T>(ld64(xv));
    if (is_min ? a < cur : a > cur)
        st64(xv, av);
    return true;
}

} // namespace

bool apply_nothing(const op_call &) { return false; }

bool apply_count32(const op_call &c)
{
    uint32_t v;
    memcpy(&v, c.cell, 4);
    v++;
    memcpy(c.cell, &v, 4);
    return true;
}

bool apply_count64(const op_call &c)
{
    st64(c.cell, ld64(c.cell) + 1);
    return true;
}

bool apply_set_setval(const op_call &c)
{
    cell_layout l;
    if (!layout_of(c.cell_type, "is_set", "value", &l))
        return false;
    store_into(l.second_type, (char *)c.cell + l.second, &c.args[0]);
    mark_set(c.cell, l);
    return true;
}

bool apply_set(const op_call &c)
{
    store_into(c.cell_type, c.cell, &c.args[0]);
    return true;
}

bool apply_copy_setval(const op_call &c)
{
    cell_layout l;
    const char *src = (const char *)zarn_slot_get_ptr(&c.args[0], 0);
    if (!src || !layout_of(c.cell_type, "is_set", "value", &l) || !is_set(src, l))
        return false;
    zarn_slot v = {};
    zarn_value_load_type(zarn_type_look_through(l.second_type), src + l.second, &v);
    store_into(l.second_type, (char *)c.cell + l.second, &v);
    mark_set(c.cell, l);
    return true;
}

bool apply_set_deep(const op_call &c)
{
    if (c.merge)
        return false;
    zarn_type *t = zarn_type_look_through(c.cell_type);
    const void *src = zarn_slot_get_ptr(&c.args[0], 0);
    if (!t)
        return false;
    if (t->kind == ZARN_KIND_STRUCT || t->kind == ZARN_KIND_DICT || t->kind == ZARN_KIND_FIXARRAY ||
        t->kind == ZARN_KIND_DYNARRAY) {
        if (t->kind == ZARN_KIND_FIXARRAY)
            src = zarn_slot_get_ptr(&c.args[0], 1);
        else if (t->kind == ZARN_KIND_DYNARRAY)
            return zarn_value_store_type(t, c.cell, &c.args[0], zarn_type_allocator(t)) == 0;
        if (!src || src == c.cell)
            return false;
        // A deep copy: dictionaries keep their rows.
        zarn_value_release(t, c.cell);
        memset(c.cell, 0, t->size);
        zarn_value_copy(t, c.cell, src, zarn_type_allocator(t));
    } else {
        store_into(c.cell_type, c.cell, &c.args[0]);
    }
    return true;
}

bool apply_sum_int(const op_call &c)
{
    uint64_t v = zarn_slot_get_u64(&c.args[0]);
    if (c.merge && v == 0)
        return false;
    st64(c.cell, ld64(c.cell) + v);
    return true;
}

bool apply_sum_double(const op_call &c)
{
    double v = zarn_slot_get_double(&c.args[0]);
    if (c.merge && v == 0.0)
        return false;
    std_(c.cell, ldd(c.cell) + v);
    return true;
}

bool apply_min_s64(const op_call &c) { return extreme<int64_t, true, false>(c); }
bool apply_min_u64(const op_call &c) { return extreme<uint64_t, true, false>(c); }
bool apply_min_double(const op_call &c) { return extreme<double, true, false>(c); }
bool apply_min_setval_s64(const op_call &c) { return extreme<int64_t, true, true>(c); }
bool apply_min_setval_u64(const op_call &c) { return extreme<uint64_t, true, true>(c); }
bool apply_min_setval_double(const op_call &c) { return extreme<double, true, true>(c); }
bool apply_max_s64(const op_call &c) { return extreme<int64_t, false, false>(c); }
bool apply_max_u64(const op_call &c) { return extreme<uint64_t, false, false>(c); }
bool apply_max_double(const op_call &c) { return extreme<double, false, false>(c); }
bool apply_max_setval_s64(const op_call &c) { return extreme<int64_t, false, true>(c); }
bool apply_max_setval_u64(const op_call &c) { return extreme<uint64_t, false, true>(c); }
bool apply_max_setval_double(const op_call &c) { return extreme<double, false, true>(c); }

// One more value into an avgval cell: its count and its total (64-bit
// integer or double).
template <class T>
bool average(const op_call &c)
{
    cell_layout l;
    if (!layout_of(c.cell_type, "count", "total", &l))
        return false;
    char *cnt = (char *)c.cell + l.first, *tot = (char *)c.cell + l.second;
    st64(cnt, ld64(cnt) + 1);
    if constexpr (std::is_same<T, double>::value)
        std_(tot, ldd(tot) + zarn_slot_get_double(&c.args[0]));
    else
        st64(tot, ld64(tot) + zarn_slot_get_u64(&c.args[0]));
    return true;
}

bool apply_avg_int(const op_call &c) { return average<uint64_t>(c); }
bool apply_avg_double(const op_call &c) { return average<double>(c); }

// From an avgval argument: a missing row or an empty one adds nothing.
bool apply_avg_merge_int(const op_call &c)
{
    cell_layout l;
    if (!layout_of(c.cell_type, "count", "total", &l))
        return false;
    char *cnt = (char *)c.cell + l.first, *tot = (char *)c.cell + l.second;
    const char *a = (const char *)zarn_slot_get_ptr(&c.args[0], 0);
    if (!a || ld64(a + l.first) == 0)
        return false;
    st64(cnt, ld64(cnt) + ld64(a + l.first));
    st64(tot, ld64(tot) + ld64(a + l.second));
    return true;
}

bool apply_avg_merge_double(const op_call &c)
{
    cell_layout l;
    if (!layout_of(c.cell_type, "count", "total", &l))
        return false;
    char *cnt = (char *)c.cell + l.first, *tot = (char *)c.cell + l.second;
    const char *a = (const char *)zarn_slot_get_ptr(&c.args[0], 0);
    if (!a || ld64(a + l.first) == 0)
        return false;
    st64(cnt, ld64(cnt) + ld64(a + l.first));
    std_(tot, ldd(tot) + ldd(a + l.second));
    return true;
}

} // namespace zarn_agg
