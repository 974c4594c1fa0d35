#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ep_test_procs.h"
#include "zarn_fault_alloc.h"

using namespace ep_test;

namespace {

void other_handler(zarn_event_action_info *, void **) {}

TEST_F(Graph, BindingIncomingEvents)
{
    static const char *const stamped[] = {"t[zarn.wildcard]", "t[t.stamp]"};
    static const char *const vals[] = {"t[t.val]"};
    static const zarn_ep_input inputs[] = {{1, vals, other_handler}, {2, stamped, sink_handler}};
    zarn_ep_spec &s = spec(counting_sink_spec("t_bind"));
    s.types = "S[t.tick]S[t.val,v[x,i]]S[t.stamp,v[ts,Q]]";
    s.input_count = 2;
    s.inputs = inputs;
    zarn_ep_inst *i = make(&s);
    zarn_event_action_info *info;
    zarn_event *e = event("t[t.tick],i,t[t.stamp]");
    ASSERT_EQ(zarn_ep_inst_event_action_info_get(i, e, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->handler, sink_handler);
    EXPECT_EQ(info->index_map[0], 0u);
    EXPECT_EQ(info->index_map[1], 2u);
    zarn_event_action_info *again;
    ASSERT_EQ(zarn_ep_inst_event_action_info_get(i, e, &again), 0);
    EXPECT_EQ(again, info);
    EXPECT_EQ(zarn_ep_inst_event_action_info_find(i, e), info);
    ASSERT_EQ(zarn_ep_inst_event_action_info_get(i, event("t[t.val]"), &info), 0);
    EXPECT_EQ(info->handler, other_handler);
    ASSERT_EQ(zarn_ep_inst_event_action_info_get(i, event("t[t.tick]"), &info), 0);
    EXPECT_EQ(info, nullptr);

    zarn_event *pat = event("t[t.tick],i,t[t.val]");
    zarn_event *e2 = event("t[t.tick],t[t.stamp],i");
    ASSERT_EQ(zarn_ep_inst_event_action_info_get2(i, e2, pat, other_handler, &info), 0);
    EXPECT_EQ(info->index_map[0], 0u);
    EXPECT_EQ(info->index_map[1], 2u);
    EXPECT_EQ(info->index_map[2], ZARN_EP_MAP_NONE);
    EXPECT_EQ(info->index_map[3], ZARN_EP_MAP_END);
    EXPECT_EQ(zarn_ep_inst_event_action_info_get2(i, event("t[t.val],i"), pat, other_handler, &info),
              ZARN_ERR_LOGIC);

    // Without inputs a binding has neither map nor handler.
    zarn_ep_spec &src = spec(own_thread_source_spec());
    zarn_ep_inst *p = make(&src);
    ASSERT_EQ(zarn_ep_inst_event_action_info_get(p, e, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->index_map, nullptr);
    EXPECT_EQ(info->handler, nullptr);
}

TEST_F(Graph, EventsFlowFromSourceToSinkAndStopAfterDisconnect)
{
    zarn_ep_spec &src = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    zarn_ep_inst *a = make(&src), *s = make(&sink), *s2 = make(&sink);
    zarn_event *tick = event("t[t.tick]");
    ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
    ASSERT_EQ(zarn_ep_inst_connect(a, s2), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(a, tick), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    auto *st = static_cast<SourceState *>(a->private_);
    EXPECT_EQ(st->rebuilt, 1);
    // No change: nothing is rebuilt.
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(st->rebuilt, 1);
    int value = 42;
    void *data[1] = {&value};
    source_emit(a, 0, data);
    EXPECT_EQ(sink_of(s)->count.load(), 1u);
    EXPECT_EQ(sink_of(s2)->count.load(), 1u);
    EXPECT_EQ(sink_of(s)->data[0][0], &value);
    EXPECT_EQ(sink_of(s)->events[0], tick);

    ASSERT_EQ(zarn_ep_inst_disconnect(a, s), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(st->rebuilt, 2);
    source_emit(a, 0, data);
    EXPECT_EQ(sink_of(s)->count.load(), 1u);
    EXPECT_EQ(sink_of(s2)->count.load(), 2u);

    // A disabled output no longer reaches anyone.
    ASSERT_EQ(zarn_ep_inst_disable_output_event(a, tick), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(st->holders[0], 0u);
    source_emit(a, 0, data);
    EXPECT_EQ(sink_of(s2)->count.load(), 2u);
}

int refuse_actions(zarn_ep_inst *, zarn_event *, zarn_event_action_list *) { return ZARN_ERR_CONTRIBUTION; }

// One output's list rebuilt in place: the new list reaches the sinks
// connected now, the one it replaces reaches no one, and a failing rebuild
// leaves the published list as it was.
TEST_F(Graph, RebuildingOneOutputList)
{
    zarn_ep_spec &src = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    zarn_ep_spec &refusing = spec(counting_sink_spec("t_refusing"));
    refusing.get_sink_event_actions = refuse_actions;
    zarn_ep_inst *a = make(&src), *s1 = make(&sink), *s2 = make(&sink), *r = make(&refusing);
    zarn_event *tick = event("t[t.tick]");
    int value = 7;
    void *data[1] = {&value};
    zarn_event_action_list_handle holder = 0;
    ASSERT_EQ(zarn_ep_inst_connect(a, s1), 0);
    ASSERT_EQ(zarn_ep_inst_connect(a, s2), 0);
    ASSERT_EQ(zarn_ep_inst_rebuild_output(a, tick, &holder), 0);
    ASSERT_NE(holder, 0u);
    zarn_dispatch_event(&holder, data);
    EXPECT_EQ(sink_of(s1)->count.load(), 1u);
    EXPECT_EQ(sink_of(s2)->count.load(), 1u);
    EXPECT_EQ(sink_of(s1)->events[0], tick);

    zarn_event_action_list_handle old = holder;
    ASSERT_EQ(zarn_ep_inst_disconnect(a, s2), 0);
    ASSERT_EQ(zarn_ep_inst_rebuild_output(a, tick, &holder), 0);
    EXPECT_NE(holder, old);
    zarn_dispatch_event(&holder, data);
    zarn_dispatch_event(&old, data);
    EXPECT_EQ(sink_of(s1)->count.load(), 2u);
    EXPECT_EQ(sink_of(s2)->count.load(), 1u);

    old = holder;
    ASSERT_EQ(zarn_ep_inst_connect(a, r), 0);
    EXPECT_EQ(zarn_ep_inst_rebuild_output(a, tick, &holder), ZARN_ERR_CONTRIBUTION);
    EXPECT_EQ(holder, old);
    zarn_dispatch_event(&holder, data);
    EXPECT_EQ(sink_of(s1)->count.load(), 3u);
    zarn_event_action_list_release(&holder);
    zarn_instrument_disconnect_inst(ins_);
}

// Every allocation of a rebuild failing in turn (the list, the sink's
// binding and its action): the published list stays, nothing leaks.
TEST_F(Graph, RebuildUnderFailingAllocations)
{
    zarn_ep_spec &src = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    sink.create = NULL;
    sink.delete_ = NULL;
    zarn_ep_inst *a = make(&src), *kept = make(&sink);
    zarn_event *tick = event("t[t.tick],t[t.stamp]");
    ASSERT_EQ(zarn_ep_inst_connect(a, kept), 0);
    zarn_event_action_list_handle holder = 0;
    ASSERT_EQ(zarn_ep_inst_rebuild_output(a, tick, &holder), 0);
    zarn_allocator *real = ins_->allocator;
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        // A fresh sink and the source on fa: their binding, action and
        // connection are made from it and given back to it.
        ins_->allocator = fa.table();
        zarn_ep_inst *b = NULL;
        int rc = zarn_ep_inst_create(ins_, &sink, 0, NULL, &b);
        a->allocator = fa.table();
        if (rc == 0)
            rc = zarn_ep_inst_connect(a, b);
        zarn_event_action_list_handle before = holder;
        if (rc == 0) {
            rc = zarn_ep_inst_rebuild_output(a, tick, &holder);
            if (rc != 0) {
                EXPECT_EQ(holder, before);
            }
        }
        if (b)
            zarn_ep_inst_disconnect(a, b);
        a->allocator = real;
        ins_->allocator = real;
        // Back to a list from the real allocator before fa's is collected.
        EXPECT_EQ(zarn_ep_inst_rebuild_output(a, tick, &holder), 0);
        if (b) {
            EXPECT_EQ(zarn_ep_inst_delete(b), 0);
        }
        zarn_event_action_list_gc();
        return rc;
    }));
    ins_->allocator = real;
    a->allocator = real;
    zarn_event_action_list_release(&holder);
    zarn_instrument_disconnect_inst(ins_);
}

// A source of many outputs t.o<k> (output id k), one holder each.
struct ManyState {
    uint32_t seen;
    std::vector<zarn_event_action_list_handle> holders;
};
int many_create(zarn_ep_inst *inst)
{
    inst->private_ = new ManyState{0, std::vector<zarn_event_action_list_handle>(inst->spec->output_count)};
    return 0;
}
void many_delete(zarn_ep_inst *inst)
{
    auto *st = static_cast<ManyState *>(inst->private_);
    for (auto &h : st->holders)
        zarn_event_action_list_release(&h);
    delete st;
}
int many_refresh(zarn_ep_inst *inst)
{
    auto *st = static_cast<ManyState *>(inst->private_);
    return zarn_ep_inst_refresh_outputs(inst, &st->seen, st->holders.data(), (uint32_t)st->holders.size());
}

// Outputs without sinks hold no slot, however many are enabled; a list
// comes with the first sink's action, and a disabled output gives its slot
// back whatever its id.
TEST_F(Graph, OutputsWithoutSinksTakeNoSlot)
{
    const uint32_t n = 10000;
    std::string types = "N[zarn.output_inst_thread]";
    std::vector<std::string> texts(n);
    std::vector<zarn_ep_output> outs(n);
    for (uint32_t k = 0; k < n; k++) {
        types += "S[t.o" + std::to_string(k) + "]";
        texts[k] = "t[t.o" + std::to_string(k) + "]";
        outs[k] = {texts[k].c_str(), k, 0};
    }
    zarn_ep_spec &src = spec(zarn_ep_spec{
        .name = "t_many",
        .create = many_create,
        .delete_ = many_delete,
        .refresh_output_event_actions = many_refresh,
        .types = types.c_str(),
        .workarea = "S[t.many_wa,,n[zarn.output_inst_thread]]",
        .output_count = n,
        .outputs = outs.data(),
    });
    static const char *const o5[] = {"t[t.o5]"}, *const o40[] = {"t[t.o40]"};
    static const zarn_ep_input picks[] = {{1, o5, sink_handler}, {1, o40, sink_handler}};
    zarn_ep_spec &pick = spec(counting_sink_spec("t_pick"));
    pick.types = "S[t.o5]S[t.o40]";
    pick.input_count = 2;
    pick.inputs = picks;

    size_t free_before = free_slots();
    zarn_ep_inst *a = make(&src);
    ASSERT_EQ(zarn_inst_enable_all_output_events(a), 0);
    ASSERT_EQ(a->enabled_outputs.count, n);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    auto *st = static_cast<ManyState *>(a->private_);
    for (uint32_t k = 0; k < n; k++)
        ASSERT_EQ(st->holders[k], 0u) << k;
    EXPECT_EQ(free_slots(), free_before);
    // Nothing is dispatched, and nothing breaks.
    zarn_dispatch_event(&st->holders[5], NULL);

    zarn_ep_inst *s = make(&pick);
    ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    for (uint32_t k = 0; k < n; k++)
        ASSERT_EQ(st->holders[k] != 0, k == 5 || k == 40) << k;
    EXPECT_EQ(free_slots(), free_before - 2);
    void *data[1] = {NULL};
    zarn_dispatch_event(&st->holders[40], data);
    EXPECT_EQ(sink_of(s)->count.load(), 1u);

    ASSERT_EQ(zarn_ep_inst_disable_output_event(a, event("t[t.o40]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(st->holders[40], 0u);
    EXPECT_NE(st->holders[5], 0u);
    EXPECT_EQ(free_slots(), free_before - 1);
}

// With every slot taken the refresh that needs one fails with a message
// naming the event and the table's size, the holder names no list, and
// the instrument is still deleted.
TEST_F(Graph, FullTableFailsTheRefreshButNotTheDeletion)
{
    zarn_ep_spec &src = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    zarn_ep_inst *a = make(&src), *s = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick]")), 0);
    TableFiller full;
    ASSERT_GT(full.held.size(), 0u);
    zarn_error_clear(NULL);
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), ZARN_ERR_TABLE_FULL);
    ASSERT_EQ(zarn_error_cur.count, 1u);
    EXPECT_STREQ(zarn_error_cur.messages[0],
                 "t_own: no action list for event t[t.tick] (all 4094 in use)");
    EXPECT_STREQ(zarn_event_action_list_strerror(ZARN_ERR_TABLE_FULL),
                 "event action list table is full (4094 lists)");
    zarn_error_clear(NULL);
    EXPECT_EQ(static_cast<SourceState *>(a->private_)->holders[0], 0u);
    EXPECT_EQ(zarn_instrument_delete(ins_), 0);
    ins_ = NULL;
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
}

// A list rebuilt while every other slot is taken gives its own slot up
// first, so taking a sink away never fails for want of a slot.
TEST_F(Graph, RebuildWithAFullTableReusesItsOwnSlot)
{
    zarn_ep_spec &src = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    zarn_ep_inst *a = make(&src), *s1 = make(&sink), *s2 = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(a, s1), 0);
    ASSERT_EQ(zarn_ep_inst_connect(a, s2), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    TableFiller full;
    ASSERT_EQ(zarn_ep_inst_disconnect(a, s2), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_ep_inst_delete(s2), 0);
    void *data[1] = {NULL};
    source_emit(a, 0, data);
    EXPECT_EQ(sink_of(s1)->count.load(), 1u);
}

// Interning and binding n distinct events costs O(n): 200,000 two-type
// events take well under the time a linear search per event needed
// (minutes).
TEST_F(Graph, ManyDistinctEventsInternAndBindQuickly)
{
    const int m = 450;
    std::string decl;
    for (int i = 0; i < m; i++)
        decl += "S[t.k" + std::to_string(i) + "]";
    zarn_type *last = NULL;
    const char *cur = decl.c_str();
    ASSERT_EQ(zarn_type_parse2(ins_->namespace_, &cur, NULL, &last), 0);
    std::vector<zarn_type *> types(m);
    for (int i = 0; i < m; i++) {
        std::string t = "t[t.k" + std::to_string(i) + "]";
        const char *c = t.c_str();
        ASSERT_EQ(zarn_type_parse2(ins_->namespace_, &c, NULL, &types[i]), 0);
    }
    zarn_ep_spec &sink = spec(counting_sink_spec());
    zarn_ep_inst *s = make(&sink);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<zarn_event *> events;
    events.reserve((size_t)m * m);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            zarn_type *pair[2] = {types[i], types[j]};
            zarn_event *e = NULL;
            ASSERT_EQ(zarn_cfg_get_event(ins_, 2, pair, &e), 0);
            events.push_back(e);
            zarn_event_action_info *info = NULL;
            ASSERT_EQ(zarn_ep_inst_event_action_info_get(s, e, &info), 0);
            ASSERT_NE(info, nullptr);
        }
    for (int i = 0; i < m; i += 7)
        for (int j = 0; j < m; j += 11) {
            zarn_type *pair[2] = {types[i], types[j]};
            zarn_event *e = NULL;
            ASSERT_EQ(zarn_cfg_get_event(ins_, 2, pair, &e), 0);
            ASSERT_EQ(e, events[(size_t)i * m + j]);
            ASSERT_EQ(zarn_ep_inst_event_action_info_find(s, e)->event, e);
        }
    EXPECT_EQ(s->action_infos.count, (uint32_t)(m * m));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

} // namespace
