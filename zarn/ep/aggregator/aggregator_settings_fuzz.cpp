// Fuzz target: aggregator settings.  Each input line is "T <table type>",
// "Y <type>" or "A <five texts separated by tabs>"; the lines become the
// add_types, add_tables and add_actions settings of a new aggregator, which
// then receives two events and is deleted with its instrument.  Bad texts
// must give a status, never a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace {

void quiet_status(zarn_ep_inst *, int, const char *) {}

void run(const std::vector<std::string> &types, const std::vector<std::string> &tables,
         const std::vector<std::vector<std::string>> &actions)
{
    zarn_instrument *ins = NULL;
    if (zarn_instrument_create("fuzz", &ins) != 0)
        return;
    ins->status = quiet_status;
    const char *ev_text = "S[fz,v[a,q]v[s,s]]";
    zarn_type *ev_type = NULL;
    zarn_type_parse2(ins->namespace_, &ev_text, NULL, &ev_type);
    std::vector<const char *> ty, tb;
    for (auto &s : types)
        ty.push_back(s.c_str());
    for (auto &s : tables)
        tb.push_back(s.c_str());
    std::vector<std::vector<const char *>> texts(actions.size());
    std::vector<zarn_dynarray> inner(actions.size());
    for (size_t i = 0; i < actions.size(); i++) {
        for (auto &s : actions[i])
            texts[i].push_back(s.c_str());
        inner[i] = {(uint32_t)texts[i].size(), (uint32_t)texts[i].size(), texts[i].data()};
    }
    zarn_ep_setting set[3];
    memset(set, 0, sizeof set);
    set[0].name = "add_types";
    set[0].value.w[1] = ty.size();
    zarn_slot_set_ptr(&set[0].value, 2, ty.data());
    set[1].name = "add_tables";
    set[1].value.w[1] = tb.size();
    zarn_slot_set_ptr(&set[1].value, 2, tb.data());
    set[2].name = "add_actions";
    set[2].value.w[1] = inner.size();
    zarn_slot_set_ptr(&set[2].value, 2, inner.data());
    zarn_ep_inst *agg = NULL;
    if (zarn_ep_inst_create(ins, zarn_ep_spec_find("zarn_aggregator"), 3, set, &agg) == 0 && ev_type) {
        zarn_event *ev = NULL;
        zarn_event_action_info *info = NULL;
        zarn_value *v = NULL;
        if (zarn_cfg_get_event(ins, 1, &ev_type, &ev) == 0 &&
            zarn_ep_inst_event_action_info_get(agg, ev, &info) == 0 && info &&
            zarn_value_create2(ev_type, NULL, &v) == 0) {
            void *data[1] = {zarn_value_data(v)};
            zarn_agg::executor(info, data);
            zarn_agg::executor(info, data);
            zarn_agg::executor(zarn_agg::state_of(agg)->stop_info, NULL);
        }
        zarn_value_delete(v);
    }
    zarn_instrument_delete(ins);
    zarn_error_clear(NULL);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        zarn_lib_init();
        zarn_lock();
        zarn_aggregator_ep_register();
        zarn_unlock();
        return true;
    }();
    (void)ready;
    if (size > 4096)
        return 0;
    std::string in((const char *)data, size);
    std::vector<std::string> types, tables;
    std::vector<std::vector<std::string>> actions;
    size_t pos = 0;
    while (pos < in.size() && actions.size() + tables.size() + types.size() < 32) {
        size_t nl = in.find('\n', pos);
        std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? in.size() : nl + 1;
        line = line.c_str(); // texts end at a NUL
        if (line.size() < 2 || line[1] != ' ')
            continue;
        std::string rest = line.substr(2);
        if (line[0] == 'Y') {
            types.push_back(rest);
        } else if (line[0] == 'T') {
            tables.push_back(rest);
        } else if (line[0] == 'A') {
            std::vector<std::string> f;
            size_t s = 0;
            for (;;) {
                size_t t = rest.find('\t', s);
                f.push_back(rest.substr(s, t == std::string::npos ? std::string::npos : t - s));
                if (t == std::string::npos)
                    break;
                s = t + 1;
            }
            actions.push_back(f);
        }
    }
    zarn_lock();
    run(types, tables, actions);
    zarn_unlock();
    return 0;
}
