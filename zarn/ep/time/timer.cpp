// zarn_timer: timer events every `interval` milliseconds of event time,
// counted in the ticks of the announced timestamp frequency.
#include <inttypes.h>
#include <stdio.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_time.h>

using namespace zarn_ep_kit;

namespace {

enum { OUT_TIMER = 0, OUT_INTERVAL_CHANGED = 1, OUT_DEBUG_CHANGED = 2, NOUT = 3 };

// At most this many ticks make up for one input event.  A timestamp far
// ahead (a damaged or hostile stream) would otherwise tick for days.
const uint64_t k_max_catch_up = (uint64_t)1 << 20;

struct timer_state {
    uint64_t elapsed;
    uint64_t frequency;
    zarn_event_action_list_handle handles[NOUT];
    uint32_t seen;
    uint64_t last;
    int first;
    uint32_t batch;
    uint64_t skipped; // ticks never dispatched because of k_max_catch_up
};

timer_state *state_of(zarn_event_action_info *info) { return private_of<timer_state>(info); }

int64_t interval_setting(zarn_ep_inst *inst) { return (int64_t)member_uint(inst, "interval", 8); }

uint32_t debug_setting(zarn_ep_inst *inst) { return (uint32_t)member_uint(inst, "debug", 4); }

void config_handler(zarn_event_action_info *info, void **data)
{
    state_of(info)->frequency = load_u64(data[0]);
}

// Never reached: a config event with a timestamp binds to the plain config
// input, which comes first.
void config_stamped_handler(zarn_event_action_info *info, void **data)
{
    timer_state *st = state_of(info);
    st->frequency = load_u64(data[0]);
    if (st->first) {
        st->first = 0;
        st->last = load_u64(data[info->index_map[1]]);
    }
}

void set_interval_handler(zarn_event_action_info *info, void **)
{
    timer_state *st = state_of(info);
    void *m = member(info->inst, "interval");
    if (!m)
        return;
    if ((int64_t)load_u64(m) < 0)
        store_u64(m, 0);
    void *out[2] = {m, &st->last};
    zarn_dispatch_event(&st->handles[OUT_INTERVAL_CHANGED], out);
}

void set_debug_handler(zarn_event_action_info *info, void **)
{
    timer_state *st = state_of(info);
    void *m = member(info->inst, "debug");
    if (!m)
        return;
    void *out[2] = {m, &st->last};
    zarn_dispatch_event(&st->handles[OUT_DEBUG_CHANGED], out);
}

void tick_handler(zarn_event_action_info *info, void **data)
{
    zarn_ep_inst *inst = info->inst;
    timer_state *st = state_of(info);
    int64_t interval = interval_setting(inst);
    uint64_t ts = load_u64(data[info->index_map[1]]);
    // An interval too short for the frequency gives a period of 0; it
    // counts as no interval rather than ticking for ever.
    uint64_t period = (uint64_t)interval * st->frequency / 1000u;
    if (interval <= 0 || st->frequency == 0 || period == 0 || ts < st->last)
        return;
    if (st->first) {
        st->first = 0;
        st->last = ts;
        return;
    }
    st->elapsed += ts - st->last;
    st->last = ts;
    // elapsed never goes below 0, so it is compared unsigned: a jump of
    // 2^63 ticks or more is still a jump ahead.
    if (st->elapsed < period)
        return;
    st->batch++;
    uint64_t due = st->elapsed / period;
    if (due > k_max_catch_up) {
        // Go on from the last period due; the ones before it are dropped.
        uint64_t skip = due - 1;
        st->elapsed -= skip * period;
        if (st->skipped == 0)
            status(inst, 1,
                   "%s: event time jumped %llu periods ahead at timestamp %llu; %llu ticks are "
                   "skipped, ticking goes on from the last one due",
                   inst->spec->name, (unsigned long long)due, (unsigned long long)ts,
                   (unsigned long long)skip);
        st->skipped += skip;
    }
    uint32_t debug = debug_setting(inst);
    for (uint32_t n = 1; st->elapsed >= period; n++) {
        uint64_t now = ts + period - st->elapsed;
        if (debug)
            printf("%s[%p] [%u/%u] now=%llu interval=%llu tick_period=%llu elapsed_ticks=%lld\n",
                   inst->spec->name, (void *)inst, st->batch, n, (unsigned long long)now,
                   (unsigned long long)interval, (unsigned long long)period,
                   (long long)st->elapsed);
        void *out[2] = {NULL, &now};
        zarn_dispatch_event(&st->handles[OUT_TIMER], out);
        st->elapsed -= period;
    }
}

int timer_create(zarn_ep_inst *inst)
{
    timer_state *st = private_new<timer_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    void *m = member(inst, "interval");
    if (m && (int64_t)load_u64(m) < 0)
        store_u64(m, 0);
    st->first = 1;
    return 0;
}

void timer_delete(zarn_ep_inst *inst)
{
    timer_state *st = private_of<timer_state>(inst);
    if (!st)
        return;
    for (auto &h : st->handles)
        zarn_event_action_list_release(&h);
    private_delete(inst);
}

int timer_refresh(zarn_ep_inst *inst)
{
    timer_state *st = private_of<timer_state>(inst);
    return zarn_ep_inst_refresh_outputs(inst, &st->seen, st->handles, NOUT);
}

const char *const in_config[] = {"t[zarn.timestamp_config]"};
const char *const in_config_stamped[] = {"t[zarn.timestamp_config]", "t[zarn.timestamp]"};
const char *const in_set_interval[] = {"t[zarn_timer.set_interval]"};
const char *const in_set_debug[] = {"t[zarn_timer.set_debug]"};
const char *const in_stamped[] = {"t[zarn.wildcard]", "t[zarn.timestamp]"};
const zarn_ep_input timer_inputs[] = {
    {1, in_config, config_handler},
    {2, in_config_stamped, config_stamped_handler},
    {1, in_set_interval, set_interval_handler},
    {1, in_set_debug, set_debug_handler},
    {2, in_stamped, tick_handler},
};
const zarn_ep_output timer_outputs[] = {
    {"t[zarn_timer.timer]", 0, 0},
    {"t[zarn_timer.interval_changed]", 1, 0},
    {"t[zarn_timer.debug_changed]", 2, 0},
};
const char *const timer_orthogonal[] = {"t[zarn.timestamp]"};

zarn_ep_spec timer_spec = {
    .name = "zarn_timer",
    .create = timer_create,
    .delete_ = timer_delete,
    .get_sink_event_actions = sink_actions,
    .refresh_output_event_actions = timer_refresh,
    .types = "S[zarn.timestamp_config,v[frequency,Q]]S[zarn.timestamp,v[timestamp,Q]]S[zarn.wildcard]"
             "N[zarn.setting]S[zarn_timer.timer]S[zarn_timer.set_interval,v[interval,q]]"
             "S[zarn_timer.set_debug,v[debug,I]]S[zarn_timer.interval_changed,v[interval,q]]"
             "S[zarn_timer.debug_changed,v[debug,I]]"
             "S[zarn_timer.workarea,v[interval,q,n[zarn.setting]]v[debug,I,n[zarn.setting]]]",
    .workarea = "t[zarn_timer.workarea]",
    .input_count = 5,
    .inputs = timer_inputs,
    .output_count = 3,
    .outputs = timer_outputs,
    .orthogonal_type_count = 1,
    .orthogonal_types = timer_orthogonal,
};

registration g_registration = {&timer_spec, 0};

} // namespace

extern "C" int zarn_timer_ep_register(void) { return g_registration.add(); }

extern "C" int zarn_timer_ep_unregister(void) { return g_registration.remove(); }
