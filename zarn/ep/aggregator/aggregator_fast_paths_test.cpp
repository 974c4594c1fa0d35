// The prepared forms of counts, sums, integer keys and $N.field arguments
// against the general evaluation: every case runs the same events through
// an aggregator with them and one without, and the tables must come out
// the same.  Each case also names the forms it expects (and whether all its
// updates run on one row found once), so that it keeps testing a fast path.
#include <functional>

#include "aggregator_fast_paths.h"
#include "aggregator_fixture.h"

namespace {

using namespace agg_test;

typedef std::vector<std::pair<const char *, uint64_t>> Fields;

// One event: its types (one value each, NULL for a missing value).
struct Fire {
    const char *types;
    std::vector<const char *> values; // type texts, "" for none
    std::vector<Fields> fields;
};

struct FastCase {
    const char *name;
    std::vector<const char *> types;  // declared first
    std::vector<const char *> tables;
    std::vector<Act> acts;
    const char *trigger_event;        // whose resolution names the forms
    const char *forms;                // of its resolved actions, in order
    std::function<Fire(int)> event;   // the i-th event
};

const char *form_name(const zarn_agg::resolved_action &ra)
{
    switch (ra.update) {
    case zarn_agg::FAST_COUNT32: return "count32";
    case zarn_agg::FAST_COUNT64: return "count64";
    case zarn_agg::FAST_SUM64: return "sum64";
    default: return ra.lookup.dict ? "row" : ra.arg_reads[0].active ? "args" : "general";
    }
}

class FastPaths : public Agg {
protected:
    void TearDown() override
    {
        zarn_agg::fast_paths_enabled = true;
        Agg::TearDown();
    }
    // The tables after the case's events, and the forms its trigger
    // event's resolution has.
    std::string run(const FastCase &c, bool fast, std::string *forms)
    {
        zarn_agg::fast_paths_enabled = fast;
        zarn_ep_inst *a = aggregator(c.tables, c.acts);
        if (!a)
            return "no aggregator";
        for (int i = 0; i < 300; i++) {
            Fire f = c.event(i);
            std::vector<void *> data;
            for (size_t k = 0; k < f.values.size(); k++)
                data.push_back(*f.values[k] ? value(f.values[k], f.fields[k]) : nullptr);
            fire(a, f.types, data);
        }
        zarn_agg::event_resolution *e = zarn_agg::find_entry(zarn_agg::state_of(a), event(c.trigger_event));
        forms->clear();
        for (uint32_t i = 0; e && i < e->count; i++)
            *forms += std::string(i ? " " : "") + form_name(e->ra[i]);
        if (e && e->all_updates && e->one_row)
            *forms += ", one row";
        std::string out;
        for (zarn_agg::table *t = zarn_agg::state_of(a)->tables; t; t = t->next)
            out += render_table(t->value->type, zarn_value_data(t->value)) + "\n";
        free_values();
        return out;
    }
};

Fire one(const char *types, const char *type, Fields f) { return Fire{types, {type}, {f}}; }

uint64_t s64(int64_t v) { return (uint64_t)v; }

// A double's bits, as a slot holds them.
uint64_t dbl(double d)
{
    zarn_slot s = {};
    zarn_slot_set_double(&s, d);
    return zarn_slot_get_u64(&s);
}

TEST_F(FastPaths, SameTablesAsTheGeneralEvaluation)
{
    const FastCase cases[] = {
        {"64-bit keys, count and sum of a signed field into an unsigned cell",
         {"S[fp1_e,v[k,q]v[x,q]]"},
         {"S[fp1_t,k[k,q]v[n,Q,n[zarn.SUM]]v[s,Q,n[zarn.SUM]]]"},
         {{"fp1_e", "", "fp1_t[$1.k].n", "count", ""}, {"fp1_e", "", "fp1_t[$1.k].s", "sum", "$1.x"}},
         "t[fp1_e]", "count64 sum64, one row",
         [](int i) { return one("t[fp1_e]", "t[fp1_e]", {{"k", s64(i % 200 - 100)}, {"x", s64(i * 7919 - 1000000)}}); }},
        {"a 32-bit key from a byte, a 32-bit count, a sum of a short",
         {"S[fp2_e,v[k,c]v[x,h]]"},
         {"S[fp2_t,k[k,i]v[n,L,n[zarn.SUM]]v[s,q,n[zarn.SUM]]]"},
         {{"fp2_e", "", "fp2_t[$1.k].n", "count", ""}, {"fp2_e", "", "fp2_t[$1.k].s", "sum", "$1.x"}},
         "t[fp2_e]", "count32 sum64",
         [](int i) { return one("t[fp2_e]", "t[fp2_e]", {{"k", s64((int8_t)(i * 37))}, {"x", s64((int16_t)(i * 1000))}}); }},
        {"a 32-bit key from a 64-bit field, cut to its low word",
         {"S[fp3_e,v[k,Q]v[x,I]]"},
         {"S[fp3_t,k[k,I]v[n,Q,n[zarn.SUM]]v[s,Q,n[zarn.SUM]]]"},
         {{"fp3_e", "", "fp3_t[$1.k].n", "count", ""}, {"fp3_e", "", "fp3_t[$1.k].s", "sum", "$1.x"}},
         "t[fp3_e]", "count64 sum64",
         [](int i) {
             return one("t[fp3_e]", "t[fp3_e]", {{"k", (uint64_t)(i % 50) + ((uint64_t)(i % 3) << 32)}, {"x", 0xfffffff0u + (uint64_t)i}});
         }},
        {"a 64-bit key from a signed 32-bit field, and keys alike in their low word",
         {"S[fp4_e,v[k,i]v[w,Q]]"},
         {"S[fp4_t,k[k,Q]v[n,Q,n[zarn.SUM]]]", "S[fp4_u,k[w,Q]v[n,Q,n[zarn.SUM]]]"},
         {{"fp4_e", "", "fp4_t[$1.k].n", "count", ""}, {"fp4_e", "", "fp4_u[$1.w].n", "count", ""}},
         "t[fp4_e]", "count64 count64",
         [](int i) {
             return one("t[fp4_e]", "t[fp4_e]", {{"k", s64(-(i % 40))}, {"w", (uint64_t)(i % 20) + ((uint64_t)(i / 20 % 2) << 32)}});
         }},
        {"the trigger map: $2 is the third value of the event",
         {"S[fp5_a,v[k,q]]", "S[fp5_b,v[k,q]]", "S[fp5_c,v[k,q]v[x,q]]"},
         {"S[fp5_t,k[k,q]v[n,Q,n[zarn.SUM]]v[s,q,n[zarn.SUM]]]"},
         {{"fp5_a, fp5_c", "", "fp5_t[$2.k].n", "count", ""}, {"fp5_a, fp5_c", "", "fp5_t[$1.k].s", "sum", "$2.x"}},
         "t[fp5_a],t[fp5_b],t[fp5_c]", "count64 sum64",
         [](int i) {
             return Fire{"t[fp5_a],t[fp5_b],t[fp5_c]",
                         {"t[fp5_a]", "t[fp5_b]", "t[fp5_c]"},
                         {{{"k", s64(i % 7)}}, {{"k", 99}}, {{"k", s64(i % 11)}, {"x", s64(i - 150)}}}};
         }},
        {"shared rows, a filter and a second key between",
         {"S[fp6_e,v[k,q]v[j,q]v[x,q]]"},
         {"S[fp6_t,k[k,q]v[n,Q,n[zarn.SUM]]v[s,q,n[zarn.SUM]]v[s2,q,n[zarn.SUM]]]",
          "S[fp6_u,k[j,q]v[m,Q,n[zarn.SUM]]]"},
         {{"fp6_e", "", "fp6_t[$1.k].n", "count", ""},
          {"fp6_e", "$1.x > 0", "fp6_t[$1.k].s", "sum", "$1.x"},
          {"fp6_e", "", "fp6_u[$1.j].m", "count", ""},
          {"fp6_e", "", "fp6_t[$1.k].s2", "sum", "$1.x"}},
         "t[fp6_e]", "count64 sum64 count64 sum64",
         [](int i) { return one("t[fp6_e]", "t[fp6_e]", {{"k", s64(i % 13)}, {"j", s64(i % 5)}, {"x", s64(i % 9 - 4)}}); }},
        {"an event without its value reads as unset",
         {"S[fp7_e,v[k,q]v[x,q]]"},
         {"S[fp7_t,k[k,q]v[n,Q,n[zarn.SUM]]v[s,q,n[zarn.SUM]]]"},
         {{"fp7_e", "", "fp7_t[$1.k].n", "count", ""}, {"fp7_e", "", "fp7_t[$1.k].s", "sum", "$1.x"}},
         "t[fp7_e]", "count64 sum64, one row",
         [](int i) {
             return i % 10 == 3 ? one("t[fp7_e]", "", {}) : one("t[fp7_e]", "t[fp7_e]", {{"k", s64(i % 4 + 1)}, {"x", 5}});
         }},
        {"rows cleared, deleted and snapshot away between the counts",
         {"S[fp8_e,v[k,q]v[op,q]]", "S[fp8_clear,v[k,q]]", "S[fp8_del]", "S[fp8_snap]"},
         {"S[fp8_t,k[k,q]v[n,Q,n[zarn.SUM]]v[s,q,n[zarn.SUM]]]"},
         {{"fp8_e", "", "fp8_t[$1.k].n", "count", ""},
          {"fp8_e", "", "fp8_t[$1.k].s", "sum", "$1.op"},
          {"fp8_clear", "", "fp8_t[$1.k]", "clear", ""},
          {"fp8_del", "", "fp8_t", "delete", "$1.n > 3"},
          {"fp8_snap", "", "", "snapshot", ""}},
         "t[fp8_e]", "count64 sum64, one row",
         [](int i) {
             if (i % 17 == 5)
                 return one("t[fp8_clear]", "t[fp8_clear]", {{"k", s64(i % 9)}});
             if (i % 23 == 7)
                 return one("t[fp8_del]", "t[fp8_del]", {});
             if (i % 97 == 50)
                 return one("t[fp8_snap]", "t[fp8_snap]", {});
             return one("t[fp8_e]", "t[fp8_e]", {{"k", s64(i % 9)}, {"op", s64(i)}});
         }},
        {"general sums and keys beside prepared ones",
         {"S[fp9_e,v[k,q]v[d,d]v[x,q]]"},
         {"S[fp9_t,k[k,q]v[n,Q,n[zarn.SUM]]v[sd,d,n[zarn.SUM]]v[s,q,n[zarn.SUM]]]"},
         {{"fp9_e", "", "fp9_t[$1.k].n", "count", ""},
          {"fp9_e", "", "fp9_t[$1.k].sd", "sum", "$1.d"},
          {"fp9_e", "", "fp9_t[$1.k + 1].s", "sum", "$1.x * 2"},
          {"fp9_e", "", "fp9_t[$1.k].s", "sum", "$1.x"}},
         "t[fp9_e]", "count64 row general sum64",
         [](int i) { return one("t[fp9_e]", "t[fp9_e]", {{"k", s64(i % 6)}, {"d", dbl(i * 0.5)}, {"x", s64(i)}}); }},
    };
    for (const FastCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *t : c.types)
            type(t);
        std::string fast_forms, general_forms;
        std::string fast = run(c, true, &fast_forms);
        std::string general = run(c, false, &general_forms);
        EXPECT_EQ(fast_forms, c.forms);
        EXPECT_EQ(general, fast);
        EXPECT_NE(general.find(":"), std::string::npos) << "empty tables: " << general;
        EXPECT_TRUE(g_status.empty()) << g_status[0];
    }
}

} // namespace
