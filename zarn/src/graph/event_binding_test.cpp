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

} // namespace
