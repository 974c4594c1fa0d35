// Test fixture for the memory-map operations: a namespace holding the
// declarations the aggregator makes, a state on a tracking allocator, and
// readable forms of generations, mappings and delta entries.
#ifndef ZARN_SYMRESOLVE_TEST_UTIL_H
#define ZARN_SYMRESOLVE_TEST_UTIL_H

#include <inttypes.h>
#include <stdio.h>

#include <string>
#include <tuple>
#include <vector>

#include "symresolve_state.h"
#include "types_test_util.h"
#include "zarn_fault_alloc.h"

namespace symresolve_test {

// The aggregator's declarations of the two memory-map table types.
inline const char *delta_decls()
{
    return "N[zarn.ADDRESS]N[zarn.PRIVATE]"
           "S[zarn.mm_delta_entry,v[start_addr,Q,n[zarn.ADDRESS]]v[len,Q]v[file_offset,Q]v[file_name,s]]"
           "S[zarn.mm_delta,v[delta_list,a[t[zarn.mm_delta_entry]]]]";
}
inline const char *no_delta_decl() { return "S[zarn.mm_no_delta,,n[zarn.PRIVATE]]"; }

// {start, len, file_offset, file_name ("" for none)}
using Entry = std::tuple<uint64_t, uint64_t, uint64_t, std::string>;

inline std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

// "[start+len name@offset]..." with "-" for a missing name; a marker shows
// as "{3 p5}" or "{4}".
inline std::string mappings_str(zarn_symresolve::mm_generation *g)
{
    std::string r;
    for (uint32_t i = 0; i < g->mappings.count; i++) {
        const auto &m = zarn_symresolve::mappings_of(g)[i];
        if (m.length == 0) {
            r += m.start == 3 ? "{3 p" + std::to_string(m.file_offset) + "}" : "{" + std::to_string(m.start) + "}";
            continue;
        }
        r += "[" + hex(m.start) + "+" + hex(m.length) + " " + (m.file_name ? m.file_name : "-") + "@" +
             hex(m.file_offset) + "]";
    }
    return r;
}

// One line per generation: "N p<parent> b<base> <C><E> mappings".
inline std::vector<std::string> gens_str(symresolve_state *st, uint64_t space)
{
    std::vector<std::string> r;
    zarn_symresolve::mm_space *s = zarn_symresolve::space_find(st, space);
    if (!s)
        return r;
    for (uint32_t i = 0; i < s->gens.count; i++) {
        auto *g = &zarn_symresolve::gens_of(s)[i];
        r.push_back(std::to_string(g->number) + " p" + std::to_string(g->parent) + " b" + std::to_string(g->base) +
                    " " + (g->closed ? "C" : "o") + (g->emitted ? "E" : "-") + " " + mappings_str(g));
    }
    return r;
}

class SymresolveTest : public TypesTest {
protected:
    zarn_allocator *alloc() override { return fa.table(); }
    void SetUp() override
    {
        TypesTest::SetUp();
        delta_type = type(delta_decls());
        no_delta_type = type(no_delta_decl());
        ASSERT_TRUE(delta_type && no_delta_type);
        ASSERT_EQ(ops()->actions_create(delta_type, fa.table(), &st), 0);
        quiet(st);
    }
    void TearDown() override
    {
        for (zarn_value *v : values)
            zarn_value_delete(v);
        ops()->actions_delete(st);
        for (symresolve_state *s : extra)
            ops()->actions_delete(s);
        TypesTest::TearDown();
        EXPECT_EQ(fa.leak_report(), "");
    }
    static const symresolve_ops *ops() { return symresolve_get_ops(); }

    // Collects handler texts instead of writing them to standard error.
    void quiet(symresolve_state *s) { ops()->set_errhandler(s, collect, &messages); }
    static void collect(const char *text, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(text); }

    symresolve_state *new_state()
    {
        symresolve_state *s = nullptr;
        EXPECT_EQ(ops()->actions_create(delta_type, fa.table(), &s), 0);
        extra.push_back(s);
        quiet(s);
        return s;
    }

    // A "zarn.mm_delta" value owned by the fixture.
    void *new_delta(const std::vector<Entry> &entries = {})
    {
        zarn_value *v = nullptr;
        EXPECT_EQ(zarn_value_create2(delta_type, nullptr, &v), 0);
        values.push_back(v);
        const auto &l = st->layout;
        auto *list = reinterpret_cast<zarn_dynarray *>(static_cast<char *>(zarn_value_data(v)) + l.list_offset);
        EXPECT_EQ(zarn_vm_dynarray_set_size(list, (uint32_t)entries.size(), l.list_type), 0);
        for (size_t i = 0; i < entries.size(); i++) {
            char *e = static_cast<char *>(list->elements) + i * l.entry_size;
            memcpy(e + l.start_off, &std::get<0>(entries[i]), 8);
            memcpy(e + l.len_off, &std::get<1>(entries[i]), 8);
            memcpy(e + l.offset_off, &std::get<2>(entries[i]), 8);
            if (!std::get<3>(entries[i]).empty()) {
                char *name = nullptr;
                EXPECT_EQ(zarn_value_store_string(&name, std::get<3>(entries[i]).c_str(), fa.table()), 0);
                memcpy(e + l.name_off, &name, sizeof name);
            }
        }
        return zarn_value_data(v);
    }
    std::vector<Entry> entries(void *delta)
    {
        const auto &l = st->layout;
        auto *list = reinterpret_cast<zarn_dynarray *>(static_cast<char *>(delta) + l.list_offset);
        std::vector<Entry> r;
        for (uint32_t i = 0; i < list->count; i++) {
            const char *e = static_cast<const char *>(list->elements) + (size_t)i * l.entry_size;
            uint64_t s, n, o;
            const char *name;
            memcpy(&s, e + l.start_off, 8);
            memcpy(&n, e + l.len_off, 8);
            memcpy(&o, e + l.offset_off, 8);
            memcpy(&name, e + l.name_off, sizeof name);
            r.emplace_back(s, n, o, name ? name : "");
        }
        return r;
    }
    uint64_t current_gen(symresolve_state *s, uint64_t space)
    {
        uint64_t g = 99;
        EXPECT_EQ(ops()->mm_current_gen(s, space, &g), 0);
        return g;
    }

    zarn_test::FaultAllocator fa;
    zarn_type *delta_type = nullptr;
    zarn_type *no_delta_type = nullptr;
    symresolve_state *st = nullptr;
    std::vector<symresolve_state *> extra;
    std::vector<zarn_value *> values;
    std::vector<std::string> messages;
};

} // namespace symresolve_test

#endif
