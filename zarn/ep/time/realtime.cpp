// zarn_realtime: holds events back so that their timestamps pass at the
// pace of the wall clock (scaled by frequency_percent).
#include <stdint.h>
#include <time.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_time.h>

using namespace zarn_ep_kit;

namespace {

struct realtime_state {
    uint64_t frequency;
    uint64_t last;
    struct timespec anchor;
    int anchored;
};

int real_clock(struct timespec *now) { return clock_gettime(CLOCK_REALTIME, now); }
int real_sleep(const struct timespec *d) { return nanosleep(d, NULL); }

zarn_realtime_clock_fn g_clock = real_clock;
zarn_realtime_sleep_fn g_sleep = real_sleep;

realtime_state *state_of(zarn_event_action_info *info) { return private_of<realtime_state>(info); }

// a * b / c without losing the bits above 64; needs a < c, so the result
// fits when b does.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    // 128-bit product as hi:lo from 32-bit halves.
    uint64_t al = a & 0xffffffffu, ah = a >> 32, bl = b & 0xffffffffu, bh = b >> 32;
    uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    uint64_t lo = (ll & 0xffffffffu) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    // Restoring division of hi:lo by c, one bit at a time.
    uint64_t q = 0, r = hi;
    for (int i = 63; i >= 0; i--) {
        uint64_t carry = r >> 63;
        r = (r << 1) | ((lo >> i) & 1u);
        q <<= 1;
        if (carry || r >= c) {
            r -= c;
            q |= 1u;
        }
    }
    return q;
}

void frequency_handler(zarn_event_action_info *info, void **data)
{
    realtime_state *st = state_of(info);
    void *pct = member(info->inst, "frequency_percent");
    uint64_t percent = pct ? *static_cast<uint32_t *>(pct) : 100u;
    st->frequency = load_u64(data[0]) * percent / 100u;
}

void pacing_handler(zarn_event_action_info *info, void **data)
{
    realtime_state *st = state_of(info);
    uint64_t f = st->frequency;
    if (f == 0)
        return;
    uint64_t ts = load_u64(data[info->index_map[1]]);
    if (ts < st->last)
        return;
    struct timespec now;
    if (!st->anchored) {
        if (g_clock(&now) != 0) {
            st->anchored = 0;
            st->frequency = 0;
            return;
        }
        st->last = ts;
        st->anchored = 1;
        st->anchor = now;
        return;
    }
    uint64_t d = ts - st->last;
    st->last = ts;
    uint64_t secs = d / f;
    uint64_t nsecs = mul_div(d % f, 1000000000u, f);
    // A gap beyond what time_t holds (32 bits on i386) saturates the
    // anchor instead of wrapping it into the past.
    const uint64_t tmax = sizeof(time_t) == 4 ? (uint64_t)INT32_MAX : (uint64_t)INT64_MAX;
    uint64_t room = tmax - (uint64_t)st->anchor.tv_sec;
    if (secs >= room) {
        st->anchor.tv_sec = (time_t)tmax;
        st->anchor.tv_nsec = 0;
    } else {
        st->anchor.tv_sec += (time_t)secs;
        st->anchor.tv_nsec += (long)nsecs;
        if (st->anchor.tv_nsec > 999999999L) {
            st->anchor.tv_nsec -= 1000000000L;
            st->anchor.tv_sec++;
        }
    }
    if (g_clock(&now) != 0) {
        st->anchored = 0;
        st->frequency = 0;
        return;
    }
    if (now.tv_sec > st->anchor.tv_sec ||
        (now.tv_sec == st->anchor.tv_sec && now.tv_nsec >= st->anchor.tv_nsec))
        return;
    struct timespec wait;
    wait.tv_sec = st->anchor.tv_sec - now.tv_sec;
    wait.tv_nsec = st->anchor.tv_nsec - now.tv_nsec;
    if (wait.tv_nsec < 0) {
        wait.tv_nsec += 1000000000L;
        wait.tv_sec--;
    }
    g_sleep(&wait);
}

void pass_handler(zarn_event_action_info *, void **) {}

int realtime_create(zarn_ep_inst *inst)
{
    return private_new<realtime_state>(inst) ? 0 : ZARN_ERR_NOMEM;
}

void realtime_delete(zarn_ep_inst *inst) { private_delete(inst); }

// The handler runs first; the event then goes on, unchanged, to the sinks
// in the same dispatch.
int realtime_get_sink_event_actions(zarn_ep_inst *inst, zarn_event *event,
                                    zarn_event_action_list *list)
{
    return pass_on_actions(inst, event, list, run_binding);
}

const char *const in_config[] = {"t[zarn.timestamp_config]"};
const char *const in_stamped[] = {"t[zarn.wildcard]", "t[zarn.timestamp]"};
const char *const in_any[] = {"t[zarn.wildcard]"};
const zarn_ep_input realtime_inputs[] = {
    {1, in_config, frequency_handler},
    {2, in_stamped, pacing_handler},
    {1, in_any, pass_handler},
};
const zarn_ep_output realtime_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec realtime_spec = {
    .name = "zarn_realtime",
    .create = realtime_create,
    .delete_ = realtime_delete,
    .get_sink_event_actions = realtime_get_sink_event_actions,
    .types = "S[zarn.timestamp_config,v[frequency,Q]]S[zarn.timestamp,v[timestamp,Q]]S[zarn.wildcard]"
             "N[zarn.setting]S[zarn_realtime.workarea,v[frequency_percent,L,n[zarn.setting],100]]",
    .workarea = "t[zarn_realtime.workarea]",
    .input_count = 3,
    .inputs = realtime_inputs,
    .output_count = 1,
    .outputs = realtime_outputs,
};

registration g_registration = {&realtime_spec, 0};

} // namespace

extern "C" void zarn_realtime_set_clock(zarn_realtime_clock_fn clock, zarn_realtime_sleep_fn sleep)
{
    g_clock = clock ? clock : real_clock;
    g_sleep = sleep ? sleep : real_sleep;
}

extern "C" int zarn_realtime_ep_register(void) { return g_registration.add(); }

extern "C" int zarn_realtime_ep_unregister(void) { return g_registration.remove(); }
