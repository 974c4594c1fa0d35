// The aggregator with the real memory-map operations: mm_update, mm_clone,
// mm_clear and mm_delete driven by events, their generations carried in
// snapshots as delta entries, applied by a second aggregator, and call
// stacks resolved through mm_sym_resolve in an address resolution.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_symresolve.h>

#include "aggregator_fixture.h"

namespace {

using namespace agg_test;

// The entries of a "zarn.mm_delta" value as "start,len,offset[,name]"
// joined by " ".
std::string render_delta(zarn_type *type, const void *data)
{
    zarn_type *t = zarn_type_look_through(type);
    zarn_attr *list = t ? zarn_type_attr_by_name(t, "delta_list") : NULL;
    if (!list)
        return "?";
    zarn_type *at = zarn_type_look_through(list->ident->children->type);
    zarn_type *et = zarn_type_look_through(at->base->type);
    zarn_attr *f[4] = {zarn_type_attr_by_name(et, "start_addr"), zarn_type_attr_by_name(et, "len"),
                       zarn_type_attr_by_name(et, "file_offset"), zarn_type_attr_by_name(et, "file_name")};
    zarn_dynarray arr;
    memcpy(&arr, static_cast<const char *>(data) + list->offset, sizeof arr);
    std::string out;
    for (uint32_t i = 0; i < arr.count; i++) {
        const char *e = static_cast<const char *>(arr.elements) + (size_t)i * et->size;
        uint64_t v[3];
        for (int k = 0; k < 3; k++)
            memcpy(&v[k], e + f[k]->offset, 8);
        const char *name = NULL;
        memcpy(&name, e + f[3]->offset, sizeof name);
        char buf[96];
        snprintf(buf, sizeof buf, "%llx,%llx,%llx", (unsigned long long)v[0], (unsigned long long)v[1],
                 (unsigned long long)v[2]);
        out += (out.empty() ? "" : " ") + std::string(buf) + (name ? std::string(",") + name : "");
    }
    return out;
}

bool is_delta(zarn_type *type)
{
    zarn_type *t = zarn_type_look_through(type);
    return t && t->ident && !strcmp(t->ident->name, "mm_delta");
}

// One line per snapshot: the delta entries, then "|" and the other tables.
void mm_capture_handler(zarn_event_action_info *info, void **data)
{
    auto *c = static_cast<Capture *>(info->inst->private_);
    std::string delta = "-", rest;
    for (uint32_t i = 1; i < info->event->n; i++) {
        if (is_delta(info->event->types[i]))
            delta = render_delta(info->event->types[i], data[i]);
        else
            rest += " | " + render_table(info->event->types[i], data[i]);
    }
    std::lock_guard<std::mutex> g(c->mu);
    c->lines.push_back("[" + delta + "]" + rest);
}

const zarn_ep_input k_mm_inputs[] = {{1, k_cap_types, mm_capture_handler}};

zarn_ep_spec mm_capture_spec()
{
    zarn_ep_spec s = capture_spec();
    s.name = "agg_mm_capture";
    s.inputs = k_mm_inputs;
    return s;
}

const char *const k_map_ev = "S[mmap,v[op,I]v[space,Q]v[start,Q]v[len,Q]v[off,Q]v[file,s]]";
const char *const k_samp_ev = "S[samp,v[pid,I]v[space,Q]v[st,a[Q]]]";
const char *const k_gens = "S[gens,k[pid,I]v[gen,Q,n[zarn.SET]]]";

class AggMm : public Agg {
protected:
    void SetUp() override
    {
        Agg::SetUp();
        symresolve_aggregator_ini();
        type(k_map_ev);
        type(k_samp_ev);
        type("S[tick]");
    }
    void TearDown() override
    {
        free_values();
        Agg::TearDown();
        aggregator_symresolve_register(NULL);
    }
    Capture *mm_capture(zarn_ep_inst *agg)
    {
        zarn_ep_inst *c = make(&spec(mm_capture_spec()));
        EXPECT_EQ(zarn_ep_inst_connect(agg, c), 0);
        EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        return static_cast<Capture *>(c->private_);
    }
    // op 0 update, 1 clone (start is the new space), 2 clear, 3 clear
    // under the parent in start, 4 delete
    void map(zarn_ep_inst *a, uint64_t op, uint64_t space, uint64_t start, uint64_t len = 0, uint64_t off = 0,
             const char *file = NULL)
    {
        std::vector<std::pair<const char *, const char *>> texts;
        if (file)
            texts.push_back({"file", file});
        fire(a, "t[mmap]",
             {value(k_map_ev, {{"op", op}, {"space", space}, {"start", start}, {"len", len}, {"off", off}}, texts)});
    }
    void sample(zarn_ep_inst *a, uint64_t pid, uint64_t space) { fire(a, "t[samp]", {value(k_samp_ev, {{"pid", pid}, {"space", space}})}); }
    void tick(zarn_ep_inst *a) { fire(a, "t[tick]", {value("t[tick]", {})}); }
};

const std::vector<Act> k_map_actions = {
    {"mmap", "$1.op == 0", "zarn.mm_delta", "mm_update", "$1.space, $1.start, $1.len, $1.off, 0, $1.file"},
    {"mmap", "$1.op == 1", "zarn.mm_delta", "mm_clone", "$1.space, $1.start"},
    {"mmap", "$1.op == 2", "zarn.mm_delta", "mm_clear", "$1.space"},
    {"mmap", "$1.op == 3", "zarn.mm_delta", "mm_clear", "$1.space, $1.start"},
    {"mmap", "$1.op == 4", "zarn.mm_delta", "mm_delete", "$1.space"},
    {"samp", "", "gens[$1.pid].gen", "set", "mm_gen($1.space)"},
    {"tick", "", "", "snapshot", ""},
};

// Each step's events, then a snapshot: its delta entries (start, length,
// offset, name; length 0: control code, argument) and the generations the
// samples read.  A generation travels once, when an event referred to it.
TEST_F(AggMm, SnapshotsCarryNewGenerationsOnce)
{
    zarn_ep_inst *a = aggregator({"t[zarn.mm_delta]", k_gens}, k_map_actions);
    ASSERT_NE(a, nullptr);
    Capture *cap = mm_capture(a);
    struct Step {
        const char *what;
        std::function<void()> events;
        const char *want;
    };
    const std::vector<Step> steps = {
        {"an update alone stays open", [&] { map(a, 0, 5, 0x1000, 0x3000, 0, "a.so"); }, "[] | {}"},
        {"a sample closes it: clear marker and mapping",
         [&] { sample(a, 1, 5); },
         "[0,0,5 1,0,0 2,0,0 3,0,5 1,0,1 2,0,1 1000,3000,0,a.so] | {gens:[pid:1, gen:1]}"},
        {"nothing new", [] {}, "[] | {}"},
        {"an update inside cuts the mapping in a new generation",
         [&] {
             map(a, 0, 5, 0x2000, 0x1000, 0, "b.so");
             sample(a, 1, 5);
             sample(a, 2, 5);
         },
         "[0,0,5 1,0,2 2,0,2 1000,1000,0,a.so 2000,1000,0,b.so 3000,1000,2000,a.so] | "
         "{gens:[pid:1, gen:2]; gens:[pid:2, gen:2]}"},
        {"a clone into space 6",
         [&] {
             map(a, 1, 5, 6);
             sample(a, 3, 6);
         },
         "[0,0,6 1,0,0 2,0,2 3,0,5 1,0,1 2,0,2 1000,1000,0,a.so 2000,1000,0,b.so 3000,1000,2000,a.so] | "
         "{gens:[pid:3, gen:1]}"},
        // the sample of the deleted space re-bases it on space 5's
        // clear: an empty generation 3
        {"a clear of space 5 and a delete of space 6",
         [&] {
             map(a, 2, 5, 0);
             map(a, 4, 6, 0);
             sample(a, 1, 5);
             sample(a, 3, 6);
         },
         "[0,0,5 1,0,3 2,0,3 3,0,0 0,0,6 1,0,2 2,0,2 4,0,0 1,0,3 2,0,3] | {gens:[pid:1, gen:3]; gens:[pid:3, gen:3]}"},
        {"a new space cleared under space 5 takes its generation as base",
         [&] {
             map(a, 3, 7, 5);
             sample(a, 4, 7);
         },
         "[0,0,7 1,0,0 2,0,3 3,0,5] | {gens:[pid:4, gen:0]}"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        cap->lines.clear();
        s.events();
        tick(a);
        ASSERT_EQ(cap->lines.size(), 1u);
        EXPECT_EQ(cap->lines[0], s.want);
    }
    EXPECT_EQ(g_status, std::vector<std::string>());
}

// A downstream aggregator applies the deltas of the upstream snapshots
// (mm_delta) and, with the generations the reader closed, sends the same
// entries on in its own snapshot; after its flush only each space's newest
// generation is kept, which the next delta continues.
TEST_F(AggMm, DownstreamRebuildsTheGenerations)
{
    zarn_ep_inst *up = aggregator({"t[zarn.mm_delta]", k_gens}, k_map_actions);
    zarn_ep_inst *down = aggregator(
        {"t[zarn.mm_delta]", "S[seen,k[space,Q]v[gen,Q,n[zarn.SET]]]"},
        {{"zarn.mm_delta", "", "zarn.mm_delta", "mm_delta", "$1"},
         {"zarn_aggregator.aggregator", "", "seen[5].gen", "set", "mm_gen(5)"},
         {"zarn_aggregator.aggregator", "", "seen[6].gen", "set", "mm_gen(6)"},
         {"zarn_aggregator.aggregator", "", "", "snapshot", ""}});
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = mm_capture(down);
    map(up, 0, 5, 0x1000, 0x3000, 0, "a.so");
    sample(up, 1, 5);
    tick(up);
    map(up, 0, 5, 0x2000, 0x1000, 0, "b.so");
    map(up, 1, 5, 6);
    sample(up, 1, 5);
    sample(up, 2, 6);
    tick(up);
    tick(up);
    const std::vector<std::string> want = {
        "[0,0,5 1,0,0 2,0,0 3,0,5 1,0,1 2,0,1 1000,3000,0,a.so] | {seen:[space:5, gen:1]; seen:[space:6, gen:0]}",
        "[0,0,5 1,0,2 2,0,2 1000,1000,0,a.so 2000,1000,0,b.so 3000,1000,2000,a.so "
        "0,0,6 1,0,0 2,0,2 3,0,5 1,0,1 2,0,2 1000,1000,0,a.so 2000,1000,0,b.so 3000,1000,2000,a.so] | "
        "{seen:[space:5, gen:2]; seen:[space:6, gen:1]}",
        "[] | {seen:[space:5, gen:2]; seen:[space:6, gen:1]}",
    };
    EXPECT_EQ(cap->lines, want);
    EXPECT_EQ(g_status, std::vector<std::string>());
}

// Call stacks resolved through mm_sym_resolve into the mirror table of a
// downstream address resolution: every frame is "[unmapped]" against the
// placeholder, perf's user-context marker is skipped, and the symbol index
// gets the placeholder's row once.
TEST_F(AggMm, CallStacksResolvedIntoTheMirror)
{
    zarn_ep_inst *up = aggregator(
        {"t[zarn.mm_delta]",
         "S[st,k[pid,I]v[gen,Q,n[zarn.memory_map_generation]n[zarn.SET]]v[space,Q,n[zarn.address_space_id]n[zarn.SET]]"
         "v[stack,a[Q],n[zarn.callstack]n[zarn.SET]]]"},
        {k_map_actions[0],
         {"samp", "", "st[$1.pid].gen", "set", "mm_gen($1.space)"},
         {"samp", "", "st[$1.pid].space", "set", "$1.space"},
         {"samp", "", "st[$1.pid].stack", "set", "$1.st"},
         {"tick", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator(
        {"t[zarn.mm_no_delta]",
         "S[normalized_symbol_entry,k[index,Q]v[name,s]v[object_name,s]v[object_address,Q,n[zarn.ADDRESS]]]"},
        {{"zarn.mm_delta", "", "zarn.mm_no_delta", "mm_delta", "$1"},
         {"zarn_aggregator.aggregator", "", "_r", "address_resolve", "zarn.mm_sym_resolve_fields"}});
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    map(up, 0, 5, 0x1000, 0x3000, 0, "a.so");
    zarn_type *et = zarn_type_look_through(type("t[samp]"));
    uint64_t frames[] = {0x1100, (uint64_t)-512, 0x2200};
    void *v = value(k_samp_ev, {{"pid", 4}, {"space", 5}});
    zarn_slot sl = {};
    sl.w[1] = 3;
    zarn_slot_set_ptr(&sl, 2, frames);
    ASSERT_EQ(zarn_value_store(et, v, "st", &sl, zarn_type_allocator(et)), 0);
    fire(up, "t[samp]", {v});
    // an empty stack resolves to no records
    fire(up, "t[samp]", {value(k_samp_ev, {{"pid", 7}, {"space", 5}})});
    tick(up);
    tick(up);
    EXPECT_EQ(g_status, std::vector<std::string>());
    ASSERT_EQ(cap->lines.size(), 2u);
    // fields in the order of zarn.mm_sym_resolve_fields
    EXPECT_EQ(cap->lines[0],
              "{normalized_symbol_entry:[index:0, name:[unmapped], object_name:[unmapped], object_address:0]} | "
              "{st_r:[pid:4, space:5, resolved_stack:["
              "[unmapped], 0, [unmapped], 4352, 0, 18446744073709551615, 0, 4352, [SOURCE INFO NOT FOUND], 0, 0,"
              "[unmapped], 0, [unmapped], 8704, 0, 18446744073709551615, 1, 8704, [SOURCE INFO NOT FOUND], 0, 0]]; "
              "st_r:[pid:7, space:5, resolved_stack:[]]}");
    EXPECT_EQ(cap->lines[1], "{} | {}");
}

struct Entry {
    uint64_t start, len, off;
    const char *name;
};

// Deltas from outside (an upstream or a stream file) that break the
// ordering rules or overflow the address range are refused where they
// break; what the maps held stays, and the next good delta applies.
TEST_F(AggMm, HostileDeltasKeepTheMaps)
{
    zarn_ep_inst *down = aggregator(
        {"t[zarn.mm_delta]", "S[seen,k[space,Q]v[gen,Q,n[zarn.SET]]]"},
        {{"zarn.mm_delta", "", "zarn.mm_delta", "mm_delta", "$1"},
         {"tick", "", "seen[5].gen", "set", "mm_gen(5)"},
         {"tick", "", "", "snapshot", ""}});
    ASSERT_NE(down, nullptr);
    Capture *cap = mm_capture(down);
    zarn_type *dt = zarn_type_look_through(type("t[zarn.mm_delta]"));
    zarn_attr *list = zarn_type_attr_by_name(dt, "delta_list");
    zarn_type *lt = list->ident->children->type;
    zarn_type *et = zarn_type_look_through(zarn_type_look_through(lt)->base->type);
    auto delta = [&](const std::vector<Entry> &entries) {
        void *v = value("t[zarn.mm_delta]", {});
        auto *arr = reinterpret_cast<zarn_dynarray *>(static_cast<char *>(v) + list->offset);
        EXPECT_EQ(zarn_vm_dynarray_set_size(arr, (uint32_t)entries.size(), lt), 0);
        for (uint32_t i = 0; i < entries.size(); i++) {
            void *r = NULL;
            ASSERT_EQ(zarn_vm_dynarray_elem_get(arr, lt, i, &r), 0);
            const uint64_t nums[3] = {entries[i].start, entries[i].len, entries[i].off};
            const char *names[3] = {"start_addr", "len", "file_offset"};
            zarn_slot sl = {};
            for (int k = 0; k < 3; k++) {
                zarn_slot_set_u64(&sl, nums[k]);
                ASSERT_EQ(zarn_value_store(et, r, names[k], &sl, zarn_type_allocator(et)), 0);
            }
            if (entries[i].name) {
                zarn_slot_set_ptr(&sl, 0, entries[i].name);
                ASSERT_EQ(zarn_value_store(et, r, "file_name", &sl, zarn_type_allocator(et)), 0);
            }
        }
        fire(down, "t[zarn.mm_delta]", {v});
        tick(down);
    };
    const uint64_t top = ~(uint64_t)0 - 0xfff;
    struct Step {
        const char *what;
        std::vector<Entry> entries;
        const char *want;
    };
    const std::vector<Step> steps = {
        {"a mapping before any generation", {{0x1000, 0x1000, 0, "a.so"}}, "[] | {seen:[space:5, gen:0]}"},
        // the flush after the delta kept generation 1 only
        {"a good delta",
         {{0, 0, 5, NULL}, {1, 0, 0, NULL}, {2, 0, 0, NULL}, {3, 0, 5, NULL}, {1, 0, 1, NULL}, {2, 0, 1, NULL},
          {0x1000, 0x1000, 0, "a.so"}},
         "[0,0,5 1,0,1 2,0,1 1000,1000,0,a.so] | {seen:[space:5, gen:1]}"},
        {"a mapping past the end of the address space",
         {{0, 0, 5, NULL}, {1, 0, 2, NULL}, {2, 0, 2, NULL}, {top, 0x2000, 0, "o.so"}},
         "[0,0,5 1,0,2 2,0,2 1000,1000,0,a.so] | {seen:[space:5, gen:2]}"},
        {"a marker after mappings",
         {{0, 0, 5, NULL}, {1, 0, 3, NULL}, {0x2000, 0x1000, 0, "b.so"}, {3, 0, 5, NULL}},
         "[0,0,5 1,0,3 2,0,3 1000,1000,0,a.so 2000,1000,0,b.so] | {seen:[space:5, gen:3]}"},
        {"a generation out of order", {{0, 0, 5, NULL}, {1, 0, 9, NULL}, {0x4000, 0x1000, 0, "c.so"}},
         "[] | {seen:[space:5, gen:3]}"},
        {"an unknown control code", {{0, 0, 5, NULL}, {7, 0, 0, NULL}}, "[] | {seen:[space:5, gen:3]}"},
        {"the next good delta continues the maps",
         {{0, 0, 5, NULL}, {1, 0, 4, NULL}, {2, 0, 4, NULL}, {0x5000, 0x1000, 0, "d.so"}},
         "[0,0,5 1,0,4 2,0,4 1000,1000,0,a.so 2000,1000,0,b.so 5000,1000,0,d.so] | {seen:[space:5, gen:4]}"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        cap->lines.clear();
        delta(s.entries);
        ASSERT_EQ(cap->lines.size(), 1u);
        EXPECT_EQ(cap->lines[0], s.want);
    }
    EXPECT_EQ(g_status, std::vector<std::string>());
}

} // namespace
