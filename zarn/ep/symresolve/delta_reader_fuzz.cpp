// Fuzz target: the delta reader over any entry list.  Every 6 bytes make
// one entry (below).  What the reader accepted must be well formed, and
// writing it out again and reading that into a fresh state must rebuild
// the same generations.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zarn/zarn_lock.h>

#include "symresolve_state.h"

using namespace zarn_symresolve;

namespace {

struct Env {
    zarn_namespace *ns = nullptr;
    zarn_type *delta_type = nullptr;
};

Env &env()
{
    static Env e = [] {
        Env r;
        zarn_lib_init();
        zarn_lock();
        const char *c = "N[zarn.ADDRESS]N[zarn.PRIVATE]"
                        "S[zarn.mm_delta_entry,v[start_addr,Q,n[zarn.ADDRESS]]v[len,Q]v[file_offset,Q]v[file_name,s]]"
                        "S[zarn.mm_delta,v[delta_list,a[t[zarn.mm_delta_entry]]]]";
        if (zarn_namespace_create(zarn_stdlib_allocator, &r.ns) || zarn_type_parse2(r.ns, &c, nullptr, &r.delta_type))
            abort();
        zarn_unlock();
        return r;
    }();
    return e;
}

zarn_dynarray *list_of(symresolve_state *st, zarn_value *v)
{
    return reinterpret_cast<zarn_dynarray *>(static_cast<char *>(zarn_value_data(v)) + st->layout.list_offset);
}

// byte 0: bit 7 set: a mapping, else control code (low 3 bits);
// control: byte 1 is file_offset.  mapping: start = byte 1 pages, length
// = byte 2 pages (0xff: a length that wraps), file offset = byte 3
// pages, name by byte 4 ("a", "b" or none).
void fill(symresolve_state *st, zarn_value *v, const uint8_t *data, size_t n)
{
    static const char *names[] = {"a", "b", nullptr};
    const delta_layout &l = st->layout;
    zarn_dynarray *list = list_of(st, v);
    uint32_t count = (uint32_t)(n / 6);
    if (zarn_vm_dynarray_set_size(list, count, l.list_type))
        abort();
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *b = data + (size_t)i * 6;
        char *e = static_cast<char *>(list->elements) + (size_t)i * l.entry_size;
        uint64_t start, len, off;
        const char *name = nullptr;
        if (b[0] & 0x80) {
            start = (uint64_t)b[1] << 12;
            len = b[2] == 0xff ? UINT64_MAX - 0x800 : (uint64_t)b[2] << 12;
            off = (uint64_t)b[3] << 12;
            name = names[b[4] % 3];
        } else {
            start = b[0] & 7;
            len = 0;
            off = b[1];
        }
        memcpy(e + l.start_off, &start, 8);
        memcpy(e + l.len_off, &len, 8);
        memcpy(e + l.offset_off, &off, 8);
        // Entries point at names they do not own, as received ones may.
        memcpy(e + l.name_off, &name, sizeof name);
    }
}

void drop_names(symresolve_state *st, zarn_value *v)
{
    zarn_dynarray *list = list_of(st, v);
    const char *none = nullptr;
    for (uint32_t i = 0; i < list->count; i++)
        memcpy(static_cast<char *>(list->elements) + (size_t)i * st->layout.entry_size + st->layout.name_off, &none,
               sizeof none);
}

std::vector<std::string> closed_gens(symresolve_state *st, uint64_t id)
{
    std::vector<std::string> r;
    mm_space *s = space_find(st, id);
    if (!s)
        return r;
    uint32_t last = s->gens.count;
    while (last && !gens_of(s)[last - 1].closed)
        last--;
    for (uint32_t i = 0; i < last; i++) {
        mm_generation *g = &gens_of(s)[i];
        std::string line = std::to_string(g->number) + " " + std::to_string(g->parent) + " " + std::to_string(g->base);
        for (uint32_t k = 0; k < g->mappings.count; k++) {
            const mm_mapping &m = mappings_of(g)[k];
            line += " " + std::to_string(m.start) + "+" + std::to_string(m.length) + "@" +
                    std::to_string(m.file_offset) + (m.file_name ? m.file_name : "-");
        }
        r.push_back(line);
    }
    return r;
}

// numbered: generations still count from 0 (before a flush).
void check_well_formed(symresolve_state *st, bool numbered)
{
    zarn_hashtbl_iter it;
    zarn_hashtbl_iter_init(st->spaces, &it);
    while (zarn_hashtbl_iter_next(st->spaces, &it)) {
        mm_space *s = static_cast<mm_space *>(it.value);
        for (uint32_t i = 0; i < s->gens.count; i++) {
            mm_generation *g = &gens_of(s)[i];
            if (numbered && g->number != i)
                abort();
            const mm_mapping *m = mappings_of(g);
            for (uint32_t k = 0; k < g->mappings.count; k++) {
                if (m[k].length == 0 && g->mappings.count != 1)
                    abort();  // a marker is alone
                if (m[k].length && m[k].length > UINT64_MAX - m[k].start)
                    abort();
                if (k && m[k - 1].start + m[k - 1].length > m[k].start)
                    abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 6 * 512)
        return 0;
    Env &e = env();
    const symresolve_ops *o = symresolve_get_ops();
    symresolve_state *rx = nullptr, *copy = nullptr;
    zarn_value *in = nullptr, *out = nullptr;
    zarn_lock();
    if (o->actions_create(e.delta_type, zarn_stdlib_allocator, &rx) ||
        o->actions_create(e.delta_type, zarn_stdlib_allocator, &copy) ||
        zarn_value_create2(e.delta_type, nullptr, &in) || zarn_value_create2(e.delta_type, nullptr, &out))
        abort();
    zarn_unlock();
    fill(rx, in, data, size);
    int status = o->mm_delta(rx, zarn_value_data(in));
    if (status != 0 && status != 1)
        abort();
    check_well_formed(rx, true);
    if (o->mm_gen_delta(rx, zarn_value_data(out)) || o->mm_delta(copy, zarn_value_data(out)))
        abort();
    zarn_hashtbl_iter it;
    zarn_hashtbl_iter_init(rx->spaces, &it);
    while (zarn_hashtbl_iter_next(rx->spaces, &it)) {
        uint64_t id = static_cast<mm_space *>(it.value)->id;
        if (closed_gens(rx, id) != closed_gens(copy, id))
            abort();
    }
    if (o->mm_flush(rx))
        abort();
    check_well_formed(rx, false);
    drop_names(rx, in);
    zarn_value_delete(in);
    zarn_value_delete(out);
    o->actions_delete(rx);
    o->actions_delete(copy);
    return 0;
}
