// Shared by the aggregator tests: a capturing sink that renders each
// snapshot's tables, and a fixture that builds aggregators, feeds them
// events from text command files or straight to the executor.
#ifndef ZARN_AGGREGATOR_FIXTURE_H
#define ZARN_AGGREGATOR_FIXTURE_H

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_text_file_provider.h>

#include "aggregator_internal.h"
#include "ep_test_procs.h"

namespace agg_test {

using ep_test::Graph;

// A table as "row; row" with the rows sorted (dictionary order is a hash
// order), a single-row table as its one row.
inline std::string render_value(zarn_type *type, const void *data)
{
    static const zarn_value_print_options opts = {0, 1, 10, -1, 1};
    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    zarn_value_print(f, NULL, type, data, &opts);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

inline std::string render_table(zarn_type *type, const void *data)
{
    zarn_type *t = zarn_type_look_through(type);
    if (t && t->kind == ZARN_KIND_STRUCT && t->count == 1 && t->ident &&
        !strncmp(t->ident->name, "aggregator_table__", 18)) {
        const zarn_dict *d = reinterpret_cast<const zarn_dict *>(static_cast<const char *>(data) + t->attrs[0].offset);
        std::vector<std::string> rows;
        zarn_dict_iter it;
        zarn_dict *dd = const_cast<zarn_dict *>(d);
        for (zarn_value *v = zarn_dict_first(dd, &it); v; v = zarn_dict_next(dd, &it))
            rows.push_back(render_value(v->type, zarn_value_data(v)));
        std::sort(rows.begin(), rows.end());
        std::string out;
        for (auto &r : rows)
            out += (out.empty() ? "" : "; ") + r;
        return "{" + out + "}";
    }
    return render_value(type, data);
}

struct Capture {
    std::mutex mu;
    std::vector<std::string> lines;  // one per snapshot: tables joined by " | "
    std::vector<uint32_t> type_counts;
};

inline void capture_handler(zarn_event_action_info *info, void **data)
{
    auto *c = static_cast<Capture *>(info->inst->private_);
    std::string line;
    for (uint32_t i = 1; i < info->event->n; i++)
        line += (i > 1 ? " | " : "") + render_table(info->event->types[i], data[i]);
    std::lock_guard<std::mutex> g(c->mu);
    c->lines.push_back(line);
    c->type_counts.push_back(info->event->n);
}

inline int capture_create(zarn_ep_inst *inst)
{
    inst->private_ = new Capture;
    return 0;
}

inline void capture_delete(zarn_ep_inst *inst)
{
    delete static_cast<Capture *>(inst->private_);
    inst->private_ = NULL;
}

inline const char *const k_cap_types[] = {"t[zarn.wildcard]"};
inline const zarn_ep_input k_cap_inputs[] = {{1, k_cap_types, capture_handler}};

inline zarn_ep_spec capture_spec()
{
    return zarn_ep_spec{
        .name = "agg_capture",
        .create = capture_create,
        .delete_ = capture_delete,
        .get_sink_event_actions = zarn_ep_kit::sink_actions,
        .input_count = 1,
        .inputs = k_cap_inputs,
    };
}

struct Act {
    const char *trigger, *filter, *cell, *op, *args;
};

// Statuses reported at run time (resolution failures).
inline std::vector<std::string> g_status;
inline void status_cb(zarn_ep_inst *, int level, const char *text) { g_status.push_back(text); }

class Agg : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(zarn_aggregator_ep_register(), 0);
        int rc = text_file_provider_register();
        ASSERT_TRUE(rc == 0 || rc == 5);
        ins_->status = status_cb;
        g_status.clear();
        char tmpl[] = "/tmp/zarn_agg_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        Graph::TearDown();
        for (auto &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    zarn_type *type(const char *text)
    {
        const char *cur = text;
        zarn_type *t = NULL;
        EXPECT_EQ(zarn_type_parse2(ins_->namespace_, &cur, NULL, &t), 0) << text;
        return t;
    }
    zarn_ep_inst *aggregator(const std::vector<const char *> &tables, const std::vector<Act> &acts)
    {
        zarn_ep_inst *a = make(zarn_ep_spec_find("zarn_aggregator"));
        if (!a)
            return NULL;
        for (const char *t : tables)
            EXPECT_EQ(zarn_aggregator_ep_table_create(a, type(t)), 0) << t;
        for (const Act &x : acts)
            EXPECT_EQ(zarn_aggregator_ep_action_add(a, x.trigger, x.filter, x.cell, x.op, x.args), 0)
                << x.trigger << " " << x.cell << " " << x.op << " " << x.args << ": " << err_text();
        return a;
    }
    std::string err_text()
    {
        std::string s;
        for (uint32_t i = 0; i < zarn_error_cur.count; i++)
            s += std::string(i ? " / " : "") + zarn_error_cur.messages[i];
        return s;
    }
    // aggregator -> capture
    Capture *capture(zarn_ep_inst *agg)
    {
        zarn_ep_inst *c = make(&spec(capture_spec()));
        EXPECT_EQ(zarn_ep_inst_connect(agg, c), 0);
        EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        return static_cast<Capture *>(c->private_);
    }
    std::string file(const std::string &text)
    {
        std::string path = dir_ + "/cmd" + std::to_string(files_.size());
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    // text file provider -> aggregator -> capture; runs to the provider's
    // end and stops the instrument.
    Capture *run_text(const std::string &commands, const std::vector<const char *> &tables,
                      const std::vector<Act> &acts)
    {
        std::string path = file(commands);
        zarn_ep_setting s;
        memset(&s, 0, sizeof s);
        s.name = "filename";
        zarn_slot_set_ptr(&s.value, 0, path.c_str());
        zarn_ep_inst *tf = NULL;
        EXPECT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("text_file_provider"), 1, &s, &tf), 0);
        zarn_ep_inst *agg = aggregator(tables, acts);
        if (!tf || !agg)
            return NULL;
        EXPECT_EQ(zarn_ep_inst_connect(tf, agg), 0);
        Capture *cap = capture(agg);
        EXPECT_EQ(zarn_instrument_start(ins_), 0);
        wait_stopped(tf);
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
        return cap;
    }
    // An event value of type text with the given fields.
    struct Ev {
        zarn_value *v = NULL;
        void *data() { return zarn_value_data(v); }
    };
    std::vector<zarn_value *> values_;
    void *value(const char *type_text, const std::vector<std::pair<const char *, uint64_t>> &ints,
                const std::vector<std::pair<const char *, const char *>> &texts = {})
    {
        zarn_type *t = zarn_type_look_through(type(type_text));
        zarn_value *v = NULL;
        EXPECT_EQ(zarn_value_create2(t, NULL, &v), 0);
        for (auto &p : ints) {
            zarn_slot s = {};
            zarn_slot_set_u64(&s, p.second);
            EXPECT_EQ(zarn_value_store(t, zarn_value_data(v), p.first, &s, zarn_type_allocator(t)), 0) << p.first;
        }
        for (auto &p : texts) {
            zarn_slot s = {};
            zarn_slot_set_ptr(&s, 0, p.second);
            EXPECT_EQ(zarn_value_store(t, zarn_value_data(v), p.first, &s, zarn_type_allocator(t)), 0) << p.first;
        }
        values_.push_back(v);
        return zarn_value_data(v);
    }
    void free_values()
    {
        for (zarn_value *v : values_)
            zarn_value_delete(v);
        values_.clear();
    }
    // Hands one event straight to the executor (the lock held, as start and
    // stop run it).
    void fire(zarn_ep_inst *agg, const char *types, std::vector<void *> data)
    {
        fire(agg, event(types), data);
    }
    void fire(zarn_ep_inst *agg, zarn_event *ev, std::vector<void *> data)
    {
        zarn_event_action_info *info = NULL;
        ASSERT_EQ(zarn_ep_inst_event_action_info_get(agg, ev, &info), 0);
        zarn_agg::executor(info, data.data());
    }
    std::string dir_;
    std::vector<std::string> files_;
};

} // namespace agg_test

#endif
