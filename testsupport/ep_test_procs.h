// Small processors for tests: a counting sink, a source that emits on
// demand, and plain nodes with a chosen thread nature; and the Graph
// fixture with the allocation-failure sweep of a processor's creation.
#ifndef ZARN_EP_TEST_PROCS_H
#define ZARN_EP_TEST_PROCS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "zarn_fault_alloc.h"

namespace ep_test {

struct Locked {
    Locked() { zarn_lock(); }
    ~Locked() { zarn_unlock(); }
};

// What a counting sink saw: every event with the values of its types.
struct SinkRecord {
    std::atomic<uint32_t> count{0};
    std::mutex mu;
    std::vector<zarn_event *> events;
    std::vector<std::vector<void *>> data;
    std::vector<pthread_t> threads;
};

inline void sink_handler(zarn_event_action_info *info, void **data)
{
    auto *r = static_cast<SinkRecord *>(info->inst->private_);
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->events.push_back(info->event);
        r->data.emplace_back(data, data + info->event->n);
        r->threads.push_back(pthread_self());
    }
    r->count.fetch_add(1);
}

// A source's private record: one holder per output id.
struct SourceState {
    uint32_t seen = 0;
    zarn_event_action_list_handle holders[8] = {};
    int refreshes = 0;
    int rebuilt = 0;
};

inline int source_refresh(zarn_ep_inst *inst)
{
    auto *s = static_cast<SourceState *>(inst->private_);
    s->refreshes++;
    uint32_t before = s->seen;
    int rc = zarn_ep_inst_refresh_outputs(inst, &s->seen, s->holders, 8);
    if (s->seen != before)
        s->rebuilt++;
    return rc;
}

// A refresh with one list per enabled event, in enabling order, so that
// several events of one output can be emitted apart.
inline int source_refresh_each(zarn_ep_inst *inst)
{
    auto *s = static_cast<SourceState *>(inst->private_);
    s->refreshes++;
    uint32_t cc = inst->instrument->change_count;
    if (cc == s->seen)
        return 0;
    for (uint32_t i = 0; i < inst->enabled_outputs.count && i < 8; i++) {
        int rc = zarn_ep_inst_rebuild_output(inst, inst->enabled_outputs.array[i].event, &s->holders[i]);
        if (rc != 0)
            return rc;
    }
    s->seen = cc;
    s->rebuilt++;
    return 0;
}

inline void source_delete(zarn_ep_inst *inst)
{
    auto *s = static_cast<SourceState *>(inst->private_);
    if (!s)
        return;
    for (auto &h : s->holders)
        zarn_event_action_list_release(&h);
    delete s;
    inst->private_ = NULL;
}

inline int source_create(zarn_ep_inst *inst)
{
    inst->private_ = new SourceState;
    return 0;
}

inline void source_emit(zarn_ep_inst *inst, uint32_t output_id, void **data)
{
    auto *s = static_cast<SourceState *>(inst->private_);
    zarn_dispatch_event(&s->holders[output_id], data);
}

inline int sink_create(zarn_ep_inst *inst)
{
    inst->private_ = new SinkRecord;
    return 0;
}

inline void sink_delete(zarn_ep_inst *inst)
{
    delete static_cast<SinkRecord *>(inst->private_);
    inst->private_ = NULL;
}

inline SinkRecord *sink_of(zarn_ep_inst *inst) { return static_cast<SinkRecord *>(inst->private_); }

static const char *const k_wild_types[] = {"t[zarn.wildcard]"};
static const zarn_ep_input k_sink_inputs[] = {{1, k_wild_types, sink_handler}};

static const char *const k_tick_types[] = {"t[t.tick]"};
static const zarn_ep_output k_source_outputs[] = {{"t[t.tick]", 0, 0}, {"t[t.val]", 1, 0}};
static const char *const k_stamp[] = {"t[t.stamp]"};

inline zarn_ep_spec counting_sink_spec(const char *name = "t_sink")
{
    return zarn_ep_spec{
        .name = name,
        .create = sink_create,
        .delete_ = sink_delete,
        .get_sink_event_actions = zarn_ep_kit::sink_actions,
        .input_count = 1,
        .inputs = k_sink_inputs,
    };
}

// A source of t.tick and t.val events that may carry a t.stamp; its thread
// nature is the one its workarea type declares (NULL: no workarea).
inline zarn_ep_spec demand_source_spec(const char *name, const char *workarea)
{
    return zarn_ep_spec{
        .name = name,
        .create = source_create,
        .delete_ = source_delete,
        .refresh_output_event_actions = source_refresh,
        .types = "S[t.tick]S[t.val,v[x,i]]S[t.stamp,v[ts,Q]]N[zarn.output_inst_thread]"
                 "N[zarn.output_session_thread]N[zarn.input_any_ctx]",
        .workarea = workarea,
        .output_count = 2,
        .outputs = k_source_outputs,
        .orthogonal_type_count = 1,
        .orthogonal_types = k_stamp,
    };
}

// A demand source whose output runs on its own thread.
inline zarn_ep_spec own_thread_source_spec(const char *name = "t_own")
{
    return demand_source_spec(name, "S[t.own_wa,,n[zarn.output_inst_thread]]");
}

// The same with one output of a processor's own input type (declared in
// `types`, which must also declare N[zarn.output_inst_thread]), standing in
// for the processor's usual source.
inline zarn_ep_spec own_thread_source_spec(const char *name, const char *types,
                                           const zarn_ep_output *output)
{
    zarn_ep_spec s = own_thread_source_spec(name);
    s.types = types;
    s.output_count = 1;
    s.outputs = output;
    s.orthogonal_type_count = 0;
    return s;
}

class Graph : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_lib_init(), 0);
        zarn_lock();
        ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
    }
    void TearDown() override
    {
        if (ins_) {
            zarn_instrument_stop(ins_);
            EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        }
        zarn_error_clear(NULL);
        zarn_unlock();
    }
    // The fixture keeps every record it hands out: instances point at
    // theirs, and the instrument holding them is deleted in TearDown.
    zarn_ep_spec &spec(const zarn_ep_spec &s)
    {
        specs_.push_back(s);
        return specs_.back();
    }
    zarn_ep_inst *make(const zarn_ep_spec *spec)
    {
        zarn_ep_inst *i = NULL;
        EXPECT_EQ(zarn_ep_inst_create(ins_, spec, 0, NULL, &i), 0);
        return i;
    }
    // Returns once inst reports stopped, as a worker does at the end of its
    // input; the lock is released while waiting.
    static void wait_stopped(zarn_ep_inst *inst)
    {
        while (inst->state != ZARN_EP_STOPPED)
            zarn_notify_wait();
    }
    zarn_event *event(const char *text)
    {
        zarn_event *e = NULL;
        EXPECT_EQ(zarn_type_list_parse(ins_, text, &e), 0) << text;
        return e;
    }
    // Creates and deletes an instance of spec with the allocations of its
    // creation failing one after another (zarn_test::fault_sweep): every
    // failing create returns an error and leaves no instance and no block
    // behind.  A first create interns the instrument's events, which
    // outlive any instance; a create after the sweep must succeed.
    ::testing::AssertionResult create_sweep(const zarn_ep_spec *spec, uint32_t count = 0,
                                            const zarn_ep_setting *settings = NULL)
    {
        zarn_ep_inst *inst = NULL;
        int rc = zarn_ep_inst_create(ins_, spec, count, settings, &inst);
        if (rc != 0)
            return ::testing::AssertionFailure() << "first create returned " << rc;
        zarn_ep_inst_delete(inst);
        zarn_ep_inst *before = ins_->instances;
        zarn_allocator *real = ins_->allocator;
        ::testing::AssertionResult swept = zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
            ins_->allocator = fa.table();
            zarn_ep_inst *i = NULL;
            int status = zarn_ep_inst_create(ins_, spec, count, settings, &i);
            if (status != 0) {
                EXPECT_EQ(i, nullptr);
                EXPECT_EQ(ins_->instances, before);
            } else {
                EXPECT_EQ(zarn_ep_inst_delete(i), 0);
            }
            // Lists given up go back to fa while it lives.
            zarn_event_action_list_gc();
            ins_->allocator = real;
            return status;
        });
        ins_->allocator = real;
        if (!swept)
            return swept;
        rc = zarn_ep_inst_create(ins_, spec, count, settings, &inst);
        if (rc != 0)
            return ::testing::AssertionFailure() << "create after the sweep returned " << rc;
        rc = zarn_ep_inst_delete(inst);
        if (rc != 0)
            return ::testing::AssertionFailure() << "delete after the sweep returned " << rc;
        return swept;
    }
    zarn_instrument *ins_ = NULL;
    std::deque<zarn_ep_spec> specs_;
};

// Takes every free slot of the action-list table, the lock held, and
// gives them back when it goes; held.size() is how many were free.
struct TableFiller {
    zarn_ep_inst owner;
    std::vector<zarn_event_action_list_handle> held;
    TableFiller()
    {
        memset(&owner, 0, sizeof owner);
        owner.allocator = zarn_stdlib_allocator;
        for (;;) {
            zarn_event_action_list *list;
            zarn_event_action_list_handle h;
            if (zarn_event_action_list_alloc(&owner, NULL, &list, &h) != 0)
                break;
            held.push_back(h);
        }
    }
    ~TableFiller()
    {
        for (auto &h : held)
            zarn_event_action_list_release(&h);
        zarn_event_action_list_gc();
    }
    // Gives n slots back now.
    void give_back(size_t n)
    {
        for (; n > 0 && !held.empty(); n--) {
            zarn_event_action_list_release(&held.back());
            held.pop_back();
        }
    }
};

// How many slots of the action-list table are free; the lock held.
inline size_t free_slots()
{
    TableFiller f;
    return f.held.size();
}

// What fd (1 or 2) received while fn ran.
inline std::string capture(int fd, const std::function<void()> &fn)
{
    fflush(NULL);
    char path[] = "/tmp/zarn_ep_capXXXXXX";
    int tmp = mkstemp(path);
    int saved = dup(fd);
    dup2(tmp, fd);
    fn();
    fflush(NULL);
    dup2(saved, fd);
    close(saved);
    std::string out;
    char buf[512];
    lseek(tmp, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(tmp);
    unlink(path);
    return out;
}

} // namespace ep_test

#endif
