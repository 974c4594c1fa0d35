#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_worker.h>

#include "ep_test_procs.h"
#include "zarn_fault_alloc.h"

using namespace ep_test;

namespace {

zarn_ep_spec session_source() { return demand_source_spec("t_sess", "S[t.sess_wa,,n[zarn.output_session_thread]]"); }
zarn_ep_spec plain_source() { return demand_source_spec("t_plain", NULL); }

// A node in the middle: takes anything, passes t.tick on.
zarn_ep_spec middle(const char *name = "t_mid", const char *workarea = NULL)
{
    zarn_ep_spec s = counting_sink_spec(name);
    s.types = "S[t.tick]S[t.val,v[x,i]]S[t.stamp,v[ts,Q]]N[zarn.input_any_ctx]";
    s.workarea = workarea;
    s.output_count = 1;
    s.outputs = k_source_outputs;
    return s;
}

TEST_F(Graph, RegistryRules)
{
    zarn_ep_spec &a = spec(counting_sink_spec("t_reg_a"));
    zarn_ep_spec &a2 = spec(counting_sink_spec("t_reg_a"));
    zarn_ep_spec &b = spec(counting_sink_spec("t_reg_b"));
    EXPECT_EQ(zarn_ep_spec_register(NULL), ZARN_ERR_LOGIC);
    EXPECT_EQ(zarn_ep_spec_unregister(&a), ZARN_ERR_LOGIC);
    ASSERT_EQ(zarn_ep_spec_register(&a), 0);
    // The only registered record registered again.
    EXPECT_EQ(zarn_ep_spec_register(&a), ZARN_ERR_LOGIC);
    EXPECT_EQ(zarn_ep_spec_register(&a2), ZARN_ERR_NS_EXISTS);
    ASSERT_EQ(zarn_ep_spec_register(&b), 0);
    EXPECT_EQ(zarn_ep_spec_find("t_reg_a"), &a);
    EXPECT_EQ(zarn_ep_spec_find(""), nullptr);
    EXPECT_EQ(zarn_ep_spec_find(NULL), nullptr);
    void *it;
    EXPECT_EQ(zarn_ep_spec_iter_first(&it), &b);
    EXPECT_EQ(zarn_ep_spec_iter_next(&it), &a);
    EXPECT_EQ(zarn_ep_spec_unregister(&a), 0);
    EXPECT_EQ(a.registry.next, nullptr);
    EXPECT_EQ(zarn_ep_spec_unregister(&a), ZARN_ERR_LOGIC);
    EXPECT_EQ(zarn_ep_spec_find("t_reg_a"), nullptr);
    EXPECT_EQ(zarn_ep_spec_register(&a2), 0);
    EXPECT_EQ(zarn_ep_spec_unregister(&a2), 0);
    EXPECT_EQ(zarn_ep_spec_unregister(&b), 0);
}

int g_fills;
int g_fill_status;
int count_fill(zarn_ep_spec *spec)
{
    g_fills++;
    if (g_fill_status == 0)
        spec->types = "S[t.filled]";
    return g_fill_status;
}

// A deferred record is described at its first find, once; listing leaves
// it alone; a failed fill takes it out of the registry.
TEST_F(Graph, DeferredRecordsAreFilledOnFirstFind)
{
    zarn_ep_spec &d = spec(counting_sink_spec("t_deferred"));
    zarn_ep_spec &same = spec(counting_sink_spec("t_deferred"));
    d.types = NULL;
    g_fills = 0;
    g_fill_status = 0;
    EXPECT_EQ(zarn_ep_spec_register_deferred(&d, NULL), ZARN_ERR_LOGIC);
    ASSERT_EQ(zarn_ep_spec_register_deferred(&d, count_fill), 0);
    EXPECT_EQ(zarn_ep_spec_register(&same), ZARN_ERR_NS_EXISTS);
    void *it;
    EXPECT_EQ(zarn_ep_spec_iter_first(&it), &d);
    EXPECT_EQ(g_fills, 0) << "neither listing nor a clashing name fills";
    EXPECT_EQ(zarn_ep_spec_find("t_deferred"), &d);
    EXPECT_STREQ(d.types, "S[t.filled]");
    EXPECT_EQ(zarn_ep_spec_find("t_deferred"), &d);
    EXPECT_EQ(zarn_ep_spec_complete(&d), 0);
    EXPECT_EQ(g_fills, 1);
    EXPECT_EQ(zarn_ep_spec_unregister(&d), 0);

    d.types = NULL;
    g_fill_status = ZARN_ERR_NOMEM;
    ASSERT_EQ(zarn_ep_spec_register_deferred(&d, count_fill), 0);
    EXPECT_EQ(zarn_ep_spec_complete(&d), ZARN_ERR_NOMEM);
    EXPECT_EQ(d.registry.next, nullptr);
    EXPECT_EQ(zarn_ep_spec_find("t_deferred"), nullptr);
    EXPECT_EQ(g_fills, 2);

    // Unregistered before its first use: a later plain registration of
    // the same record is never filled.
    g_fill_status = 0;
    ASSERT_EQ(zarn_ep_spec_register_deferred(&d, count_fill), 0);
    EXPECT_EQ(zarn_ep_spec_unregister(&d), 0);
    ASSERT_EQ(zarn_ep_spec_register(&d), 0);
    EXPECT_EQ(zarn_ep_spec_find("t_deferred"), &d);
    EXPECT_EQ(g_fills, 2);
    EXPECT_EQ(zarn_ep_spec_unregister(&d), 0);
}

int g_deletes;
void counting_delete(zarn_ep_inst *) { g_deletes++; }
int create_fails(zarn_ep_inst *) { return ZARN_ERR_CONTRIBUTION; }

TEST_F(Graph, CreationFailuresLeaveNoInstance)
{
    zarn_ep_spec &s = spec(counting_sink_spec("t_wa"));
    s.create = NULL;
    s.delete_ = counting_delete;
    s.types = "N[zarn.setting]";
    s.workarea = "S[t.wa,v[n,i,n[zarn.setting],7]v[name,s,n[zarn.setting]]]";
    zarn_ep_inst *i = NULL;

    zarn_ep_setting bad = {"nosuch", {}};
    EXPECT_NE(zarn_ep_inst_create(ins_, &s, 1, &bad, &i), 0);
    EXPECT_EQ(i, nullptr);

    zarn_ep_spec &nowa = spec(counting_sink_spec("t_nowa"));
    zarn_ep_setting n5 = {"n", {}};
    zarn_slot_set_u64(&n5.value, 5);
    EXPECT_EQ(zarn_ep_inst_create(ins_, &nowa, 1, &n5, &i), ZARN_ERR_LOGIC);

    static const char *many[33];
    for (auto &t : many)
        t = "t[t.wa]";
    static const zarn_ep_input wide[] = {{33, many, sink_handler}};
    zarn_ep_spec &w = spec(s);
    w.inputs = wide;
    EXPECT_EQ(zarn_ep_inst_create(ins_, &w, 0, NULL, &i), ZARN_ERR_TYPE_STRING);

    zarn_ep_spec &f = spec(s);
    f.create = create_fails;
    g_deletes = 0;
    EXPECT_EQ(zarn_ep_inst_create(ins_, &f, 0, NULL, &i), ZARN_ERR_CONTRIBUTION);
    EXPECT_EQ(g_deletes, 0);
    EXPECT_EQ(ins_->instances, nullptr);

    // Defaults first, then the given settings in order.
    zarn_ep_setting name = {"name", {}};
    zarn_slot_set_ptr(&name.value, 0, "abc");
    ASSERT_EQ(zarn_ep_inst_create(ins_, &s, 1, &name, &i), 0);
    struct wa { int32_t n; char *name; };
    auto *d = static_cast<char *>(zarn_ep_inst_workarea(i));
    EXPECT_EQ(*reinterpret_cast<int32_t *>(d), 7);
    zarn_attr *na = zarn_type_attr_by_name(i->workarea_type, "name");
    ASSERT_NE(na, nullptr);
    EXPECT_STREQ(*reinterpret_cast<char **>(d + na->offset), "abc");
    EXPECT_EQ(i->state, ZARN_EP_STOPPED);
    EXPECT_EQ(zarn_ep_inst_delete(i), 0);
    EXPECT_EQ(g_deletes, 1);
}

TEST_F(Graph, ContextsFollowTheOwnThreadSourceAndIndexesRunSourcesFirst)
{
    zarn_ep_spec &own = spec(own_thread_source_spec()), &mid = spec(middle()), &sink = spec(counting_sink_spec());
    // Made sinks first, so only the sort can put them in order.
    zarn_ep_inst *w = make(&sink), *agg = make(&mid), *t = make(&own);
    uint32_t cc = ins_->change_count;
    ASSERT_EQ(zarn_ep_inst_connect(agg, w), 0);
    ASSERT_EQ(zarn_ep_inst_connect(t, agg), 0);
    EXPECT_EQ(ins_->change_count, cc + 2);
    EXPECT_EQ(t->index, 0);
    EXPECT_EQ(agg->index, 1);
    EXPECT_EQ(w->index, 2);
    EXPECT_EQ(ins_->instances, t);
    for (zarn_ep_inst *i : {t, agg, w})
        EXPECT_EQ(i->output_ctx, (zarn_thread_ctx)t) << i->spec->name;
    EXPECT_EQ(agg->input_ctx, (zarn_thread_ctx)t);

    // A second own-thread source would mix contexts in the aggregator.
    zarn_ep_spec &own2 = spec(own_thread_source_spec("t_own2"));
    zarn_ep_inst *t2 = make(&own2);
    cc = ins_->change_count;
    EXPECT_EQ(zarn_ep_inst_connect(t2, agg), ZARN_ERR_CONNECTION);
    EXPECT_EQ(ins_->change_count, cc + 1);
    int n = 0;
    for (zarn_ep_conn *c = agg->incoming; c; c = c->in_next)
        n++;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(t2->outgoing, nullptr);
    EXPECT_EQ(agg->input_ctx, (zarn_thread_ctx)t);
    // The same pair twice is refused without any change.
    cc = ins_->change_count;
    EXPECT_EQ(zarn_ep_inst_connect(t, agg), ZARN_ERR_LOGIC);
    EXPECT_EQ(ins_->change_count, cc);
    zarn_instrument_disconnect_inst(ins_);
}

// A processor's delete runs with the instance already going (it may let
// other calls in while it joins its worker): a connection to it is refused.
zarn_ep_inst *g_peer;
int g_connect_rc;
void connecting_delete(zarn_ep_inst *inst)
{
    g_connect_rc = zarn_ep_inst_connect(g_peer, inst);
    sink_delete(inst);
}

TEST_F(Graph, NoConnectionToAnInstanceBeingDeleted)
{
    zarn_ep_spec &mid = spec(middle()), &mid2 = spec(middle("t_mid2"));
    mid2.delete_ = connecting_delete;
    g_peer = make(&mid);
    zarn_ep_inst *going = make(&mid2);
    g_connect_rc = -1;
    ASSERT_EQ(zarn_ep_inst_delete(going), 0);
    EXPECT_EQ(g_connect_rc, ZARN_ERR_STATE);
    EXPECT_EQ(g_peer->outgoing, nullptr);
}

// A context names the instance whose thread made it; once that instance
// is disconnected and deleted, nothing names it any more.
TEST_F(Graph, DeletedOwnThreadSourceIsNoContext)
{
    zarn_ep_spec &own = spec(own_thread_source_spec()), &mid = spec(middle()), &sink = spec(counting_sink_spec());
    zarn_ep_inst *t = make(&own), *agg = make(&mid), *w = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(t, agg), 0);
    ASSERT_EQ(zarn_ep_inst_connect(agg, w), 0);
    ASSERT_EQ(w->input_ctx, (zarn_thread_ctx)t);
    ASSERT_EQ(zarn_ep_inst_disconnect(t, agg), 0);
    EXPECT_EQ(agg->input_ctx, (zarn_thread_ctx)t); // a disconnection sorts nothing
    ASSERT_EQ(zarn_ep_inst_delete(t), 0);
    for (zarn_ep_inst *i : {agg, w}) {
        EXPECT_EQ(i->input_ctx, (zarn_thread_ctx)ZARN_CTX_UNKNOWN) << i->spec->name;
        EXPECT_EQ(i->output_ctx, (zarn_thread_ctx)ZARN_CTX_UNKNOWN) << i->spec->name;
    }
    // A new source gives them its context again.
    zarn_ep_inst *t2 = make(&own);
    ASSERT_EQ(zarn_ep_inst_connect(t2, agg), 0);
    EXPECT_EQ(w->input_ctx, (zarn_thread_ctx)t2);
    zarn_instrument_disconnect_inst(ins_);
}

TEST_F(Graph, RefusedConnections)
{
    zarn_ep_spec &plain = spec(plain_source()), &sink = spec(counting_sink_spec()), &mid = spec(middle());
    zarn_ep_spec &mid2 = spec(middle("t_mid2"));
    zarn_ep_inst *p = make(&plain), *s = make(&sink), *a = make(&mid), *b = make(&mid2);
    struct Case {
        zarn_ep_inst *from, *to;
    } cases[] = {{p, s}, {a, a}};
    for (auto &c : cases) {
        uint32_t cc = ins_->change_count;
        EXPECT_EQ(zarn_ep_inst_connect(c.from, c.to), ZARN_ERR_CONNECTION);
        EXPECT_EQ(ins_->change_count, cc + 1);
    }
    ASSERT_EQ(zarn_ep_inst_connect(a, b), 0);
    uint32_t cc = ins_->change_count;
    EXPECT_EQ(zarn_ep_inst_connect(b, a), ZARN_ERR_CONNECTION);
    EXPECT_EQ(ins_->change_count, cc + 1);
    EXPECT_EQ(b->outgoing, nullptr);
    zarn_instrument_disconnect_inst(ins_);
}

TEST_F(Graph, AnyContextInputAcceptsMixedSources)
{
    zarn_ep_spec &own = spec(own_thread_source_spec()), &sess = spec(session_source());
    zarn_ep_spec &any = spec(middle("t_any", "S[t.any_wa,,n[zarn.input_any_ctx]]"));
    zarn_ep_inst *t = make(&own), *s = make(&sess), *a = make(&any);
    EXPECT_EQ(a->flags, (uint32_t)ZARN_EP_INPUT_ANY_CTX);
    EXPECT_EQ(t->flags, (uint32_t)ZARN_EP_OUTPUT_INST_THREAD);
    EXPECT_EQ(s->flags, (uint32_t)ZARN_EP_OUTPUT_SESSION_THREAD);
    ASSERT_EQ(zarn_ep_inst_connect(t, a), 0);
    ASSERT_EQ(zarn_ep_inst_connect(s, a), 0);
    EXPECT_EQ(a->input_ctx, (zarn_thread_ctx)ZARN_CTX_NONE);
    EXPECT_EQ(s->output_ctx, (zarn_thread_ctx)ZARN_CTX_SESSION);
    zarn_instrument_disconnect_inst(ins_);
}

TEST_F(Graph, ConnectAcrossInstrumentsIsRefused)
{
    zarn_instrument *other = NULL;
    ASSERT_EQ(zarn_instrument_create("other", &other), 0);
    zarn_ep_spec &own = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    zarn_ep_inst *t = make(&own);
    zarn_ep_inst *s = NULL;
    ASSERT_EQ(zarn_ep_inst_create(other, &sink, 0, NULL, &s), 0);
    EXPECT_EQ(zarn_ep_inst_connect(t, s), ZARN_ERR_LOGIC);
    void *it;
    EXPECT_EQ(zarn_instrument_iter_first(&it), other);
    EXPECT_EQ(zarn_instrument_iter_next(&it), ins_);
    EXPECT_EQ(zarn_instrument_delete(other), 0);
}

int fail_start(zarn_ep_inst *) { return ZARN_ERR_UNAVAILABLE; }
int fail_stop(zarn_ep_inst *) { return ZARN_ERR_UNAVAILABLE; }
int start_unreported(zarn_ep_inst *) { return 0; } // leaves the instance starting

TEST_F(Graph, StateMachine)
{
    zarn_ep_spec &own = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    zarn_ep_inst *t = make(&own), *s = make(&sink);
    EXPECT_EQ(zarn_ep_inst_stop(t), 0);
    EXPECT_EQ(zarn_ep_inst_start(t), 0);
    EXPECT_EQ(t->state, ZARN_EP_STARTED);
    EXPECT_EQ(zarn_ep_inst_start(t), 0);
    EXPECT_EQ(zarn_ep_inst_delete(t), ZARN_ERR_STATE);
    ASSERT_EQ(zarn_ep_inst_stop(t), 0);
    ASSERT_EQ(zarn_ep_inst_connect(t, s), 0);
    EXPECT_EQ(zarn_ep_inst_delete(s), ZARN_ERR_LOGIC);
    ASSERT_EQ(zarn_ep_inst_disconnect(t, s), 0);
    EXPECT_EQ(zarn_ep_inst_disconnect(t, s), ZARN_ERR_LOGIC);
    EXPECT_EQ(zarn_ep_inst_delete(s), 0);

    // A start that is still pending refuses another start and a stop.
    zarn_ep_spec &pending = spec(counting_sink_spec("t_pending"));
    pending.start = start_unreported;
    zarn_ep_inst *l = make(&pending);
    EXPECT_EQ(zarn_ep_inst_start(l), 0);
    EXPECT_EQ(l->state, ZARN_EP_STARTING);
    EXPECT_EQ(zarn_ep_inst_stop(l), ZARN_ERR_STATE);
    l->state = ZARN_EP_STOPPING;
    EXPECT_EQ(zarn_ep_inst_start(l), ZARN_ERR_STATE);
    zarn_ep_inst_state_stopped(l);

    // A failed start goes back to stopped, so delete still works.
    zarn_ep_spec &bad = spec(counting_sink_spec("t_badstart"));
    bad.start = fail_start;
    zarn_ep_inst *b = make(&bad);
    EXPECT_EQ(zarn_ep_inst_start(b), ZARN_ERR_UNAVAILABLE);
    EXPECT_EQ(b->state, ZARN_EP_STOPPED);
    EXPECT_EQ(zarn_ep_inst_delete(b), 0);
}

void idle_body(void *) {}

// Every refused precondition at a public entry: its status, and a message
// in the process-wide error object that names the cause.
TEST_F(Graph, MisuseIsRefusedWithAMessageNamingTheCause)
{
    zarn_ep_spec &src = spec(own_thread_source_spec("t_src"));
    zarn_ep_spec &snk = spec(counting_sink_spec("t_snk"));
    zarn_ep_spec &twin = spec(counting_sink_spec("t_snk"));
    zarn_ep_spec &loose = spec(counting_sink_spec("t_loose"));
    zarn_ep_spec &noname = spec(counting_sink_spec());
    noname.name = NULL;
    zarn_ep_spec &pending = spec(counting_sink_spec("t_pend"));
    pending.start = start_unreported;
    zarn_ep_spec &wa = spec(counting_sink_spec("t_wa2"));
    wa.workarea = "S[t.wa2,v[n,i]]";
    zarn_ep_spec &empty_wa = spec(counting_sink_spec("t_emptywa"));
    empty_wa.workarea = "";
    static const char *many[33];
    for (auto &t : many)
        t = "t[zarn.wildcard]";
    static const zarn_ep_input wide[] = {{33, many, sink_handler}};
    zarn_ep_spec &w = spec(counting_sink_spec("t_wide"));
    w.inputs = wide;
    ASSERT_EQ(zarn_ep_spec_register(&snk), 0);

    zarn_instrument *other = NULL;
    ASSERT_EQ(zarn_instrument_create("other", &other), 0);
    zarn_ep_inst *a = make(&src), *b = make(&snk), *c = make(&snk), *p = make(&pending);
    zarn_ep_inst *far = NULL;
    ASSERT_EQ(zarn_ep_inst_create(other, &snk, 0, NULL, &far), 0);
    ASSERT_EQ(zarn_ep_inst_connect(a, b), 0);
    ASSERT_EQ(zarn_ep_inst_start(p), 0);
    ASSERT_EQ(p->state, ZARN_EP_STARTING);
    zarn_ep_setting n1 = {"n", {}}, bad = {"nosuch", {}};
    zarn_ep_inst *made = NULL;
    zarn_ep_worker *wk = NULL;
    ASSERT_EQ(zarn_ep_worker_create("t-misuse", c, idle_body, NULL, &wk), 0);
    zarn_ep_worker_abort(wk);

    struct Case {
        const char *what;
        std::function<int()> call;
        int status;
        const char *cause;
    } cases[] = {
        {"register NULL", [] { return zarn_ep_spec_register(NULL); }, ZARN_ERR_LOGIC,
         "cannot register a NULL processor record"},
        {"register nameless", [&] { return zarn_ep_spec_register(&noname); }, ZARN_ERR_LOGIC,
         "without a name"},
        {"register twice", [&] { return zarn_ep_spec_register(&snk); }, ZARN_ERR_LOGIC,
         "'t_snk' is registered already"},
        {"register a taken name", [&] { return zarn_ep_spec_register(&twin); }, ZARN_ERR_NS_EXISTS,
         "another processor named 't_snk'"},
        {"unregister NULL", [] { return zarn_ep_spec_unregister(NULL); }, ZARN_ERR_LOGIC,
         "cannot unregister a NULL processor record"},
        {"unregister unregistered", [&] { return zarn_ep_spec_unregister(&loose); }, ZARN_ERR_LOGIC,
         "'t_loose' is not registered"},
        {"defer without a fill", [&] { return zarn_ep_spec_register_deferred(&loose, NULL); },
         ZARN_ERR_LOGIC, "'t_loose' has no fill function"},
        {"complete NULL", [] { return zarn_ep_spec_complete(NULL); }, ZARN_ERR_LOGIC,
         "NULL processor record"},
        {"create from NULL", [&] { return zarn_ep_inst_create(ins_, NULL, 0, NULL, &made); },
         ZARN_ERR_LOGIC, "of a NULL processor record"},
        {"create in NULL", [&] { return zarn_ep_inst_create(NULL, &snk, 0, NULL, &made); },
         ZARN_ERR_LOGIC, "in a NULL instrument"},
        {"settings without a workarea", [&] { return zarn_ep_inst_create(ins_, &snk, 1, &n1, &made); },
         ZARN_ERR_LOGIC, "'t_snk' has no workarea to take settings"},
        {"unknown setting", [&] { return zarn_ep_inst_create(ins_, &wa, 1, &bad, &made); },
         ZARN_ERR_LOGIC, "'t_wa2' has no setting 'nosuch'"},
        {"workarea of no type", [&] { return zarn_ep_inst_create(ins_, &empty_wa, 0, NULL, &made); },
         ZARN_ERR_LOGIC, "'t_emptywa': its workarea \"\" declares no type"},
        {"input of 33 types", [&] { return zarn_ep_inst_create(ins_, &w, 0, NULL, &made); },
         ZARN_ERR_TYPE_STRING, "'t_wide': input 0 has 33 types, more than 32"},
        {"connect NULL", [&] { return zarn_ep_inst_connect(a, NULL); }, ZARN_ERR_LOGIC,
         "the sink instance is NULL"},
        {"connect across instruments", [&] { return zarn_ep_inst_connect(a, far); }, ZARN_ERR_LOGIC,
         "different instruments"},
        {"connect twice", [&] { return zarn_ep_inst_connect(a, b); }, ZARN_ERR_LOGIC,
         "'t_src' is connected to 't_snk' already"},
        {"disconnect unconnected", [&] { return zarn_ep_inst_disconnect(a, c); }, ZARN_ERR_LOGIC,
         "they are not connected"},
        {"delete connected", [&] { return zarn_ep_inst_delete(b); }, ZARN_ERR_LOGIC,
         "cannot delete 't_snk' while it is connected"},
        {"delete starting", [&] { return zarn_ep_inst_delete(p); }, ZARN_ERR_STATE,
         "cannot delete 't_pend' while it is starting"},
        {"start starting", [&] { return zarn_ep_inst_start(p); }, ZARN_ERR_STATE,
         "cannot start 't_pend' while it is starting"},
        {"stop starting", [&] { return zarn_ep_inst_stop(p); }, ZARN_ERR_STATE,
         "cannot stop 't_pend' while it is starting"},
        {"delete the instances", [&] { return zarn_instrument_delete_inst(ins_); }, ZARN_ERR_STATE,
         "'t_pend' is not stopped"},
        {"enable NULL", [&] { return zarn_ep_inst_enable_output_event(a, NULL); }, ZARN_ERR_LOGIC,
         "'t_src': no event to enable"},
        {"enable an event of no output", [&] { return zarn_ep_inst_enable_output_event(a, event("t[t.stamp]")); },
         ZARN_ERR_LOGIC, "'t_src' has no output for event t[t.stamp]"},
        {"enable with attachments left over",
         [&] { return zarn_ep_inst_enable_output_event(a, event("t[t.tick],t[t.tick]")); }, ZARN_ERR_LOGIC,
         "the output for event t[t.tick],t[t.tick] does not take all its further types"},
        {"inject into no injector", [&] { return zarn_ep_inst_inject_event(b, NULL, NULL); },
         ZARN_ERR_LOGIC, "'t_snk' takes no injected events"},
        {"bind against another pattern",
         [&] {
             zarn_event_action_info *info;
             return zarn_ep_inst_event_action_info_get2(b, event("t[t.tick]"), event("t[t.val]"), NULL,
                                                        &info);
         },
         ZARN_ERR_LOGIC, "event t[t.tick] is not based on the pattern t[t.val]"},
        {"NULL delete listener", [] { return zarn_instrument_add_delete_listener(NULL); },
         ZARN_ERR_LOGIC, "NULL delete listener"},
        {"type list from NULL", [&] {
             zarn_event *e;
             return zarn_type_list_parse(ins_, NULL, &e);
         },
         ZARN_ERR_TYPE_STRING, "cannot parse a type list from NULL"},
        {"start an aborted worker", [&] { return zarn_ep_worker_start(wk); }, ZARN_ERR_LOGIC,
         "worker t-misuse cannot start: it is aborted"},
    };
    for (const Case &k : cases) {
        zarn_error_clear(NULL);
        EXPECT_EQ(k.call(), k.status) << k.what;
        EXPECT_EQ(zarn_error_cur.code, k.status) << k.what;
        ASSERT_GE(zarn_error_cur.count, 1u) << k.what;
        EXPECT_NE(std::string(zarn_error_cur.messages[zarn_error_cur.count - 1]).find(k.cause),
                  std::string::npos)
            << k.what << ": " << zarn_error_cur.messages[zarn_error_cur.count - 1];
    }
    EXPECT_EQ(made, nullptr);

    zarn_ep_worker_delete(wk);
    zarn_ep_inst_state_stopped(p);
    zarn_instrument_disconnect_inst(ins_);
    EXPECT_EQ(zarn_ep_spec_unregister(&snk), 0);
    EXPECT_EQ(zarn_instrument_delete(other), 0);
}

std::vector<std::string> g_order;
int rec_start(zarn_ep_inst *i)
{
    g_order.push_back(std::string("start ") + i->spec->name);
    zarn_ep_inst_state_started(i);
    return 0;
}
int rec_stop(zarn_ep_inst *i)
{
    g_order.push_back(std::string("stop ") + i->spec->name);
    zarn_ep_inst_state_stopped(i);
    return 0;
}

TEST_F(Graph, InstrumentStartsSinksFirstAndStopsOnFailure)
{
    zarn_ep_spec &src = spec(own_thread_source_spec("src"));
    src.start = rec_start;
    src.stop = rec_stop;
    zarn_ep_spec &mid = spec(middle("mid"));
    mid.start = rec_start;
    mid.stop = rec_stop;
    zarn_ep_spec &sink = spec(counting_sink_spec("sink"));
    sink.start = rec_start;
    sink.stop = rec_stop;
    zarn_ep_inst *a = make(&src), *b = make(&mid), *c = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(a, b), 0);
    ASSERT_EQ(zarn_ep_inst_connect(b, c), 0);
    g_order.clear();
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    EXPECT_EQ(g_order, (std::vector<std::string>{"start sink", "start mid", "start src"}));
    g_order.clear();
    ASSERT_EQ(zarn_instrument_stop(ins_), 0);
    EXPECT_EQ(g_order, (std::vector<std::string>{"stop src", "stop mid", "stop sink"}));

    // The middle one fails: its source never starts, the sink is stopped.
    mid.start = fail_start;
    g_order.clear();
    EXPECT_EQ(zarn_instrument_start(ins_), ZARN_ERR_UNAVAILABLE);
    EXPECT_EQ(g_order, (std::vector<std::string>{"start sink", "stop sink"}));
    EXPECT_EQ(a->state, ZARN_EP_STOPPED);
    EXPECT_EQ(b->state, ZARN_EP_STOPPED);
    EXPECT_EQ(c->state, ZARN_EP_STOPPED);
}

// A start or stop of the instance in g_held that waits, with the lock
// released as one waiting for its worker does, until a rival thread has
// had its turn (bounded, so a fault fails the test rather than hanging it).
zarn_ep_inst *g_held;
std::atomic<int> g_hold;
void hold_if_chosen(zarn_ep_inst *i)
{
    if (i != g_held)
        return;
    g_hold.store(1);
    zarn_unlock();
    for (int n = 0; n < 30000 && g_hold.load() != 2; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zarn_lock();
}
int held_start(zarn_ep_inst *i)
{
    rec_start(i);
    hold_if_chosen(i);
    return 0;
}
int held_stop(zarn_ep_inst *i)
{
    rec_stop(i);
    hold_if_chosen(i);
    return 0;
}

// While an instance's start or stop has the lock released, another
// configuring thread connects and so moves instances in the sorted list:
// the instrument's walk still starts, or stops, every instance once, in
// the list's order as it stands.
TEST_F(Graph, InstrumentStartAndStopMissNoInstanceWhenAConnectionReordersTheList)
{
    struct Case {
        const char *what;
        bool start;
        // The positions, in creation order, of the held instance and of the
        // source and sink of the rival's connection.
        int held, source, sink;
        std::vector<std::string> order;
    };
    // From the last instance to the first one, from the third to the
    // second: each moves a sink and what follows it to the tail.
    const Case cases[] = {
        {"start: a sink not yet started moves behind the held one", true, 1, 2, 0,
         {"start n2", "start n1", "start n0"}},
        {"stop: the held one moves behind one not yet stopped", false, 1, 2, 1,
         {"stop n0", "stop n1", "stop n2"}},
    };
    const char *names[] = {"n0", "n1", "n2"};
    std::vector<zarn_ep_spec *> specs;
    for (const char *n : names) {
        zarn_ep_spec &s = spec(middle(n));
        s.start = held_start;
        s.stop = held_stop;
        specs.push_back(&s);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<zarn_ep_inst *> n;
        for (zarn_ep_spec *s : specs)
            n.push_back(make(s));
        if (!c.start) {
            ASSERT_EQ(zarn_instrument_start(ins_), 0);
        }
        g_order.clear();
        g_hold.store(0);
        g_held = n[c.held];
        int rival_rc = -1;
        std::thread rival([&] {
            for (int i = 0; i < 30000 && g_hold.load() != 1; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            zarn_lock();
            rival_rc = zarn_ep_inst_connect(n[c.source], n[c.sink]);
            g_hold.store(2);
            zarn_unlock();
        });
        int rc = c.start ? zarn_instrument_start(ins_) : zarn_instrument_stop(ins_);
        rival.join();
        g_held = NULL;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rival_rc, 0);
        EXPECT_EQ(g_order, c.order);
        for (zarn_ep_inst *i : n)
            EXPECT_EQ(i->state, c.start ? ZARN_EP_STARTED : ZARN_EP_STOPPED) << i->spec->name;
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        ASSERT_EQ(zarn_instrument_delete_inst(ins_), 0);
    }
}

TEST_F(Graph, DeleteRefusedWhileAnInstanceCannotStopChangesNothing)
{
    zarn_ep_spec &src = spec(own_thread_source_spec("stubborn"));
    src.stop = fail_stop;
    zarn_ep_spec &sink = spec(counting_sink_spec());
    zarn_ep_inst *a = make(&src), *b = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(a, b), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    uint32_t cc = ins_->change_count;
    EXPECT_EQ(zarn_instrument_delete(ins_), ZARN_ERR_STATE);
    EXPECT_EQ(zarn_error_cur.code, ZARN_ERR_UNAVAILABLE);
    ASSERT_GE(zarn_error_cur.count, 1u);
    EXPECT_STREQ(zarn_error_cur.messages[0], "Error stopping stubborn EP");
    EXPECT_EQ(a->state, ZARN_EP_STARTED);
    EXPECT_EQ(ins_->change_count, cc);
    EXPECT_NE(a->outgoing, nullptr);
    // Let it stop now so the fixture can delete the instrument.
    src.stop = NULL;
}

std::vector<int> g_listened;
void listener1(zarn_instrument *) { g_listened.push_back(1); }
void listener2(zarn_instrument *) { g_listened.push_back(2); }
void listener_n(zarn_instrument *) {}

TEST_F(Graph, DeleteListenersInOrderAndTheTableIsBounded)
{
    static bool added = false;
    if (!added) {
        ASSERT_EQ(zarn_instrument_add_delete_listener(listener1), 0);
        ASSERT_EQ(zarn_instrument_add_delete_listener(listener2), 0);
        int rc = 0;
        int n = 2;
        while ((rc = zarn_instrument_add_delete_listener(listener_n)) == 0)
            n++;
        EXPECT_EQ(n, 16);
        EXPECT_EQ(rc, ZARN_ERR_UNAVAILABLE);
        added = true;
    }
    g_listened.clear();
    zarn_instrument *x = NULL;
    ASSERT_EQ(zarn_instrument_create("x", &x), 0);
    ASSERT_EQ(zarn_instrument_delete(x), 0);
    EXPECT_EQ(g_listened, (std::vector<int>{1, 2}));
}

TEST_F(Graph, EnablingOutputs)
{
    zarn_ep_spec &src = spec(own_thread_source_spec());
    zarn_ep_inst *a = make(&src);
    zarn_event *tick = event("t[t.tick]");
    uint32_t cc = ins_->change_count;
    EXPECT_EQ(zarn_ep_inst_enable_output_event(a, tick), 0);
    EXPECT_EQ(zarn_ep_inst_enable_output_event(a, tick), 0);
    EXPECT_EQ(a->enabled_outputs.count, 1u);
    EXPECT_EQ(ins_->change_count, cc + 1);
    EXPECT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick],t[t.stamp]")), 0);
    EXPECT_EQ(a->enabled_outputs.array[1].output_id, 0u);
    zarn_event *val = event("t[t.val],t[t.stamp]");
    EXPECT_EQ(zarn_ep_inst_enable_output_event(a, val), 0);
    EXPECT_EQ(a->enabled_outputs.array[2].output_id, 1u);
    struct {
        const char *text;
        int rc;
    } refused[] = {
        {"t[t.stamp]", ZARN_ERR_LOGIC},                       // no output takes it
        {"t[t.tick],t[t.tick]", ZARN_ERR_LOGIC},              // not an allowed attachment
        {"t[t.tick],t[t.stamp],t[t.stamp],i", ZARN_ERR_LOGIC}, // left over
        {"t[t.tick],F[$9 == 1]", ZARN_ERR_LOGIC},              // filter does not resolve
    };
    for (auto &c : refused) {
        zarn_error_clear(NULL);
        EXPECT_EQ(zarn_ep_inst_enable_output_event(a, event(c.text)), c.rc) << c.text;
    }
    ASSERT_GE(zarn_error_cur.count, 1u);
    EXPECT_EQ(std::string(zarn_error_cur.messages[0]).rfind("error resolving filter expression entry: ", 0), 0u);
    cc = ins_->change_count;
    EXPECT_EQ(zarn_ep_inst_disable_output_event(a, tick), 0);
    EXPECT_EQ(zarn_ep_inst_disable_output_event(a, tick), 0);
    EXPECT_EQ(ins_->change_count, cc + 1);
    EXPECT_EQ(a->enabled_outputs.count, 2u);

    // A processor without orthogonal types takes no attachments.
    zarn_ep_spec &bare = spec(own_thread_source_spec("t_bare"));
    bare.orthogonal_type_count = 0;
    zarn_ep_inst *b = make(&bare);
    EXPECT_EQ(zarn_ep_inst_enable_output_event(b, event("t[t.tick],t[t.stamp]")), ZARN_ERR_LOGIC);
    EXPECT_EQ(zarn_inst_enable_all_output_events(b), 0);
    EXPECT_EQ(b->enabled_outputs.count, 2u);

    // With od sets only the set's types are allowed.
    static const uint32_t none_idx[] = {0};
    static const zarn_od_set sets[] = {{0, none_idx}, {1, none_idx}};
    static const zarn_ep_output outs[] = {{"t[t.tick]", 0, 0}, {"t[t.val]", 1, 1}};
    zarn_ep_spec &od = spec(own_thread_source_spec("t_od"));
    od.od_set_count = 2;
    od.od_sets = sets;
    od.outputs = outs;
    zarn_ep_inst *o = make(&od);
    EXPECT_EQ(zarn_ep_inst_enable_output_event(o, event("t[t.tick],t[t.stamp]")), ZARN_ERR_LOGIC);
    EXPECT_EQ(zarn_ep_inst_enable_output_event(o, val), 0);
}

TEST_F(Graph, InterningComparesByPointer)
{
    zarn_type *i32 = NULL, *u32 = NULL;
    ASSERT_EQ(zarn_builtin_type(ins_->namespace_, ZARN_KIND_S32, &i32), 0);
    ASSERT_EQ(zarn_builtin_type(ins_->namespace_, ZARN_KIND_U32, &u32), 0);
    zarn_type *ab[] = {i32, u32}, *ba[] = {u32, i32};
    zarn_event *e1, *e2, *e3, *e0, *e00;
    ASSERT_EQ(zarn_cfg_get_event(ins_, 2, ab, &e1), 0);
    ASSERT_EQ(zarn_cfg_get_event(ins_, 2, ab, &e2), 0);
    ASSERT_EQ(zarn_cfg_get_event(ins_, 2, ba, &e3), 0);
    ASSERT_EQ(zarn_cfg_get_event(ins_, 0, NULL, &e0), 0);
    ASSERT_EQ(zarn_cfg_get_event(ins_, 0, NULL, &e00), 0);
    EXPECT_EQ(e1, e2);
    EXPECT_NE(e1, e3);
    EXPECT_EQ(e0, e00);
    EXPECT_EQ(e0->n, 0u);
}

// malloc underneath, the nth call from now refused: what it gives out the
// instrument frees as its own.
struct CountdownAllocator {
    zarn_allocator ops;
    int left;
    static bool take(zarn_allocator *a)
    {
        auto *c = reinterpret_cast<CountdownAllocator *>(a);
        return --c->left != 0;
    }
    static void *alloc(zarn_allocator *a, size_t n) { return take(a) ? malloc(n) : NULL; }
    static void *grow(zarn_allocator *a, void *p, size_t n) { return take(a) ? realloc(p, n) : NULL; }
    static void release(zarn_allocator *, void *p) { free(p); }
};

// An intern that fails for want of memory leaves the events array as it
// was, its capacity too.
TEST_F(Graph, FailedInternKeepsTheEventsArray)
{
    ASSERT_EQ(ins_->allocator, zarn_stdlib_allocator);
    zarn_type *i32 = NULL;
    ASSERT_EQ(zarn_builtin_type(ins_->namespace_, ZARN_KIND_S32, &i32), 0);
    std::vector<zarn_type *> types;
    zarn_event *e = NULL;
    // Fill the array to its capacity with events of 1, 2, ... types.
    do {
        types.push_back(i32);
        ASSERT_EQ(zarn_cfg_get_event(ins_, (uint32_t)types.size(), types.data(), &e), 0);
    } while (ins_->events.count < ins_->events.capacity);
    types.push_back(i32);
    for (int fail = 1;; fail++) {
        CountdownAllocator c = {{CountdownAllocator::alloc, CountdownAllocator::grow, CountdownAllocator::release},
                                fail};
        uint32_t count = ins_->events.count, capacity = ins_->events.capacity;
        ins_->allocator = &c.ops;
        int rc = zarn_cfg_get_event(ins_, (uint32_t)types.size(), types.data(), &e);
        ins_->allocator = zarn_stdlib_allocator;
        if (rc == 0)
            break;
        EXPECT_EQ(rc, ZARN_ERR_NOMEM) << fail;
        EXPECT_EQ(ins_->events.count, count) << fail;
        EXPECT_EQ(ins_->events.capacity, capacity) << fail;
        ASSERT_LT(fail, 10);
    }
}

TEST_F(Graph, TypeListParse)
{
    struct {
        const char *text;
        int rc;
        uint32_t n;
    } cases[] = {
        {"i", 0, 1},
        {"i,I,S[t.x]", 0, 3},
        {"", 0, 0},
        {"i,", ZARN_ERR_TYPE_STRING, 0},
        {"i,,I", ZARN_ERR_TYPE_STRING, 0},
        {"i,?x", ZARN_ERR_TYPE_STRING, 0},
    };
    for (auto &c : cases) {
        zarn_event *e = NULL;
        EXPECT_EQ(zarn_type_list_parse(ins_, c.text, &e), c.rc) << c.text;
        if (c.rc == 0) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->n, c.n) << c.text;
        }
    }
    std::string s32 = "i";
    for (int k = 1; k < 32; k++)
        s32 += ",i";
    std::string s33 = s32 + ",i";
    zarn_event *e;
    EXPECT_EQ(zarn_type_list_parse(ins_, s32.c_str(), &e), 0);
    EXPECT_EQ(e->n, 32u);
    EXPECT_EQ(zarn_type_list_parse(ins_, s33.c_str(), &e), ZARN_ERR_TYPE_STRING);
    EXPECT_EQ(zarn_type_list_parse(ins_, NULL, &e), ZARN_ERR_TYPE_STRING);
}

std::vector<zarn_ep_inst *> g_ctx_changed, g_stopped_cb;
void ctx_changed(zarn_ep_inst *i) { g_ctx_changed.push_back(i); }
void on_stopped(zarn_ep_inst *i) { g_stopped_cb.push_back(i); }

TEST_F(Graph, StartAndStopOfAnOwnThreadInstanceTellItsDependents)
{
    zarn_ep_spec &src = spec(own_thread_source_spec());
    zarn_ep_spec &sink = spec(counting_sink_spec());
    sink.thread_context_changed = ctx_changed;
    zarn_ep_inst *a = make(&src), *s = make(&sink), *lone = make(&sink);
    (void)lone;
    ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
    ins_->stopped = on_stopped;
    g_ctx_changed.clear();
    g_stopped_cb.clear();
    zarn_ep_inst_state_started(a);
    EXPECT_EQ(g_ctx_changed, (std::vector<zarn_ep_inst *>{s}));
    zarn_ep_inst_state_stopped(a);
    zarn_ep_inst_state_stopped(a);
    EXPECT_EQ(g_stopped_cb, (std::vector<zarn_ep_inst *>{a}));
    EXPECT_EQ(g_ctx_changed.size(), 2u);
    ins_->stopped = NULL;
    zarn_instrument_disconnect_inst(ins_);
}

TEST_F(Graph, StatusLinesWithoutACallback)
{
    zarn_ep_spec &sink = spec(counting_sink_spec());
    zarn_ep_inst *s = make(&sink);
    int saved_trace = zarn_trace;
    zarn_trace = 0;
    EXPECT_EQ(capture(2, [&] { zarn_dispatch_status(s, 0, "x"); }), "ERROR: x\n");
    EXPECT_EQ(capture(1, [&] { zarn_dispatch_status(s, 1, "x"); }), "WARNING: x\n");
    EXPECT_EQ(capture(1, [&] { zarn_dispatch_status(s, 2, "x"); }), "");
    zarn_trace = 1;
    EXPECT_EQ(capture(1, [&] { zarn_dispatch_status(s, 2, "x"); }), "INFO: x\n");
    EXPECT_EQ(capture(1, [&] { zarn_dispatch_status(s, 7, "x"); }), "x\n");
    zarn_trace = saved_trace;
}

std::vector<std::pair<int, std::string>> g_status;
void on_status(zarn_ep_inst *, int level, const char *text) { g_status.emplace_back(level, text); }
std::vector<int> g_errors;
void on_error(zarn_ep_inst *, int code) { g_errors.push_back(code); }

TEST_F(Graph, StatusAndErrorCallbacks)
{
    zarn_ep_spec &sink = spec(counting_sink_spec());
    zarn_ep_inst *s = make(&sink);
    zarn_dispatch_error(s, 3); // no callback: nothing
    ins_->status = on_status;
    ins_->error = on_error;
    g_status.clear();
    g_errors.clear();
    EXPECT_EQ(zarn_dispatch_status(s, 1, "w"), 0);
    zarn_dispatch_error(s, 9);
    EXPECT_EQ(g_status, (std::vector<std::pair<int, std::string>>{{1, "w"}}));
    EXPECT_EQ(g_errors, (std::vector<int>{9}));
    ins_->status = NULL;
    ins_->error = NULL;
}

void slow_sink(zarn_event_action_info *info, void **data)
{
    auto *flag = static_cast<std::atomic<int> *>(data[0]);
    flag->store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink_of(info->inst)->count.fetch_add(1);
    flag->store(2);
}

// A client deletes a sink while its running source still dispatches on
// the list it had before the refresh: the delete waits for that dispatch.
TEST_F(Graph, DeletedSinkIsNeverCalledAfterItsDelete)
{
    zarn_ep_spec &src = spec(own_thread_source_spec());
    static const zarn_ep_input slow_in[] = {{1, k_wild_types, slow_sink}};
    zarn_ep_spec &sink = spec(counting_sink_spec("t_slow"));
    sink.inputs = slow_in;
    zarn_ep_inst *a = make(&src), *s = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    std::atomic<int> flag{0};
    void *data[1] = {&flag};
    zarn_unlock();
    std::thread producer([&] { source_emit(a, 0, data); });
    while (flag.load() == 0)
        std::this_thread::yield();
    zarn_lock();
    ASSERT_EQ(zarn_ep_inst_disconnect(a, s), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(zarn_ep_inst_delete(s), 0);
    EXPECT_EQ(flag.load(), 2);
    zarn_unlock();
    producer.join();
    zarn_lock();
}

// A handler that holds its dispatch until the gate opens (bounded, so a
// fault fails the test rather than hanging it).
std::atomic<int> g_gate;
std::atomic<int> g_gated_deletes;
void gated_sink(zarn_event_action_info *, void **)
{
    g_gate.store(1);
    for (int i = 0; i < 30000 && g_gate.load() != 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void counted_sink_delete(zarn_ep_inst *inst)
{
    g_gated_deletes.fetch_add(1);
    sink_delete(inst);
}

// While a delete waits for a dispatch on a given-up list it lets other
// configuring threads in: one that deletes the same instance, or the
// instrument's instances, is refused rather than freeing it under the
// waiting delete, which then completes once.
TEST_F(Graph, ADeleteWaitingForADispatchIsNotRacedByAnother)
{
    struct Case {
        const char *what;
        int (*rival)(zarn_instrument *, zarn_ep_inst *);
    };
    const Case cases[] = {
        {"the same instance", [](zarn_instrument *, zarn_ep_inst *s) { return zarn_ep_inst_delete(s); }},
        {"the instrument's instances",
         [](zarn_instrument *ins, zarn_ep_inst *) { return zarn_instrument_delete_inst(ins); }},
    };
    zarn_ep_spec &src = spec(own_thread_source_spec());
    static const zarn_ep_input gated_in[] = {{1, k_wild_types, gated_sink}};
    zarn_ep_spec &sink = spec(counting_sink_spec("t_gated"));
    sink.inputs = gated_in;
    sink.delete_ = counted_sink_delete;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_gate.store(0);
        g_gated_deletes.store(0);
        zarn_ep_inst *a = make(&src), *s = make(&sink);
        ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
        ASSERT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick]")), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        std::thread producer([&] { source_emit(a, 0, NULL); });
        for (int i = 0; i < 30000 && g_gate.load() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(g_gate.load(), 1) << "the handler never ran";
        EXPECT_EQ(zarn_ep_inst_disconnect(a, s), 0);
        EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        // The rival gets the lock only while the delete below waits for the
        // held dispatch, which it then lets go.
        int rival_rc = -1;
        std::thread rival([&] {
            zarn_lock();
            g_gate.store(2);
            rival_rc = c.rival(ins_, s);
            zarn_error_clear(NULL);
            zarn_unlock();
        });
        EXPECT_EQ(zarn_ep_inst_delete(s), 0);
        zarn_unlock();
        rival.join();
        producer.join();
        zarn_lock();
        EXPECT_EQ(rival_rc, ZARN_ERR_STATE);
        EXPECT_EQ(g_gated_deletes.load(), 1);
        ASSERT_EQ(ins_->instances, a);
        ASSERT_EQ(zarn_ep_inst_delete(a), 0);
    }
}

// A client disconnects a sink from a running source and deletes it before
// anything has refreshed the source's list, which still holds the sink's
// action: the source's next event must not reach the freed sink.  The
// other sink stays served.
TEST_F(Graph, DeletingASinkThatAPublishedListStillReachesTakesItOut)
{
    zarn_ep_spec &src = spec(own_thread_source_spec());
    zarn_ep_spec &sink = spec(counting_sink_spec());
    zarn_ep_inst *a = make(&src), *gone = make(&sink), *kept = make(&sink);
    ASSERT_EQ(zarn_ep_inst_connect(a, gone), 0);
    ASSERT_EQ(zarn_ep_inst_connect(a, kept), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_ep_inst_disconnect(a, gone), 0);
    ASSERT_EQ(zarn_ep_inst_delete(gone), 0);
    int tick = 0;
    void *data[1] = {&tick};
    zarn_unlock();
    std::thread producer([&] { source_emit(a, 0, data); });
    producer.join();
    zarn_lock();
    EXPECT_EQ(sink_of(kept)->count.load(), 1u);
}

// A handler that takes its instance out of the graph and deletes it, as a
// processor might at the end of its input.
struct SelfDelete {
    zarn_ep_inst *source = NULL;
    bool refresh = true;
    int rc = -1;
    std::atomic<int> done{0};
};
SelfDelete g_self_delete;
void self_deleting_sink(zarn_event_action_info *info, void **)
{
    SelfDelete &sd = g_self_delete;
    zarn_lock();
    zarn_ep_inst_disconnect(sd.source, info->inst);
    if (sd.refresh)
        zarn_instrument_refresh_output_event_actions(sd.source->instrument);
    sd.rc = zarn_ep_inst_delete(info->inst);
    zarn_error_clear(NULL);
    zarn_unlock();
    sd.done.store(1);
}

// The dispatch that runs the handler is on a list just given up (by the
// handler's refresh, or by the one the delete makes for a list that still
// reaches the instance), and a delete waits for such dispatches: from
// inside it, it would wait for itself.  It is refused instead, and the
// instance can be deleted once the dispatch is over.
TEST_F(Graph, DeleteFromInsideADispatchOnAGivenUpListIsRefusedNotHung)
{
    zarn_ep_spec &src = spec(own_thread_source_spec());
    static const zarn_ep_input in[] = {{1, k_wild_types, self_deleting_sink}};
    zarn_ep_spec &sink = spec(counting_sink_spec("t_self_del"));
    sink.inputs = in;
    for (bool refresh : {true, false}) {
        SCOPED_TRACE(refresh ? "refreshed by the handler" : "refreshed by the delete");
        zarn_ep_inst *a = make(&src), *s = make(&sink);
        g_self_delete.source = a;
        g_self_delete.refresh = refresh;
        g_self_delete.rc = -1;
        g_self_delete.done.store(0);
        ASSERT_EQ(zarn_ep_inst_connect(a, s), 0);
        ASSERT_EQ(zarn_ep_inst_enable_output_event(a, event("t[t.tick]")), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        zarn_unlock();
        std::thread producer([&] { source_emit(a, 0, NULL); });
        for (int i = 0; i < 60000 && !g_self_delete.done.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!g_self_delete.done.load()) {
            ADD_FAILURE() << "the delete inside the handler never returned";
            fflush(NULL);
            _exit(1);
        }
        producer.join();
        zarn_lock();
        EXPECT_EQ(g_self_delete.rc, ZARN_ERR_STATE);
        ASSERT_EQ(s->state, ZARN_EP_STOPPED);
        EXPECT_EQ(zarn_ep_inst_delete(s), 0);
        EXPECT_EQ(zarn_ep_inst_delete(a), 0);
    }
}

} // namespace

namespace {

// Every allocation of an instance's life failing in turn: each failure is
// reported and undone.  The instrument's events and types are made first,
// so the instance's own records are all that come from the failing table.
TEST_F(Graph, InstanceLifeUnderFailingAllocations)
{
    zarn_ep_spec &src = spec(own_thread_source_spec()), &sink = spec(counting_sink_spec());
    sink.create = NULL;
    sink.delete_ = NULL;
    src.create = NULL;
    src.delete_ = NULL;
    src.refresh_output_event_actions = NULL;
    zarn_ep_inst *warm_a = make(&src), *warm_b = make(&sink);
    zarn_event *tick = event("t[t.tick],t[t.stamp]");
    ASSERT_EQ(zarn_ep_inst_delete(warm_a), 0);
    ASSERT_EQ(zarn_ep_inst_delete(warm_b), 0);
    zarn_allocator *real = ins_->allocator;
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        ins_->allocator = fa.table();
        zarn_ep_inst *a = NULL, *b = NULL;
        int rc = zarn_ep_inst_create(ins_, &src, 0, NULL, &a);
        if (rc == 0)
            rc = zarn_ep_inst_create(ins_, &sink, 0, NULL, &b);
        if (rc == 0)
            rc = zarn_ep_inst_connect(a, b);
        if (rc == 0)
            rc = zarn_ep_inst_enable_output_event(a, tick);
        zarn_event_action_info *info = NULL;
        if (rc == 0)
            rc = zarn_ep_inst_event_action_info_get(b, tick, &info);
        if (rc == 0 && !info)
            rc = ZARN_ERR_LOGIC;
        if (a && b)
            zarn_ep_inst_disconnect_all(a);
        if (b) {
            EXPECT_EQ(zarn_ep_inst_delete(b), 0);
        }
        if (a) {
            EXPECT_EQ(zarn_ep_inst_delete(a), 0);
        }
        ins_->allocator = real;
        return rc;
    }));
    ins_->allocator = real;
}

// The sort as a plain model of its passes: each pass walks the unplaced
// instances from the head, placing (and moving to the tail) those whose
// sources are placed and whose merged context is usable.
struct SortModel {
    struct Node {
        zarn_ep_inst *inst;
        std::vector<Node *> sources;
        int32_t index = -1;
        zarn_thread_ctx in = 0, out = 0;
    };
    std::vector<Node *> order;
    std::vector<std::unique_ptr<Node>> nodes;

    static zarn_thread_ctx merge(zarn_thread_ctx a, zarn_thread_ctx b)
    {
        if (a == 0)
            return b;
        if (b == 0)
            return a;
        return a == b && a != 1 ? a : 1;
    }
    bool sort()
    {
        for (Node *n : order)
            n->index = -1;
        int32_t next = 0;
        for (;;) {
            std::vector<Node *> kept, moved;
            size_t k = 0;
            bool placed = false, skipped = false;
            for (; k < order.size() && order[k]->index == -1; k++) {
                Node *n = order[k];
                bool ready = true;
                zarn_thread_ctx m = 0;
                for (size_t j = 0; j < n->sources.size() && ready; j++) {
                    ready = n->sources[j]->index != -1;
                    m = j ? merge(m, n->sources[j]->out) : n->sources[j]->out;
                }
                uint32_t f = n->inst->flags;
                if (ready && m == 1 && !(f & ZARN_EP_INPUT_ANY_CTX))
                    ready = false;
                if (!ready) {
                    kept.push_back(n);
                    skipped = true;
                    continue;
                }
                n->in = m;
                n->out = f & ZARN_EP_OUTPUT_INST_THREAD      ? (zarn_thread_ctx)n->inst
                         : f & ZARN_EP_OUTPUT_SESSION_THREAD ? 2
                         : n->inst->spec->input_count == 0   ? 1
                                                             : m;
                n->index = next++;
                moved.push_back(n);
                placed = true;
            }
            kept.insert(kept.end(), order.begin() + k, order.end());
            kept.insert(kept.end(), moved.begin(), moved.end());
            order = kept;
            if (placed && skipped)
                continue;
            return !skipped;
        }
    }
};

// Random graphs of sources with and without their own threads and nodes that
// accept mixed contexts or not, connected forwards, backwards, into cycles
// and apart again: the library's list, indexes and contexts are the model's
// after every step.
TEST_F(Graph, SortMatchesThePassesOnRandomGraphs)
{
    zarn_ep_spec *kinds[] = {&spec(own_thread_source_spec()), &spec(own_thread_source_spec("t_own2")),
                             &spec(session_source()), &spec(plain_source()), &spec(middle()),
                             &spec(middle("t_any", "S[t.any_wa,,n[zarn.input_any_ctx]]")),
                             &spec(counting_sink_spec())};
    for (unsigned seed = 1; seed <= 40; seed++) {
        srand(seed);
        SortModel m;
        std::map<zarn_ep_inst *, SortModel::Node *> node;
        std::vector<std::pair<zarn_ep_inst *, zarn_ep_inst *>> conns;
        auto check = [&](const char *what) {
            zarn_ep_inst *i = ins_->instances;
            for (SortModel::Node *n : m.order) {
                ASSERT_EQ(i, n->inst) << what << " seed " << seed;
                if (i->index != -1 || n->index != -1) {
                    EXPECT_EQ(i->index, n->index) << what << " seed " << seed;
                    EXPECT_EQ(i->input_ctx, n->in) << what << " seed " << seed;
                    EXPECT_EQ(i->output_ctx, n->out) << what << " seed " << seed;
                }
                i = i->inst_next;
            }
            EXPECT_EQ(i, nullptr);
        };
        for (int step = 0; step < 120 && !HasFailure(); step++) {
            int r = rand() % 10;
            if (r < 3 || m.order.size() < 2) {
                zarn_ep_inst *i = make(kinds[rand() % 7]);
                auto n = std::make_unique<SortModel::Node>();
                n->inst = i;
                n->index = i->index;
                node[i] = n.get();
                m.order.push_back(n.get());
                m.nodes.push_back(std::move(n));
            } else if (r < 9 || conns.empty()) {
                zarn_ep_inst *a = m.order[rand() % m.order.size()]->inst;
                zarn_ep_inst *b = m.order[rand() % m.order.size()]->inst;
                bool dup = std::find(conns.begin(), conns.end(), std::make_pair(a, b)) != conns.end();
                int rc = zarn_ep_inst_connect(a, b);
                if (dup) {
                    EXPECT_EQ(rc, ZARN_ERR_LOGIC);
                    continue;
                }
                node[b]->sources.push_back(node[a]);
                bool ok = m.sort();
                if (!ok) {
                    node[b]->sources.pop_back();
                    m.sort();
                } else {
                    conns.push_back({a, b});
                }
                EXPECT_EQ(rc, ok ? 0 : ZARN_ERR_CONNECTION) << "seed " << seed;
                check("connect");
            } else {
                size_t k = rand() % conns.size();
                auto c = conns[k];
                conns.erase(conns.begin() + k);
                ASSERT_EQ(zarn_ep_inst_disconnect(c.first, c.second), 0);
                auto &s = node[c.second]->sources;
                s.erase(std::find(s.begin(), s.end(), node[c.first]));
            }
        }
        zarn_instrument_disconnect_inst(ins_);
        while (ins_->instances)
            ASSERT_EQ(zarn_ep_inst_delete(ins_->instances), 0);
    }
}

} // namespace
