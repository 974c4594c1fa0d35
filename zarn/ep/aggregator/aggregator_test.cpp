// zarn_aggregator: configuration, variant choice, the executor's opcodes
// and snapshots, driven by a text command file through the text file
// provider or by events handed straight to the executor.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_worker.h>

#include "aggregator_internal.h"
#include "ep_test_procs.h"
#include "zarn_fault_alloc.h"

#include "aggregator_fixture.h"

namespace {

using namespace agg_test;

const char *const k_proc = "S[proc,v[pid,I]v[name,s]v[ms,q]]";
const char *const k_counts =
    "S[counts,k[pid,I]v[n,Q,n[zarn.SUM]]v[total,q,n[zarn.SUM]]v[last,s,n[zarn.SET]]"
    "v[lo,t[zarn.setval_q],n[zarn.MIN]]v[hi,t[zarn.setval_q],n[zarn.MAX]]v[mean,t[zarn.avgval_q],n[zarn.AVG]]]";

// ---- End to end through the text file provider ----

struct TextCase {
    const char *name;
    const char *commands;
    std::vector<const char *> tables;
    std::vector<Act> actions;
    std::vector<std::string> snapshots;
};

TEST_F(Agg, TextProviderCases)
{
    const std::string head = std::string("type p ") + k_proc + "\ntype tick S[tick]\ntype drop S[drop,v[pid,I]]\n";
    const char *per = "S[pers,k[pid,I]v[n,Q,n[zarn.SUM]],n[zarn.PERSISTENT]]";
    const char *plain = "S[plain,k[pid,I]v[n,Q,n[zarn.SUM]]]";
    const Act stop_snap = {"zarn.stop", "", "", "snapshot", ""};
    const std::vector<TextCase> cases = {
        {"count, sum, set, min, max, avg create rows",
         "event p [7, \"a\", 5]\nevent p [7, \"b\", 3]\nevent p [9, \"c\", 7]\nevent p [7, \"d\", 1]\n",
         {k_counts},
         {{"proc", "", "counts[$1.pid].n", "count", ""},
          {"proc", "", "counts[$1.pid].total", "sum", "$1.ms"},
          {"proc", "", "counts[$1.pid].last", "set", "$1.name"},
          {"proc", "", "counts[$1.pid].lo", "min", "$1.ms"},
          {"proc", "", "counts[$1.pid].hi", "max", "$1.ms"},
          {"proc", "", "counts[$1.pid].mean", "avg", "$1.ms"},
          stop_snap},
         {"{counts:[pid:7, n:3, total:9, last:d, lo:is_set:true, value:1, hi:is_set:true, value:5, "
          "mean:count:3, total:9]; counts:[pid:9, n:1, total:7, last:c, lo:is_set:true, value:7, "
          "hi:is_set:true, value:7, mean:count:1, total:7]}"}},
        {"a filter skips rows",
         "event p [7, \"a\", 5]\nevent p [7, \"b\", 1]\nevent p [9, \"c\", 2]\n",
         {plain},
         {{"proc", "$1.ms > 1", "plain[$1.pid].n", "count", ""}, stop_snap},
         {"{plain:[pid:7, n:1]; plain:[pid:9, n:1]}"}},
        {"persistent tables keep their rows, others are cleared",
         "event p [7, \"a\", 1]\nevent p [7, \"a\", 1]\nevent tick []\nevent p [9, \"a\", 1]\n",
         {plain, per},
         {{"proc", "", "plain[$1.pid].n", "count", ""},
          {"proc", "", "pers[$1.pid].n", "count", ""},
          {"tick", "", "", "snapshot", ""},
          stop_snap},
         {"{plain:[pid:7, n:2]} | {pers:[pid:7, n:2]}",
          "{plain:[pid:9, n:1]} | {pers:[pid:7, n:2]; pers:[pid:9, n:1]}"}},
        {"reset clears persistent tables too",
         "event p [7, \"a\", 1]\nevent tick []\nevent p [9, \"a\", 1]\n",
         {per},
         {{"proc", "", "pers[$1.pid].n", "count", ""}, {"tick", "", "", "reset", ""}, stop_snap},
         {"{pers:[pid:9, n:1]}"}},
        {"clear removes one row",
         "event p [5, \"a\", 1]\nevent p [6, \"a\", 1]\nevent drop [5]\n",
         {plain},
         {{"proc", "", "plain[$1.pid].n", "count", ""}, {"drop", "", "plain[$1.pid]", "clear", ""}, stop_snap},
         {"{plain:[pid:6, n:1]}"}},
        {"delete removes the rows its predicate names",
         "event p [5, \"a\", 1]\nevent p [6, \"a\", 1]\nevent p [6, \"a\", 1]\nevent p [7, \"a\", 1]\n"
         "event p [7, \"a\", 1]\nevent p [7, \"a\", 1]\nevent tick []\n",
         {plain},
         {{"proc", "", "plain[$1.pid].n", "count", ""}, {"tick", "", "plain", "delete", "$1.n > 1"}, stop_snap},
         {"{plain:[pid:5, n:1]}"}},
        {"bucket cells",
         "event p [1, \"a\", 3]\nevent p [1, \"a\", 7]\nevent p [1, \"a\", 12]\nevent p [1, \"a\", 15]\n",
         {"S[hist,k[b,q]v[n,Q,n[zarn.SUM]]]"},
         {{"proc", "", "hist[bucket($1.ms, 10)].n", "count", ""}, stop_snap},
         {"{hist:[b:0, n:2]; hist:[b:10, n:2]}"}},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        zarn_instrument_stop(ins_);
        ASSERT_EQ(zarn_instrument_delete(ins_), 0);
        ins_ = NULL;
        ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
        ins_->status = status_cb;
        type(k_proc);
        type("S[tick]");
        type("S[drop,v[pid,I]]");
        Capture *cap = run_text(head + c.commands, c.tables, c.actions);
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(cap->lines, c.snapshots);
        EXPECT_EQ(g_status, std::vector<std::string>());
        g_status.clear();
    }
}

// Two text file providers, each feeding an aggregator of its own, in one
// instrument: both resolve their first events on their own threads at the
// same time, into the one namespace (run under TSan too).
TEST_F(Agg, TwoProvidersResolveConcurrently)
{
    std::string cmds = std::string("type p ") + k_proc + "\n";
    for (int i = 0; i < 50; i++)
        cmds += "event p [" + std::to_string(i % 5) + ", \"x\", " + std::to_string(i) + "]\n";
    std::string path = file(cmds);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        zarn_instrument_stop(ins_);
        ASSERT_EQ(zarn_instrument_delete(ins_), 0);
        ins_ = NULL;
        ASSERT_EQ(zarn_instrument_create("race", &ins_), 0);
        ins_->status = status_cb;
        type(k_proc);
        Capture *caps[2];
        zarn_ep_inst *tfs[2];
        for (int k = 0; k < 2; k++) {
            zarn_ep_setting s;
            memset(&s, 0, sizeof s);
            s.name = "filename";
            zarn_slot_set_ptr(&s.value, 0, path.c_str());
            ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("text_file_provider"), 1, &s, &tfs[k]), 0);
            std::string table = "S[race" + std::to_string(k) + ",k[pid,I]v[n,Q,n[zarn.SUM]]v[t,q,n[zarn.SUM]]]";
            std::string cell = "race" + std::to_string(k) + "[$1.pid]";
            zarn_ep_inst *agg = aggregator({table.c_str()}, {{"proc", "", (cell + ".n").c_str(), "count", ""},
                                                             {"proc", "", (cell + ".t").c_str(), "sum", "$1.ms"},
                                                             {"zarn.stop", "", "", "snapshot", ""}});
            ASSERT_NE(agg, nullptr);
            ASSERT_EQ(zarn_ep_inst_connect(tfs[k], agg), 0);
            caps[k] = capture(agg);
        }
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        wait_stopped(tfs[0]);
        wait_stopped(tfs[1]);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(caps[k]->lines.size(), 1u);
            std::string r = "race" + std::to_string(k);
            EXPECT_EQ(caps[k]->lines[0], "{" + r + ":[pid:0, n:10, t:225]; " + r + ":[pid:1, n:10, t:235]; " + r +
                                             ":[pid:2, n:10, t:245]; " + r + ":[pid:3, n:10, t:255]; " + r +
                                             ":[pid:4, n:10, t:265]}");
        }
        EXPECT_EQ(g_status, std::vector<std::string>());
    }
}

// A source whose worker emits t.val events one after another until it is
// asked to stop; its stop, like every worker's, is acknowledged later.
struct Pump : ep_test::SourceState {
    zarn_ep_worker *worker = NULL;
    void *val = NULL;
    std::atomic<uint64_t> emitted{0};
};

Pump *pump_of(zarn_ep_inst *inst)
{
    return static_cast<Pump *>(static_cast<ep_test::SourceState *>(inst->private_));
}

void pump_body(void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    Pump *p = pump_of(inst);
    void *data[1] = {p->val};
    ep_test::source_emit(inst, 1, data);
    p->emitted.fetch_add(1);
}

int pump_create(zarn_ep_inst *inst)
{
    auto *p = new Pump;
    inst->private_ = static_cast<ep_test::SourceState *>(p);
    return zarn_ep_worker_create(NULL, inst, pump_body, inst, &p->worker);
}

void pump_delete(zarn_ep_inst *inst)
{
    if (!inst->private_)
        return;
    zarn_ep_worker_delete(pump_of(inst)->worker);
    auto *p = pump_of(inst);
    for (auto &h : p->holders)
        zarn_event_action_list_release(&h);
    delete p;
    inst->private_ = NULL;
}

int pump_start(zarn_ep_inst *inst) { return zarn_ep_worker_start(pump_of(inst)->worker); }
int pump_stop(zarn_ep_inst *inst) { return zarn_ep_worker_stop(pump_of(inst)->worker); }

zarn_ep_spec pump_spec()
{
    zarn_ep_spec s = ep_test::own_thread_source_spec("t_pump");
    s.create = pump_create;
    s.delete_ = pump_delete;
    s.start = pump_start;
    s.stop = pump_stop;
    return s;
}

// A sink that holds the source's thread inside one event (the one after
// `at` events) until it is opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t seen = 0, at = 0;
    bool reached = false, open = false;
};

void gate_handler(zarn_event_action_info *info, void **)
{
    auto *g = static_cast<Gate *>(info->inst->private_);
    std::unique_lock<std::mutex> l(g->mu);
    if (++g->seen != g->at)
        return;
    g->reached = true;
    g->cv.notify_all();
    g->cv.wait(l, [g] { return g->open; });
}

int gate_create(zarn_ep_inst *inst)
{
    inst->private_ = new Gate;
    return 0;
}

void gate_delete(zarn_ep_inst *inst)
{
    delete static_cast<Gate *>(inst->private_);
    inst->private_ = NULL;
}

const zarn_ep_input k_gate_inputs[] = {{1, ep_test::k_wild_types, gate_handler}};

zarn_ep_spec gate_spec()
{
    return zarn_ep_spec{.name = "t_gate",
                        .create = gate_create,
                        .delete_ = gate_delete,
                        .get_sink_event_actions = zarn_ep_kit::sink_actions,
                        .input_count = 1,
                        .inputs = k_gate_inputs};
}

// Opens the gate once the source is asked to stop (or has stopped).
std::thread open_when_stopping(zarn_ep_inst *src, Gate *g)
{
    return std::thread([src, g] {
        zarn_lock();
        while (src->state != ZARN_EP_STOPPING && src->state != ZARN_EP_STOPPED)
            zarn_notify_wait();
        {
            std::lock_guard<std::mutex> l(g->mu);
            g->open = true;
        }
        g->cv.notify_all();
        zarn_unlock();
    });
}

// A list setting of one record (inner).
zarn_ep_setting list_setting(const char *name, zarn_dynarray *inner)
{
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = name;
    s.value.w[1] = 1;
    zarn_slot_set_ptr(&s.value, 2, inner);
    return s;
}

// A pump source, a gate that holds its thread inside event `at`, and an
// aggregator of `table` counting t.val into pv.n and snapshotting at stop;
// started, and back under the lock once the gate holds the source.
class AggHeld : public Agg {
protected:
    zarn_ep_inst *src = nullptr, *agg = nullptr;
    Gate *g = nullptr;
    Capture *cap = nullptr;
    void held_pump(uint64_t at, const char *table)
    {
        src = make(&spec(pump_spec()));
        ASSERT_NE(src, nullptr);
        pump_of(src)->val = value("t[t.val]", {{"x", 1}});
        zarn_ep_inst *gate = make(&spec(gate_spec()));
        g = static_cast<Gate *>(gate->private_);
        g->at = at;
        ASSERT_EQ(zarn_ep_inst_connect(src, gate), 0);
        agg = aggregator({table}, {{"t.val", "", "pv.n", "count", ""}, {"zarn.stop", "", "", "snapshot", ""}});
        ASSERT_NE(agg, nullptr);
        ASSERT_EQ(zarn_ep_inst_connect(src, agg), 0);
        ASSERT_EQ(zarn_inst_enable_all_output_events(src), 0);
        cap = capture(agg);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        zarn_unlock();
        {
            Gate *gg = g;
            std::unique_lock<std::mutex> l(gg->mu);
            gg->cv.wait(l, [gg] { return gg->reached; });
        }
        zarn_lock();
    }
};

// The instrument stops a source, then its aggregator, while the source's
// worker is still inside an event (held in a sink before the aggregator
// sees it).  The aggregator's stop actions run after that last event: the
// stop snapshot holds every event and the table it emptied stays empty.
TEST_F(AggHeld, StopActionsRunAfterTheSourcesLastEvent)
{
    ASSERT_NO_FATAL_FAILURE(held_pump(100, "S[pv,v[n,Q,n[zarn.SUM]]]"));
    std::thread opener = open_when_stopping(src, g);
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    wait_stopped(src);
    zarn_unlock();
    opener.join();
    zarn_lock();
    uint64_t n = pump_of(src)->emitted.load();
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "pv:[n:" + std::to_string(n) + "]");
    zarn_agg::table *t = zarn_agg::state_of(agg)->tables;
    EXPECT_EQ(render_table(t->value->type, zarn_value_data(t->value)), "pv:[n:0]");
    EXPECT_EQ(g_status, std::vector<std::string>());
    free_values();
}

// A settings update pauses the owner of the thread context as the
// configuration service does: its stop is only asked for while its worker
// is inside an event; the actions are added once that event is done, and
// count from the resumed run on.
TEST_F(AggHeld, SettingsUpdateWaitsForAPausedOwner)
{
    ASSERT_NO_FATAL_FAILURE(held_pump(50, "S[pv,v[n,Q,n[zarn.SUM]]v[m,Q,n[zarn.SUM]]]"));
    std::thread opener = open_when_stopping(src, g);
    ASSERT_EQ(zarn_ep_inst_stop(src), 0);
    const char *act[] = {"t.val", "", "pv.m", "count", ""};
    zarn_dynarray inner[1] = {{5, 5, (void *)act}};
    zarn_ep_setting s = list_setting("add_actions", inner);
    EXPECT_EQ(agg->spec->update_settings(agg, 1, &s), 0) << err_text();
    wait_stopped(src);
    uint64_t paused = pump_of(src)->emitted.load();
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_ep_inst_start(src), 0);
    zarn_unlock();
    opener.join();
    while (pump_of(src)->emitted.load() < paused + 100)
        sched_yield();
    zarn_lock();
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    wait_stopped(src);
    uint64_t n = pump_of(src)->emitted.load();
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "pv:[n:" + std::to_string(n) + ", m:" + std::to_string(n - paused) + "]");
    EXPECT_EQ(g_status, std::vector<std::string>());
    free_values();
}

// get_sink_event_actions: the executor goes on a source's list once, when
// some action's trigger matches the event.
TEST_F(Agg, SinkActionsMatchTriggers)
{
    type("S[A,v[x,q]]");
    type("S[ts,v[t,Q]]");
    zarn_event *ev = event("t[A],t[ts]");
    struct Row {
        std::vector<const char *> triggers;
        uint32_t added;
    };
    const Row rows[] = {{{"A"}, 1}, {{"A, ts"}, 1}, {{"zarn.wildcard"}, 1}, {{"ts"}, 0},
                        {{"A", "A, ts", "zarn.wildcard"}, 1}, {{"ts, A"}, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.triggers[0]);
        std::vector<Act> acts;
        for (const char *t : r.triggers)
            acts.push_back({t, "", "", "snapshot", ""});
        zarn_ep_inst *a = aggregator({}, acts);
        zarn_event_action_list *list = NULL;
        ASSERT_EQ(zarn_event_action_list_create(a, ev, &list), 0);
        EXPECT_EQ(a->spec->get_sink_event_actions(a, ev, list), 0);
        EXPECT_EQ(list->count, r.added);
        zarn_event_action_list_discard(list);
    }
}

// ---- Action addition ----

TEST_F(Agg, ActionAddFailures)
{
    type(k_proc);
    zarn_ep_inst *a = aggregator({k_counts}, {});
    ASSERT_NE(a, nullptr);
    struct Row {
        Act act;
        int status;
        const char *message; // NULL: none
    };
    const Row rows[] = {
        {{"", "", "", "count", ""}, 1, "action requires a trigger and an operation"},
        {{"proc", "", "", "frob", ""}, 17, "Unknown action operation \"frob\""},
        {{"nosuch", "", "", "count", ""}, 1, "error resolving trigger expression entry: nosuch"},
        {{"proc +", "", "", "count", ""}, 17, "error parsing trigger expression"},
        {{"proc proc", "", "", "count", ""}, 17, NULL},
        {{"proc", "(", "", "count", ""}, 17, "error parsing filter expression"},
        {{"proc", "", "counts[", "count", ""}, 17, "error parsing output cell expression"},
        {{"proc", "", "", "snapshot", "1 2"}, 17, NULL},
        {{"proc", "", "", "aggregate", ""}, 1, "aggregate needs a table name trigger"},
        {{"\"t\"", "", "", "count", ""}, 1, "count needs a trigger of types"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.act.trigger) + " " + r.act.filter + " " + r.act.cell + " " + r.act.op);
        zarn_error_clear(NULL);
        uint32_t cc = ins_->change_count;
        EXPECT_EQ(zarn_aggregator_ep_action_add(a, r.act.trigger, r.act.filter, r.act.cell, r.act.op, r.act.args),
                  r.status);
        if (r.message) {
            ASSERT_GE(zarn_error_cur.count, 1u);
            EXPECT_STREQ(zarn_error_cur.messages[zarn_error_cur.count - 1], r.message);
        } else {
            EXPECT_EQ(zarn_error_cur.count, 0u) << err_text();
        }
        EXPECT_EQ(ins_->change_count, cc);
        EXPECT_EQ(zarn_agg::state_of(a)->actions, nullptr);
    }
    zarn_error_clear(NULL);
    // Another processor's instance is refused, not taken for an aggregator.
    zarn_ep_inst *print = make(zarn_ep_spec_find("print") ? zarn_ep_spec_find("print") : &spec(ep_test::counting_sink_spec()));
    EXPECT_EQ(zarn_aggregator_ep_action_add(print, "proc", "", "", "count", ""), 1);
    EXPECT_EQ(zarn_aggregator_ep_table_create(print, type(k_counts)), 1);
    EXPECT_EQ(zarn_aggregator_ep_table_delete(print, type(k_counts)), 1);
    EXPECT_EQ(zarn_aggregator_ep_action_del(print, "proc", "", "", "count", ""), 1);
    // A table type that is no struct.
    EXPECT_EQ(zarn_aggregator_ep_table_create(a, type("q")), 1);
}

// Tables and actions change only while the thread-context owner is
// stopped: its thread runs the executor.
TEST_F(Agg, ChangesWaitForTheOwnerToStop)
{
    type(k_proc);
    std::string path = file(std::string("type p ") + k_proc + "\ndelay 20000\n");
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = "filename";
    zarn_slot_set_ptr(&s.value, 0, path.c_str());
    zarn_ep_inst *tf = NULL;
    ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("text_file_provider"), 1, &s, &tf), 0);
    zarn_type *t = type("S[ow,v[n,Q,n[zarn.SUM]]]");
    zarn_type *t2 = type("S[ow2,v[n,Q,n[zarn.SUM]]]");
    zarn_ep_inst *a = aggregator({"S[ow,v[n,Q,n[zarn.SUM]]]"}, {{"proc", "", "ow.n", "count", ""}});
    ASSERT_EQ(zarn_ep_inst_connect(tf, a), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    EXPECT_EQ(zarn_aggregator_ep_action_add(a, "proc", "", "", "snapshot", ""), 8);
    EXPECT_EQ(zarn_aggregator_ep_action_del(a, "proc", "", "ow.n", "count", ""), 8);
    EXPECT_EQ(zarn_aggregator_ep_table_delete(a, t), 8);
    EXPECT_EQ(zarn_aggregator_ep_table_create(a, t2), 8);
    ASSERT_EQ(zarn_instrument_stop(ins_), 0);
    EXPECT_EQ(zarn_aggregator_ep_action_add(a, "proc", "", "", "snapshot", ""), 0);
    EXPECT_EQ(zarn_aggregator_ep_action_del(a, "proc", "", "ow.n", "count", ""), 0);
    EXPECT_EQ(zarn_aggregator_ep_table_delete(a, t), 0);
    EXPECT_EQ(zarn_aggregator_ep_table_create(a, t2), 0);
}

TEST_F(Agg, DuplicateActionMovesToTheEnd)
{
    type(k_proc);
    zarn_ep_inst *a = aggregator({k_counts}, {{"proc", "", "counts[$1.pid].n", "count", ""},
                                              {"zarn.stop", "", "", "snapshot", ""}});
    uint32_t cc = ins_->change_count;
    EXPECT_EQ(zarn_aggregator_ep_action_add(a, "proc", NULL, "counts[$1.pid].n", "count", NULL), 0);
    EXPECT_EQ(ins_->change_count, cc);
    zarn_agg::state *st = zarn_agg::state_of(a);
    ASSERT_NE(st->actions_tail, nullptr);
    EXPECT_STREQ(st->actions_tail->op_text, "count");
    EXPECT_STREQ(st->actions->op_text, "snapshot");
    EXPECT_EQ(st->actions->next, st->actions_tail);
    EXPECT_EQ(zarn_aggregator_ep_action_add(a, "proc", NULL, NULL, "snapshot", NULL), 0);
    EXPECT_EQ(ins_->change_count, cc + 1);
    EXPECT_EQ(zarn_aggregator_ep_action_del(a, "proc", NULL, NULL, "snapshot", NULL), 0);
    EXPECT_EQ(ins_->change_count, cc + 2);
    EXPECT_EQ(zarn_aggregator_ep_action_del(a, "proc", NULL, NULL, "snapshot", NULL), 0);
    EXPECT_EQ(ins_->change_count, cc + 2);
}

TEST_F(Agg, WrapperNaming)
{
    zarn_ep_inst *a = aggregator({"S[t,k[k,I]v[n,Q,n[zarn.SUM]]]", "S[u,k[k,I]v[n,Q]]", "S[single,v[n,Q]]"}, {});
    zarn_agg::state *st = zarn_agg::state_of(a);
    ASSERT_NE(st->tables, nullptr);
    EXPECT_STREQ(zarn_type_look_through(st->tables->value->type)->ident->name, "aggregator_table__t__0");
    EXPECT_STREQ(zarn_type_look_through(st->tables->next->value->type)->ident->name, "aggregator_table__u__1");
    EXPECT_STREQ(zarn_type_look_through(st->tables->next->next->value->type)->ident->name, "single");
    // Tables a.t and b.t of two aggregators both want the wrapper name
    // aggregator_table__t__0: the second takes the next number.
    zarn_ep_inst *b = aggregator({"S[a.t,k[k,I]]"}, {});
    zarn_ep_inst *c = aggregator({"S[b.t,k[k,q]]"}, {});
    EXPECT_STREQ(zarn_type_look_through(zarn_agg::state_of(b)->tables->value->type)->ident->name,
                 "aggregator_table__t__1");
    EXPECT_STREQ(zarn_type_look_through(zarn_agg::state_of(c)->tables->value->type)->ident->name,
                 "aggregator_table__t__2");
    EXPECT_EQ(zarn_error_cur.count, 0u) << err_text();
}

// ---- Variant choice ----

TEST_F(Agg, VariantWalk)
{
    struct Row {
        const char *op;
        const char *nature;
        const char *field;
        const char *arg; // NULL: no argument
        int opcode;      // 0: does not resolve
        const char *message;
    };
    const Row rows[] = {
        {"set", "SET", "t[zarn.setval_q]", "q", 3, NULL},
        {"set", "SET", "t[zarn.setval_q]", "t[zarn.setval_q]", 15, NULL},
        {"set", "SET", "t[zarn.setval_Q]", "Q", 4, NULL},
        {"set", "SET", "t[zarn.setval_d]", "d", 5, NULL},
        {"set", "SET", "t[zarn.setval_bool]", "?", 6, NULL},
        {"set", "SET", "t[zarn.setval_s]", "s", 7, NULL},
        {"set", "SET", "t[zarn.setval_s]", "t[zarn.setval_s]", 19, NULL},
        {"set", "SET", "t[zarn.setval_b]", "b", 8, NULL},
        {"set", "SET", "q", "q", 9, NULL},
        {"set", "SET", "q", "i", 9, NULL},
        {"set", "SET", "s", "s", 13, NULL},
        {"set", "SET", "b", "b", 14, NULL},
        {"set", "SET", "t[vw_inner]", "t[vw_inner]", 21, NULL},
        {"count", "SUM", "L", NULL, 1, NULL},
        {"count", "SUM", "Q", NULL, 2, NULL},
        {"count", "SUM", "I", NULL, 0, "Action resolve failed <vw> <> <vw_t.f> <count> <>: no supported operation available <count>: logic error"},
        {"count", "SET", "Q", NULL, 0, "Action resolve failed <vw> <> <vw_t.f> <count> <>: bad cell <vw_t.f>: logic error"},
        {"sum", "SUM", "q", "q", 22, NULL},
        {"sum", "SUM", "Q", "Q", 23, NULL},
        {"sum", "SUM", "d", "d", 24, NULL},
        {"min", "MIN", "t[zarn.setval_d]", "d", 27, NULL},
        {"min", "MIN", "t[zarn.setval_q]", "q", 25, NULL},
        {"min", "MIN", "t[zarn.setval_Q]", "t[zarn.setval_Q]", 29, NULL},
        {"max", "MAX", "t[zarn.setval_q]", "t[zarn.setval_q]", 34, NULL},
        {"max", "MAX", "t[zarn.setval_d]", "d", 33, NULL},
        {"avg", "AVG", "t[zarn.avgval_q]", "q", 37, NULL},
        {"avg", "AVG", "t[zarn.avgval_d]", "t[zarn.avgval_d]", 42, NULL},
    };
    type("S[vw_inner,v[x,q]]");
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.op) + " " + r.field + " <- " + (r.arg ? r.arg : "-"));
        std::string tt = "S[vw_t" + std::to_string(i) + ",v[f," + r.field + ",n[zarn." + r.nature + "]]]";
        std::string et = std::string("S[vw_e") + std::to_string(i) + ",v[a," + (r.arg ? r.arg : "q") + "]]";
        std::string trig = "vw_e" + std::to_string(i);
        std::string cell = "vw_t" + std::to_string(i) + ".f";
        type(et.c_str());
        zarn_ep_inst *a = aggregator({tt.c_str()}, {{trig.c_str(), "", cell.c_str(), r.op, r.arg ? "$1.a" : ""}});
        g_status.clear();
        zarn_agg::event_resolution *e = zarn_agg::build_entry(a, event(("t[" + trig + "]").c_str()));
        ASSERT_NE(e, nullptr);
        if (r.opcode) {
            ASSERT_EQ(e->count, 1u) << (g_status.empty() ? "" : g_status[0]);
            EXPECT_EQ(e->ra[0].opcode, r.opcode);
        } else {
            EXPECT_EQ(e->count, 0u);
            std::string want = r.message;
            size_t at;
            while ((at = want.find("<vw>")) != std::string::npos)
                want.replace(at, 4, "<" + trig + ">");
            while ((at = want.find("vw_t.f")) != std::string::npos)
                want.replace(at, 6, cell);
            ASSERT_EQ(g_status.size(), 1u);
            EXPECT_EQ(g_status[0], want);
        }
        i++;
    }
}

TEST_F(Agg, TooManyArguments)
{
    type("S[tm_e,v[a,q]v[b,q]]");
    zarn_ep_inst *a = aggregator({"S[tm_t,v[f,q,n[zarn.SUM]]]"}, {{"tm_e", "", "tm_t.f", "sum", "$1.a, $1.b"}});
    zarn_agg::event_resolution *e = zarn_agg::build_entry(a, event("t[tm_e]"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 0u);
    ASSERT_EQ(g_status.size(), 1u);
    EXPECT_EQ(g_status[0], "Action resolve failed <tm_e> <> <tm_t.f> <sum> <$1.a, $1.b>: "
                           "more parameters given than columns (2 found, looking for \"q\"): syntax error");
}

// A resolution failure is reported once per new event, not per delivery.
TEST_F(Agg, ResolutionFailureReportedOnce)
{
    type("S[once_e,v[a,q]]");
    zarn_ep_inst *a = aggregator({"S[once_t,v[f,Q]]"}, {{"once_e", "", "once_t.f", "count", ""}});
    void *v = value("t[once_e]", {{"a", 1}});
    for (int k = 0; k < 3; k++)
        fire(a, "t[once_e]", {v});
    EXPECT_EQ(g_status.size(), 1u);
    free_values();
}

// ---- Executor, events handed over directly ----

const char *const k_ev = "S[ev,v[pid,I]v[x,q]v[d,d]v[name,s]]";

TEST_F(Agg, TriggerPositionsAndWildcard)
{
    type(k_ev);
    type("S[stamp,v[ts,Q]]");
    type("S[other,v[y,q]]");
    zarn_ep_inst *a = aggregator({"S[tp,v[x,q,n[zarn.SUM]]v[ts,Q,n[zarn.SUM]]v[w,Q,n[zarn.SUM]]]"},
                                 {{"ev, stamp", "", "tp.x", "sum", "$2.ts"},
                                  {"zarn.wildcard", "", "tp.ts", "sum", "$2.ts"},
                                  {"other", "", "tp.w", "count", ""},
                                  {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    void *e = value(k_ev, {{"pid", 1}, {"x", 2}});
    void *s = value("t[stamp]", {{"ts", 40}});
    void *o = value("t[other]", {{"y", 1}});
    // The trigger's second type is found at position 2 of the event.
    fire(a, "t[ev],t[other],t[stamp]", {e, o, s});
    // Wildcard: $2 is the event's own position 1.
    fire(a, "t[ev],t[stamp]", {e, s});
    // A two-type trigger never fires on a one-type event.
    fire(a, "t[ev]", {e});
    // One-type trigger "other" does not match [ev, other].
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "tp:[x:80, ts:40, w:0]");
    free_values();
}

// Trigger "A, C" on [A, B, C]: $2 is C's value (through the trigger map);
// echo prints every value of the event.
TEST_F(Agg, TriggerMapAndEcho)
{
    type("S[tA,v[a,q]]");
    type("S[tB,v[b,q]]");
    type("S[tC,v[c,q]]");
    zarn_ep_inst *a = aggregator({"S[tm,v[got,q,n[zarn.SET]]]"},
                                 {{"tA, tC", "", "tm.got", "set", "$2.c"},
                                  {"tA, tC", "", "", "echo", ""},
                                  {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    void *va = value("t[tA]", {{"a", 1}});
    void *vb = value("t[tB]", {{"b", 2}});
    void *vc = value("t[tC]", {{"c", 5}});
    std::string out = ep_test::capture(1, [&] { fire(a, "t[tA],t[tB],t[tC]", {va, vb, vc}); });
    EXPECT_EQ(out, "tA:[a:0x1], tB:[b:0x2], tC:[c:0x5]\n");
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "tm:[got:5]");
    free_values();
}

TEST_F(Agg, StringsSurviveTheirEventAndSelfAssignment)
{
    type(k_ev);
    zarn_ep_inst *a = aggregator({"S[st,k[pid,I]v[s,s,n[zarn.SET]]v[sv,t[zarn.setval_s],n[zarn.SET]]]"},
                                 {{"ev", "", "st[$1.pid].s", "set", "$1.name"},
                                  {"ev", "", "st[$1.pid].s", "set", "st[$1.pid].s"},
                                  {"ev", "", "st[$1.pid].sv", "set", "$1.name"},
                                  {"ev", "", "st[$1.pid].sv", "set", "st[$1.pid].sv"},
                                  {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    fire(a, "t[ev]", {value(k_ev, {{"pid", 3}}, {{"name", "first"}})});
    free_values(); // the event's string goes
    fire(a, "t[ev]", {value(k_ev, {{"pid", 4}}, {{"name", "second"}})});
    free_values();
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "{st:[pid:3, s:first, sv:is_set:true, value:first]; "
                             "st:[pid:4, s:second, sv:is_set:true, value:second]}");
}

TEST_F(Agg, MinMaxAvgOnCells)
{
    type(k_ev);
    zarn_ep_inst *a = aggregator(
        {"S[mm,v[lo,t[zarn.setval_d],n[zarn.MIN]]v[hi,t[zarn.setval_d],n[zarn.MAX]]v[m,t[zarn.avgval_d],n[zarn.AVG]]"
         "v[lo2,t[zarn.setval_d],n[zarn.MIN]]v[m2,t[zarn.avgval_d],n[zarn.AVG]]]",
         "S[src,k[pid,I]v[lo,t[zarn.setval_d]]v[a,t[zarn.avgval_d]]]"},
        {{"ev", "", "mm.lo", "min", "$1.d"},
         {"ev", "", "mm.hi", "max", "$1.d"},
         {"ev", "", "mm.m", "avg", "$1.d"},
         // from a row that does not exist: NULL cells leave the target alone
         {"ev", "", "mm.lo2", "min", "src[$1.pid].lo"},
         {"ev", "", "mm.m2", "avg", "src[$1.pid].a"},
         {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    for (double d : {5.0, 3.0, 7.0}) {
        zarn_slot s = {};
        zarn_slot_set_double(&s, d);
        void *v = value(k_ev, {{"pid", 1}});
        zarn_value_store(zarn_type_look_through(type(k_ev)), v, "d", &s, zarn_stdlib_allocator);
        fire(a, "t[ev]", {v});
    }
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0].substr(0, cap->lines[0].find(" | ")),
              "mm:[lo:is_set:true, value:3, hi:is_set:true, value:7, m:count:3, total:15, "
              "lo2:is_set:false, value:0, m2:count:0, total:0]");
    free_values();
}

TEST_F(Agg, StartAndStopEventsReadUnsetValues)
{
    zarn_ep_inst *a = aggregator({"S[ss,v[n,Q,n[zarn.SUM]]v[v,q,n[zarn.SET]]]"},
                                 {{"zarn.start", "", "ss.n", "count", ""},
                                  {"zarn.start", "", "", "echo", ""},
                                  {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    std::string out = ep_test::capture(1, [&] {
        EXPECT_EQ(zarn_instrument_start(ins_), 0);
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    });
    EXPECT_EQ(out, "zarn.start:[NULL]\n");
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "ss:[n:1, v:0]");
}

TEST_F(Agg, RemovedTableGoesOutOnceMore)
{
    type(k_ev);
    zarn_type *gone = type("S[gone,k[pid,I]v[n,Q,n[zarn.SUM]]]");
    zarn_type *priv = type("S[hidden,k[pid,I]v[n,Q,n[zarn.SUM]],n[zarn.PRIVATE]]");
    zarn_ep_inst *a = aggregator({"S[stay,v[n,Q,n[zarn.SUM]]]", "S[gone,k[pid,I]v[n,Q,n[zarn.SUM]]]",
                                  "S[hidden,k[pid,I]v[n,Q,n[zarn.SUM]],n[zarn.PRIVATE]]"},
                                 {{"ev", "", "stay.n", "count", ""},
                                  {"ev", "", "gone[$1.pid].n", "count", ""},
                                  {"ev", "", "hidden[$1.pid].n", "count", ""},
                                  {"ev", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    zarn_agg::state *st = zarn_agg::state_of(a);
    zarn_event *live = st->live_event;
    EXPECT_EQ(zarn_aggregator_ep_table_delete(a, priv), 0);
    EXPECT_EQ(st->live_event, live); // a private table is in no event
    EXPECT_EQ(zarn_aggregator_ep_table_delete(a, gone), 0);
    EXPECT_NE(st->full_event, st->live_event);
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    void *v = value(k_ev, {{"pid", 1}});
    fire(a, "t[ev]", {v});
    fire(a, "t[ev]", {v});
    ASSERT_EQ(cap->type_counts.size(), 2u);
    EXPECT_EQ(cap->type_counts[0], 3u); // [aggregator, stay, gone]
    EXPECT_EQ(cap->type_counts[1], 2u); // [aggregator, stay]
    EXPECT_EQ(cap->lines[0], "stay:[n:1] | {}");
    free_values();
}

TEST_F(Agg, SendToSelfKeepsOuterValues)
{
    type(k_ev);
    type("S[hop,v[k,q]]");
    zarn_ep_inst *a = aggregator({"S[hop_t,v[k,q,n[zarn.SET]]]", "S[seen,k[pid,I]v[n,Q,n[zarn.SUM]]]"},
                                 {{"ev", "", "", "sendtoself", "hop_t"},
                                  {"ev", "", "seen[$1.pid].n", "count", ""},
                                  {"hop_t", "", "", "sendtoself", "hop_t"},
                                  {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    fire(a, "t[ev]", {value(k_ev, {{"pid", 8}})});
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "hop_t:[k:0] | {seen:[pid:8, n:1]}");
    free_values();
}

TEST_F(Agg, PlainCopyOfKeyedTableCopiesRows)
{
    type(k_ev);
    zarn_ep_inst *a = aggregator({"S[kt,k[pid,I]v[n,Q,n[zarn.SUM]]]",
                                  "S[holder,v[copy,D[t[kt]],n[zarn.SET]]]"},
                                 {{"ev", "", "kt[$1.pid].n", "count", ""},
                                  {"ev", "", "holder.copy", "set", "kt"},
                                  {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    fire(a, "t[ev]", {value(k_ev, {{"pid", 2}})});
    fire(a, "t[ev]", {value(k_ev, {{"pid", 3}})});
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    // The holder's copy (after the table itself) has both rows.
    size_t at = cap->lines[0].find(" | holder:");
    ASSERT_NE(at, std::string::npos) << cap->lines[0];
    std::string copy = cap->lines[0].substr(at);
    EXPECT_NE(copy.find(" 2               1 "), std::string::npos) << copy;
    EXPECT_NE(copy.find(" 3               1 "), std::string::npos) << copy;
    free_values();
}

// A call stack flattened: every distinct frame's row gets the cumulative
// column once, the plain column only the first frame's row.
TEST_F(Agg, AggregateOverFlattenedStack)
{
    type("S[sample,v[stack,a[Q]]v[w,Q],n[zarn.TABLE_NAME,\"samples\"]]");
    zarn_ep_inst *a = aggregator(
        {"S[frames,k[addr,Q]v[hits,Q,n[zarn.SUM]n[zarn.CUMULATIVE]]v[first,Q,n[zarn.SUM]]v[lo,t[zarn.setval_q],n[zarn.MIN]]]"},
        {{"\"samples\"", "", "frames", "aggregate", "flatten($1.stack), 1, $1.w, nosuch"},
         {"zarn.stop", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    uint64_t frames[] = {10, 20, 10, 30};
    zarn_type *st = zarn_type_look_through(type("t[sample]"));
    void *v = value("t[sample]", {{"w", 5}});
    zarn_slot s = {};
    s.w[1] = 4;
    zarn_slot_set_ptr(&s, 2, frames);
    ASSERT_EQ(zarn_value_store(st, v, "stack", &s, zarn_type_allocator(st)), 0);
    fire(a, "t[sample]", {v});
    fire(a, "t[sample]", {v});
    EXPECT_EQ(g_status, std::vector<std::string>());
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "{frames:[addr:10, hits:2, first:10, lo:is_set:false, value:0]; "
                             "frames:[addr:20, hits:2, first:0, lo:is_set:false, value:0]; "
                             "frames:[addr:30, hits:2, first:0, lo:is_set:false, value:0]}");
    free_values();
}

TEST_F(Agg, AggregateColumnOpcodesAndExtraArguments)
{
    type("S[agrow,v[a,q]v[b,q]v[c,d],n[zarn.TABLE_NAME,\"rows\"]]");
    zarn_ep_inst *a = aggregator(
        {"S[agt,k[k,q]v[s,q,n[zarn.SUM]]v[m,t[zarn.setval_q],n[zarn.MIN]]v[v,t[zarn.avgval_d],n[zarn.AVG]]]"},
        {{"\"rows\"", "", "agt", "aggregate", "$1.a, $1.b, $1.b, $1.c"},
         {"\"rows\"", "", "agt", "aggregate", "$1.a, $1.b, $1.b, $1.c, 1"}});
    zarn_agg::event_resolution *e = zarn_agg::build_entry(a, event("t[agrow]"));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 1u);
    // key, then sum, min and avg columns
    EXPECT_EQ(e->ra[0].column_ops[1], 22);
    EXPECT_EQ(e->ra[0].column_ops[2], 25);
    EXPECT_EQ(e->ra[0].column_ops[3], 39);
    EXPECT_EQ(e->ra[0].cumulative_ops, nullptr);
    ASSERT_EQ(g_status.size(), 1u);
    EXPECT_NE(g_status[0].find("aggregate action, more parameters given than columns (4 found"), std::string::npos)
        << g_status[0];
}

// ---- Memory-map operations through a recording table ----

struct Recorded {
    std::vector<std::string> calls;
};
Recorded g_rec;
symresolve_state *const k_fake_state = reinterpret_cast<symresolve_state *>(0x10);

const symresolve_ops k_fake_ops = {
    [](zarn_type *, zarn_allocator *, symresolve_state **out) {
        g_rec.calls.push_back("create");
        *out = k_fake_state;
        return 0;
    },
    [](symresolve_state *) { g_rec.calls.push_back("delete"); },
    [](symresolve_state *, zarn_dict *d) { g_rec.calls.push_back(d ? "symindex" : "symindex NULL"); },
    [](symresolve_state *, zarn_dict *d) { g_rec.calls.push_back(d ? "lineinfo" : "lineinfo NULL"); },
    [](symresolve_state *, symresolve_errhandler_fn, void *) { g_rec.calls.push_back("errhandler"); },
    [](symresolve_state *) { g_rec.calls.push_back("reset"); },
    [](symresolve_state *, uint64_t sp, uint64_t s, uint64_t l, uint64_t o, const char *f) {
        g_rec.calls.push_back("update " + std::to_string(sp) + " " + std::to_string(s) + " " + std::to_string(l) +
                              " " + std::to_string(o) + " " + (f ? f : "NULL"));
        return 0;
    },
    [](symresolve_state *, const void *) {
        g_rec.calls.push_back("delta");
        return 0;
    },
    [](symresolve_state *) {
        g_rec.calls.push_back("flush");
        return 0;
    },
    [](symresolve_state *, uint64_t a, uint64_t b) {
        g_rec.calls.push_back("clone " + std::to_string(a) + " " + std::to_string(b));
        return 0;
    },
    [](symresolve_state *, uint64_t a, uint64_t b) {
        g_rec.calls.push_back("clear " + std::to_string(a) + " " + std::to_string(b));
        return 0;
    },
    [](symresolve_state *, uint64_t a) {
        g_rec.calls.push_back("delete space " + std::to_string(a));
        return 0;
    },
    [](symresolve_state *, uint64_t, uint64_t *g) {
        *g = 4;
        return 0;
    },
    // one record per frame: its address and position
    [](symresolve_state *, uint64_t gen, uint64_t space, const zarn_dynarray *frames, zarn_type *rec,
       zarn_dynarray *out) {
        g_rec.calls.push_back("callstack " + std::to_string(gen) + " " + std::to_string(space));
        zarn_type *dt = NULL;
        if (zarn_type_dynarray(rec, &dt) != 0)
            return 2;
        uint32_t base = out->count;
        if (zarn_vm_dynarray_set_size(out, base + frames->count, dt) != 0)
            return 2;
        for (uint32_t i = 0; i < frames->count; i++) {
            void *r = NULL;
            zarn_vm_dynarray_elem_get(out, dt, base + i, &r);
            zarn_slot s = {};
            uint64_t f;
            memcpy(&f, static_cast<const char *>(frames->elements) + 8 * i, 8);
            zarn_slot_set_u64(&s, f);
            zarn_value_store(zarn_type_look_through(rec), r, "original_address", &s, zarn_type_allocator(rec));
            zarn_slot_set_u64(&s, i);
            zarn_value_store(zarn_type_look_through(rec), r, "stack_index", &s, zarn_type_allocator(rec));
        }
        return 0;
    },
    [](symresolve_state *, void *) {
        g_rec.calls.push_back("gen delta");
        return 0;
    },
    [](symresolve_state *, void *) { g_rec.calls.push_back("clear delta"); },
};

TEST_F(Agg, MemoryMapOperationsReachTheTable)
{
    aggregator_symresolve_register(&k_fake_ops);
    g_rec.calls.clear();
    type("S[mmap,v[space,Q]v[start,Q]v[len,Q]v[off,Q]v[file,s]]");
    zarn_ep_inst *a = aggregator({"S[normalized_symbol_entry,k[index,Q]v[name,s]v[object_name,s]v[object_address,Q,n[zarn.ADDRESS]]]",
                                  "t[zarn.mm_delta]"},
                                 {{"mmap", "", "zarn.mm_delta", "mm_update", "$1.space, $1.start, $1.len, $1.off, 0, $1.file"},
                                  {"mmap", "", "zarn.mm_delta", "mm_clone", "$1.space, $1.start"},
                                  {"mmap", "", "zarn.mm_delta", "mm_clear", "$1.space"},
                                  {"mmap", "", "zarn.mm_delta", "mm_clear", "$1.space, $1.len"},
                                  {"mmap", "", "zarn.mm_delta", "mm_delete", "$1.space"},
                                  {"mmap", "", "", "snapshot", ""}});
    Capture *cap = capture(a);
    (void)cap;
    fire(a, "t[mmap]", {value("t[mmap]", {{"space", 5}, {"start", 4096}, {"len", 16}, {"off", 2}}, {{"file", "a.so"}})});
    std::vector<std::string> want = {"create", "errhandler", "symindex", "update 5 4096 16 2 a.so", "clone 5 4096",
                                     "clear 5 0", "clear 5 16", "delete space 5", "gen delta", "clear delta"};
    EXPECT_EQ(std::vector<std::string>(g_rec.calls.begin(), g_rec.calls.begin() + std::min(g_rec.calls.size(), want.size())),
              want);
    EXPECT_EQ(g_status, std::vector<std::string>());
    g_rec.calls.clear();
    zarn_ep_inst_disconnect_all(a);
    EXPECT_EQ(zarn_ep_inst_delete(a), 0);
    // the index table is taken back before the state goes
    EXPECT_NE(std::find(g_rec.calls.begin(), g_rec.calls.end(), "delete"), g_rec.calls.end());
    aggregator_symresolve_register(NULL);
    free_values();
}

// ---- Address resolution ----

// An upstream aggregator's final snapshot, sent from its stop with the lock
// held, reaches a downstream address resolution, which takes the lock for
// its mirror refresh only when not held: the stop returns.  A table without
// memory-map fields is mirrored as a copy with its rows.
TEST_F(Agg, AddressResolveCopiesTablesWithoutMapsAndDoesNotDeadlock)
{
    type(k_ev);
    zarn_ep_inst *up = aggregator({"S[up,k[pid,I]v[n,Q,n[zarn.SUM]]]"},
                                  {{"ev", "", "up[$1.pid].n", "count", ""}, {"ev", "$1.x == 9", "", "snapshot", ""},
                                   {"zarn.stop", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator({}, {{"zarn_aggregator.aggregator", "", "_r", "address_resolve", ""}});
    // the companion snapshot action
    zarn_agg::state *ds = zarn_agg::state_of(down);
    ASSERT_NE(ds->actions_tail, nullptr);
    EXPECT_STREQ(ds->actions_tail->trigger, "zarn_aggregator.aggregator");
    EXPECT_STREQ(ds->actions_tail->op_text, "snapshot");
    EXPECT_STREQ(ds->actions_tail->cell, "");
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    fire(up, "t[ev]", {value(k_ev, {{"pid", 1}})});
    fire(up, "t[ev]", {value(k_ev, {{"pid", 1}})});
    fire(up, "t[ev]", {value(k_ev, {{"pid", 2}})});
    fire(up, "t[ev]", {value(k_ev, {{"pid", 2}, {"x", 9}})}); // snapshot
    fire(up, "t[ev]", {value(k_ev, {{"pid", 3}})});
    EXPECT_EQ(zarn_instrument_stop(ins_), 0); // final snapshot under the lock
    ASSERT_EQ(cap->lines.size(), 2u);
    EXPECT_EQ(cap->lines[0], "{up:[pid:1, n:2]; up:[pid:2, n:2]}");
    EXPECT_EQ(cap->lines[1], "{up:[pid:3, n:1]}");
    ASSERT_GE(g_status.size(), 1u);
    EXPECT_EQ(g_status[0], "up lacks memory map generation info, not resolving symbols");
    free_values();
}

// A second upstream layout builds a new mirror list and frees the old one.
TEST_F(Agg, AddressResolveFollowsTheUpstreamLayout)
{
    type(k_ev);
    zarn_ep_inst *up = aggregator({"S[l1,k[pid,I]v[n,Q,n[zarn.SUM]]]"},
                                  {{"ev", "", "l1[$1.pid].n", "count", ""}, {"ev", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator({}, {{"zarn_aggregator.aggregator", "", "_r", "address_resolve", ""}});
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    void *v = value(k_ev, {{"pid", 1}});
    fire(up, "t[ev]", {v});
    ASSERT_EQ(zarn_aggregator_ep_table_create(up, type("S[l2,v[m,Q,n[zarn.SUM]]]")), 0);
    ASSERT_EQ(zarn_aggregator_ep_action_add(up, "ev", "", "l2.m", "count", ""), 0);
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    fire(up, "t[ev]", {v});
    ASSERT_EQ(cap->type_counts.size(), 2u);
    EXPECT_EQ(cap->type_counts[0], 2u);
    EXPECT_EQ(cap->type_counts[1], 3u);
    EXPECT_EQ(cap->lines[1], "{l1:[pid:1, n:1]} | l2:[m:0]"); // l2 counts after the snapshot
    zarn_agg::state *ds = zarn_agg::state_of(down);
    EXPECT_EQ(ds->mirror_count, 2u);
    uint32_t ntables = 0;
    for (zarn_agg::table *t = ds->tables; t; t = t->next)
        ntables++;
    EXPECT_EQ(ntables, 2u);
    free_values();
}

// The aggregator sends itself the second upstream table alone, a second
// layout, while the first layout's entry runs: the mirror table of the
// first table goes at once, and the first layout's entry, which named it,
// is resolved anew for the next upstream snapshot.
TEST_F(Agg, MirrorRefreshInsideARunningEntry)
{
    type(k_ev);
    zarn_ep_inst *up = aggregator({"S[m1,v[n,Q,n[zarn.SUM]]]", "S[m2,v[n,Q,n[zarn.SUM]]]"},
                                  {{"ev", "", "m1.n", "count", ""},
                                   {"ev", "", "m2.n", "count", ""},
                                   {"ev", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator({}, {{"zarn_aggregator.aggregator", "", "_r", "address_resolve", ""},
                                         {"zarn_aggregator.aggregator, m1, m2", "", "", "sendtoself", "$1, $3"}});
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    void *v = value(k_ev, {{"pid", 1}});
    for (int i = 0; i < 3; i++)
        fire(up, "t[ev]", {v});
    // From the second event on, m1's mirror is made anew behind m2's.
    const std::vector<std::string> want = {"m1:[n:1] | m2:[n:1]", "m2:[n:1]", "m2:[n:1] | m1:[n:1]",
                                           "m2:[n:1]", "m2:[n:1] | m1:[n:1]", "m2:[n:1]"};
    EXPECT_EQ(cap->lines, want);
    zarn_agg::state *ds = zarn_agg::state_of(down);
    ASSERT_EQ(ds->mirror_count, 1u);
    EXPECT_EQ(ds->tables, ds->mirrors[0]);
    EXPECT_EQ(ds->tables->next, nullptr);
    free_values();
}

// An action before the address resolution names a mirror table (a copy
// has the upstream table's type): once the upstream table is deleted, the
// refresh drops that mirror before the action is resolved for the new
// layout, so the action no longer finds it.
TEST_F(Agg, ActionsOfAnEntryNameNoDroppedMirror)
{
    type(k_ev);
    zarn_type *l1 = type("S[l1,k[pid,I]v[n,Q,n[zarn.SUM]],n[zarn.PERSISTENT]]");
    zarn_ep_inst *up = aggregator({"S[l1,k[pid,I]v[n,Q,n[zarn.SUM]],n[zarn.PERSISTENT]]", "S[l2,v[m,Q,n[zarn.SUM]]]"},
                                  {{"ev", "", "l1[$1.pid].n", "count", ""},
                                   {"ev", "", "l2.m", "count", ""},
                                   {"ev", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator({"S[holder,v[copy,D[t[l1]],n[zarn.SET]]]"},
                                    {{"zarn_aggregator.aggregator", "", "holder.copy", "set", "l1"},
                                     {"zarn_aggregator.aggregator", "", "_r", "address_resolve", ""}});
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    void *v = value(k_ev, {{"pid", 1}});
    fire(up, "t[ev]", {v}); // makes the mirrors of l1 and l2
    ASSERT_EQ(zarn_aggregator_ep_table_create(up, type("S[l3,v[k,Q,n[zarn.SUM]]]")), 0);
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    fire(up, "t[ev]", {v}); // a new layout: the set action finds l1's mirror
    ASSERT_EQ(zarn_aggregator_ep_table_delete(up, l1), 0);
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    fire(up, "t[ev]", {v}); // l1 goes out once more
    fire(up, "t[ev]", {v}); // without l1: its mirror goes
    ASSERT_EQ(cap->lines.size(), 4u);
    // The persistent mirror of l1 as the previous event left it.
    EXPECT_NE(cap->lines[1].find(" 1               1 \n] | {l1:[pid:1, n:2]}"), std::string::npos) << cap->lines[1];
    EXPECT_NE(cap->lines[2].find(" 1               2 \n] | {l1:[pid:1, n:2]}"), std::string::npos) << cap->lines[2];
    EXPECT_EQ(cap->lines[3], "holder:[copy:<empty>] | l2:[m:1] | l3:[k:0]");
    ASSERT_FALSE(g_status.empty());
    EXPECT_EQ(g_status.back(),
              "Action resolve failed <zarn_aggregator.aggregator> <> <holder.copy> <set> <l1>: bad argument <l1>: logic error");
    free_values();
}

// Two address resolutions of one event: each one's mirror tables stay.
TEST_F(Agg, TwoAddressResolutionsKeepEachOthersMirrors)
{
    aggregator_symresolve_register(&k_fake_ops);
    type("S[sev,v[pid,I]v[sp,Q]v[st,a[Q]]]");
    zarn_ep_inst *up = aggregator(
        {"S[samp,k[pid,I]v[gen,Q,n[zarn.memory_map_generation]]v[space,Q,n[zarn.address_space_id]n[zarn.SET]]"
         "v[stack,a[Q],n[zarn.callstack]n[zarn.SET]]]"},
        {{"sev", "", "samp[$1.pid].space", "set", "$1.sp"},
         {"sev", "", "samp[$1.pid].stack", "set", "$1.st"},
         {"sev", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator(
        {"t[zarn.mm_no_delta]"},
        {{"zarn_aggregator.aggregator", "", "_r", "address_resolve", "zarn.mm_sym_resolve_fields"},
         {"zarn_aggregator.aggregator", "", "_s", "address_resolve", "zarn.mm_sym_resolve_fields"}});
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    uint64_t frames[] = {0x1000};
    zarn_type *et = zarn_type_look_through(type("t[sev]"));
    void *v = value("t[sev]", {{"pid", 4}, {"sp", 5}});
    zarn_slot s = {};
    s.w[1] = 1;
    zarn_slot_set_ptr(&s, 2, frames);
    ASSERT_EQ(zarn_value_store(et, v, "st", &s, zarn_type_allocator(et)), 0);
    fire(up, "t[sev]", {v});
    fire(up, "t[sev]", {v});
    EXPECT_EQ(g_status, std::vector<std::string>());
    ASSERT_EQ(cap->lines.size(), 2u);
    for (const std::string &line : cap->lines) {
        EXPECT_NE(line.find("{samp_r:[pid:4, space:5, resolved_stack:"), std::string::npos) << line;
        EXPECT_NE(line.find("| {samp_s:[pid:4, space:5, resolved_stack:"), std::string::npos) << line;
    }
    EXPECT_EQ(zarn_agg::state_of(down)->mirror_count, 2u);
    zarn_ep_inst_disconnect_all(down);
    EXPECT_EQ(zarn_ep_inst_delete(down), 0);
    aggregator_symresolve_register(NULL);
    free_values();
}

// Upstream rows with memory-map fields: the mirror row carries the call
// stack resolved into records, without the generation.
TEST_F(Agg, AddressResolveResolvesCallStacks)
{
    aggregator_symresolve_register(&k_fake_ops);
    g_rec.calls.clear();
    type("S[sev,v[pid,I]v[sp,Q]v[st,a[Q]]]");
    zarn_ep_inst *up = aggregator(
        {"S[samp,k[pid,I]v[gen,Q,n[zarn.memory_map_generation]]v[space,Q,n[zarn.address_space_id]n[zarn.SET]]"
         "v[stack,a[Q],n[zarn.callstack]n[zarn.SET]]]"},
        {{"sev", "", "samp[$1.pid].space", "set", "$1.sp"},
         {"sev", "", "samp[$1.pid].stack", "set", "$1.st"},
         {"sev", "", "", "snapshot", ""}});
    zarn_ep_inst *down = aggregator({"t[zarn.mm_no_delta]"},
                                    {{"zarn_aggregator.aggregator", "", "_r", "address_resolve",
                                      "zarn.mm_sym_resolve_fields"}});
    ASSERT_EQ(zarn_ep_inst_connect(up, down), 0);
    Capture *cap = capture(down);
    uint64_t frames[] = {0x1000, 0x2000};
    zarn_type *et = zarn_type_look_through(type("t[sev]"));
    void *v = value("t[sev]", {{"pid", 4}, {"sp", 5}});
    zarn_slot s = {};
    s.w[1] = 2;
    zarn_slot_set_ptr(&s, 2, frames);
    ASSERT_EQ(zarn_value_store(et, v, "st", &s, zarn_type_allocator(et)), 0);
    fire(up, "t[sev]", {v});
    EXPECT_EQ(g_status, std::vector<std::string>());
    ASSERT_EQ(cap->lines.size(), 1u);
    const std::string &line = cap->lines[0];
    EXPECT_EQ(line.find("gen"), std::string::npos) << line;
    EXPECT_EQ(line.find("samp_r:[pid:4, space:5, resolved_stack:"), 1u) << line;
    EXPECT_NE(line.find("4096"), std::string::npos) << line;
    EXPECT_NE(line.find("8192"), std::string::npos) << line;
    EXPECT_NE(std::find(g_rec.calls.begin(), g_rec.calls.end(), "callstack 0 5"), g_rec.calls.end());
    zarn_ep_inst_disconnect_all(down);
    EXPECT_EQ(zarn_ep_inst_delete(down), 0);
    aggregator_symresolve_register(NULL);
    free_values();
}

// ---- Allocation failures ----

TEST_F(Agg, CreationSweep)
{
    type(k_ev);
    const char *tables[] = {"S[sw,k[pid,I]v[n,Q,n[zarn.SUM]]]", "S[sw1,v[x,q,n[zarn.SUM]]]"};
    const char *act1[] = {"ev", "", "sw[$1.pid].n", "count", ""};
    const char *act2[] = {"zarn.stop", "", "", "snapshot", ""};
    zarn_dynarray inner[2] = {{5, 5, (void *)act1}, {5, 5, (void *)act2}};
    zarn_ep_setting s[2];
    memset(s, 0, sizeof s);
    s[0].name = "add_tables";
    s[0].value.w[1] = 2;
    zarn_slot_set_ptr(&s[0].value, 2, tables);
    s[1].name = "add_actions";
    s[1].value.w[1] = 2;
    zarn_slot_set_ptr(&s[1].value, 2, inner);
    zarn_ep_spec *agg = zarn_ep_spec_find("zarn_aggregator");
    EXPECT_TRUE(create_sweep(agg, 2, s));
    // The settings made the tables and actions.
    zarn_ep_inst *a = NULL;
    ASSERT_EQ(zarn_ep_inst_create(ins_, agg, 2, s, &a), 0);
    ASSERT_NE(zarn_agg::state_of(a)->tables, nullptr);
    EXPECT_NE(zarn_agg::state_of(a)->tables->next, nullptr);
    ASSERT_NE(zarn_agg::state_of(a)->actions, nullptr);
    EXPECT_STREQ(zarn_agg::state_of(a)->actions_tail->op_text, "snapshot");
    // An element of four texts names its length.
    zarn_error_clear(NULL);
    inner[1].count = 4;
    zarn_ep_inst *b = NULL;
    EXPECT_EQ(zarn_ep_inst_create(ins_, agg, 2, s, &b), 1);
    ASSERT_GE(zarn_error_cur.count, 1u);
    EXPECT_STREQ(zarn_error_cur.messages[0], "add_actions.length = 4");
}

// An element of the five-text settings that is not five texts stops the
// settings with status 1: add_actions names the length it has, del_actions
// says nothing; at creation and on an update alike.
TEST_F(Agg, FiveTextSettingsRefuseABadElement)
{
    zarn_ep_spec *agg = zarn_ep_spec_find("zarn_aggregator");
    const char *four[] = {"ev", "", "", "snapshot"};
    const char *six[] = {"ev", "", "", "snapshot", "", ""};
    struct Case {
        const char *setting;
        const char **texts;
        uint32_t n;
        const char *message; // NULL: none
    } cases[] = {
        {"add_actions", four, 4, "add_actions.length = 4"},
        {"add_actions", six, 6, "add_actions.length = 6"},
        {"del_actions", four, 4, NULL},
        {"del_actions", six, 6, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " of " + std::to_string(c.n));
        zarn_dynarray inner = {c.n, c.n, (void *)c.texts};
        zarn_ep_setting s;
        memset(&s, 0, sizeof s);
        s.name = c.setting;
        s.value.w[1] = 1;
        zarn_slot_set_ptr(&s.value, 2, &inner);
        auto expect_refusal = [&] {
            if (c.message) {
                ASSERT_EQ(zarn_error_cur.count, 1u) << err_text();
                EXPECT_STREQ(zarn_error_cur.messages[0], c.message);
            } else {
                EXPECT_EQ(zarn_error_cur.count, 0u) << err_text();
            }
        };
        zarn_error_clear(NULL);
        zarn_ep_inst *a = NULL;
        EXPECT_EQ(zarn_ep_inst_create(ins_, agg, 1, &s, &a), 1);
        EXPECT_EQ(a, nullptr);
        expect_refusal();
        zarn_error_clear(NULL);
        a = make(agg);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(agg->update_settings(a, 1, &s), 1);
        expect_refusal();
    }
    zarn_error_clear(NULL);
}

// Registration hands the table and action calls to the script language;
// unregistration withdraws them.
TEST_F(Agg, RegistrationHandsTheScriptItsCalls)
{
    const zarn_script_table_calls *c = zarn_script_table_calls_get();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->spec_name, "zarn_aggregator");
    EXPECT_EQ(c->table_create, zarn_aggregator_ep_table_create);
    EXPECT_EQ(c->action_add, zarn_aggregator_ep_action_add);
    EXPECT_EQ(zarn_aggregator_ep_unregister(), 0);
    EXPECT_EQ(zarn_script_table_calls_get(), nullptr);
    EXPECT_EQ(zarn_aggregator_ep_register(), 0);
    EXPECT_EQ(zarn_script_table_calls_get(), c);
}

// Every allocation of an aggregator whose mirror tables follow two
// layouts, one of them sent to itself, failing in turn: what cannot be
// made is left out, and the snapshots carry what their events describe.
TEST_F(Agg, MirrorRefreshSweep)
{
    type(k_ev);
    zarn_ep_inst *up = aggregator({"S[m1,v[n,Q,n[zarn.SUM]]]", "S[m2,v[n,Q,n[zarn.SUM]]]"},
                                  {{"ev", "", "m1.n", "count", ""},
                                   {"ev", "", "m2.n", "count", ""},
                                   {"ev", "", "", "snapshot", ""}});
    const std::vector<Act> acts = {{"zarn_aggregator.aggregator", "", "_r", "address_resolve", ""},
                                   {"zarn_aggregator.aggregator, m1, m2", "", "", "sendtoself", "$1, $3"}};
    zarn_ep_inst *cap_inst = make(&spec(capture_spec()));
    Capture *cap = static_cast<Capture *>(cap_inst->private_);
    void *v = value(k_ev, {{"pid", 1}});
    auto run = [&](zarn_ep_inst *down) {
        cap->lines.clear();
        int rc = zarn_ep_inst_connect(up, down);
        if (rc == 0)
            rc = zarn_ep_inst_connect(down, cap_inst);
        if (rc == 0)
            rc = zarn_instrument_refresh_output_event_actions(ins_);
        for (int i = 0; rc == 0 && i < 3; i++)
            fire(up, "t[ev]", {v});
        return rc;
    };
    // The layouts a snapshot may have (an action that failed to resolve
    // stays out of its event's entry).
    const std::vector<std::string> layouts = {"m1:[n:1] | m2:[n:1]", "m2:[n:1] | m1:[n:1]", "m2:[n:1]"};
    // A first instance interns every event of the run with the real allocator.
    zarn_ep_inst *first = aggregator({}, acts);
    ASSERT_EQ(run(first), 0);
    zarn_ep_inst_disconnect_all(first);
    EXPECT_EQ(zarn_ep_inst_delete(first), 0);
    zarn_allocator *real = ins_->allocator;
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        ins_->allocator = fa.table();
        zarn_ep_inst *down = NULL;
        int rc = zarn_ep_inst_create(ins_, zarn_ep_spec_find("zarn_aggregator"), 0, NULL, &down);
        for (size_t i = 0; rc == 0 && i < acts.size(); i++)
            rc = zarn_aggregator_ep_action_add(down, acts[i].trigger, acts[i].filter, acts[i].cell, acts[i].op,
                                               acts[i].args);
        if (rc == 0 && (rc = run(down)) == 0) {
            rc = fa.failures() ? ZARN_ERR_NOMEM : 0;
            fa.fail_never();
            cap->lines.clear();
            fire(up, "t[ev]", {v});
            fire(up, "t[ev]", {v});
            EXPECT_GE(cap->lines.size(), 2u);
            for (const std::string &line : cap->lines)
                EXPECT_NE(std::find(layouts.begin(), layouts.end(), line), layouts.end()) << line;
        }
        if (down) {
            zarn_ep_inst_disconnect_all(down);
            EXPECT_EQ(zarn_ep_inst_delete(down), 0);
        }
        zarn_event_action_list_gc();
        ins_->allocator = real;
        return rc;
    }));
    ins_->allocator = real;
    free_values();
}

TEST_F(Agg, TableDeclarationSweep)
{
    zarn_ep_spec *agg = zarn_ep_spec_find("zarn_aggregator");
    zarn_ep_inst *first = aggregator({"S[tds,k[pid,I]v[n,Q]]", "S[tds1,v[n,Q]]"}, {});
    zarn_ep_inst_delete(first);
    zarn_type *keyed = type("S[tds,k[pid,I]v[n,Q]]");
    zarn_type *single = type("S[tds1,v[n,Q]]");
    zarn_allocator *real = ins_->allocator;
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        ins_->allocator = fa.table();
        zarn_ep_inst *a = NULL;
        int rc = zarn_ep_inst_create(ins_, agg, 0, NULL, &a);
        if (rc == 0 && (rc = zarn_aggregator_ep_table_create(a, keyed)) == 0)
            rc = zarn_aggregator_ep_table_create(a, single);
        if (a) {
            EXPECT_EQ(zarn_ep_inst_delete(a), 0);
        }
        zarn_event_action_list_gc();
        ins_->allocator = real;
        return rc;
    }));
    ins_->allocator = real;
}

TEST_F(Agg, UpdateSettingsAppliesOnlyWhatItNames)
{
    type(k_ev);
    zarn_ep_inst *a = aggregator({"S[us,k[pid,I]v[n,Q,n[zarn.SUM]]]"}, {{"ev", "", "us[$1.pid].n", "count", ""}});
    Capture *cap = capture(a);
    fire(a, "t[ev]", {value(k_ev, {{"pid", 1}})});
    const char *act[] = {"zarn.stop", "", "", "snapshot", ""};
    zarn_dynarray inner[1] = {{5, 5, (void *)act}};
    zarn_ep_setting s = list_setting("add_actions", inner);
    ASSERT_EQ(a->spec->update_settings(a, 1, &s), 0);
    // del_tables and add_tables of the same table in one call: a fresh one.
    const char *tt[] = {"S[us,k[pid,I]v[n,Q,n[zarn.SUM]]]"};
    zarn_ep_setting two[2];
    memset(two, 0, sizeof two);
    two[0].name = "del_tables";
    two[0].value.w[1] = 1;
    zarn_slot_set_ptr(&two[0].value, 2, tt);
    two[1].name = "add_tables";
    two[1].value.w[1] = 1;
    zarn_slot_set_ptr(&two[1].value, 2, tt);
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "{us:[pid:1, n:1]}");
    fire(a, "t[ev]", {value(k_ev, {{"pid", 1}})});
    ASSERT_EQ(a->spec->update_settings(a, 2, two), 0);
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    zarn_agg::executor(zarn_agg::state_of(a)->stop_info, NULL);
    ASSERT_EQ(cap->lines.size(), 2u);
    // the removed table goes out once more, then the fresh empty one
    EXPECT_EQ(cap->lines[1], "{us:[pid:1, n:1]} | {}");
    free_values();
}

// After warm-up an event through trigger, filter and a bucket cell
// allocates nothing.
TEST_F(Agg, NoAllocationPerEventAfterWarmUp)
{
    type(k_ev);
    const std::vector<const char *> tables = {"S[hist,k[b,q]v[n,Q,n[zarn.SUM]]]"};
    const std::vector<Act> acts = {{"ev", "$1.x > 0", "hist[bucket($1.x, 8)].n", "count", ""}};
    // A first instance interns the instrument's events with its own allocator.
    zarn_ep_inst_delete(aggregator(tables, acts));
    zarn_test::FaultAllocator fa;
    zarn_allocator *real = ins_->allocator;
    ins_->allocator = fa.table();
    zarn_ep_inst *a = aggregator(tables, acts);
    ins_->allocator = real;
    ASSERT_NE(a, nullptr);
    std::vector<void *> vals;
    for (int k = 0; k < 16; k++)
        vals.push_back(value(k_ev, {{"pid", 1}, {"x", (uint64_t)(k % 4) * 8 + 1}}));
    zarn_event *ev = event("t[ev]");
    for (void *v : vals)
        fire(a, ev, {v});
    zarn_allocator *ns_real = ins_->namespace_->allocator;
    zarn_test::FaultAllocator ns_fa;
    fa.fail_at(0);
    ns_fa.fail_at(0);
    ins_->namespace_->allocator = ns_fa.table();
    for (int round = 0; round < 10; round++)
        for (void *v : vals)
            fire(a, ev, {v});
    ins_->namespace_->allocator = ns_real;
    EXPECT_EQ(fa.calls(), 0u);
    EXPECT_EQ(ns_fa.calls(), 0u);
    EXPECT_EQ(ns_fa.bad_frees(), 0u);
    EXPECT_EQ(zarn_ep_inst_delete(a), 0);
    free_values();
}

} // namespace
