#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_time.h>

#include "ep_test_procs.h"

using namespace ep_test;

namespace {

// What the time sink saw: the event and its timestamp (~0 without one),
// the first value pointer and the producing thread's name.
struct Seen {
    zarn_event *event;
    uint64_t ts;
    void *first;
    std::string thread;
};

struct TimeSink {
    std::mutex mu;
    std::vector<Seen> seen;
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }
};

void time_sink_record(zarn_event_action_info *info, void **data, uint64_t ts)
{
    auto *s = static_cast<TimeSink *>(info->inst->private_);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(s->mu);
    s->seen.push_back({info->event, ts, data[0], name});
}

void sink_stamped(zarn_event_action_info *info, void **data)
{
    uint64_t ts;
    memcpy(&ts, data[info->index_map[1]], sizeof ts);
    time_sink_record(info, data, ts);
}

void sink_plain(zarn_event_action_info *info, void **data) { time_sink_record(info, data, ~0ull); }

int time_sink_create(zarn_ep_inst *inst)
{
    inst->private_ = new TimeSink;
    return 0;
}
void time_sink_delete(zarn_ep_inst *inst) { delete static_cast<TimeSink *>(inst->private_); }

const char *const stamped_in[] = {"t[zarn.wildcard]", "t[zarn.timestamp]"};
const char *const plain_in[] = {"t[zarn.wildcard]"};
const zarn_ep_input time_sink_inputs[] = {{2, stamped_in, sink_stamped}, {1, plain_in, sink_plain}};

// A source of timestamp configurations and t.data events, both of which may
// carry a timestamp.
const zarn_ep_output ts_source_outputs[] = {{"t[zarn.timestamp_config]", 0, 0}, {"t[t.data]", 1, 0}};
const char *const ts_orthogonal[] = {"t[zarn.timestamp]"};

class Time : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(zarn_ostimer_cfg_register(), 0);
        ASSERT_EQ(zarn_realtime_ep_register(), 0);
        ASSERT_EQ(zarn_timer_ep_register(), 0);
        ASSERT_EQ(zarn_timestamp_normalizer_ep_register(), 0);
        sink_spec_ = &spec(zarn_ep_spec{
            .name = "t_tsink",
            .create = time_sink_create,
            .delete_ = time_sink_delete,
            .get_sink_event_actions = zarn_ep_kit::sink_actions,
            .types = "S[zarn.timestamp,v[timestamp,Q]]",
            .input_count = 2,
            .inputs = time_sink_inputs,
        });
        zarn_ep_spec src = demand_source_spec("t_tsrc", "S[t.tsrc_wa,,n[zarn.output_inst_thread]]");
        src.types = "S[zarn.timestamp_config,v[frequency,Q]]S[zarn.timestamp,v[timestamp,Q]]"
                    "S[t.data,v[x,i]]S[zarn_timer.set_interval,v[interval,q]]"
                    "N[zarn.output_inst_thread]";
        src.outputs = ts_source_outputs;
        src.refresh_output_event_actions = source_refresh_each;
        src.orthogonal_types = ts_orthogonal;
        src_spec_ = &spec(src);
    }
    void TearDown() override
    {
        zarn_realtime_set_clock(NULL, NULL);
        Graph::TearDown();
    }
    zarn_ep_inst *by_name(const char *name, uint32_t n = 0, const zarn_ep_setting *set = NULL)
    {
        zarn_ep_inst *i = NULL;
        EXPECT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find(name), n, set, &i), 0) << name;
        return i;
    }
    // source -> processor -> sink, with the events enabled on the source and
    // on the processor's outputs.
    void chain(zarn_ep_inst *proc, const std::vector<const char *> &enable,
               const std::vector<const char *> &proc_enable = {})
    {
        src_ = make(src_spec_);
        sink_ = make(sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(src_, proc), 0);
        ASSERT_EQ(zarn_ep_inst_connect(proc, sink_), 0);
        idx_.clear();
        for (const char *e : enable) {
            idx_[e] = src_->enabled_outputs.count;
            ASSERT_EQ(zarn_ep_inst_enable_output_event(src_, event(e)), 0) << e;
        }
        for (const char *e : proc_enable)
            ASSERT_EQ(zarn_ep_inst_enable_output_event(proc, event(e)), 0) << e;
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    }
    TimeSink *seen() { return static_cast<TimeSink *>(sink_->private_); }
    // Emits one of the enabled events without the lock, as a producer would.
    void emit(const char *text, void **data)
    {
        ASSERT_TRUE(idx_.count(text)) << text;
        zarn_unlock();
        source_emit(src_, idx_[text], data);
        zarn_lock();
    }
    void config(uint64_t freq)
    {
        void *d[1] = {&freq};
        emit("t[zarn.timestamp_config]", d);
    }
    void config_ts(uint64_t freq, uint64_t ts)
    {
        void *d[2] = {&freq, &ts};
        emit("t[zarn.timestamp_config],t[zarn.timestamp]", d);
    }
    void data_ts(uint64_t ts)
    {
        int32_t x = 1;
        void *d[2] = {&x, &ts};
        emit("t[t.data],t[zarn.timestamp]", d);
    }
    std::vector<uint64_t> stamps()
    {
        std::vector<uint64_t> v;
        for (auto &s : seen()->seen)
            v.push_back(s.ts);
        return v;
    }
    zarn_ep_spec *sink_spec_ = NULL, *src_spec_ = NULL;
    zarn_ep_inst *src_ = NULL, *sink_ = NULL;
    std::map<std::string, uint32_t> idx_;
};

zarn_ep_setting setting_u64(const char *name, uint64_t v)
{
    zarn_ep_setting s = {name, {}};
    zarn_slot_set_u64(&s.value, v);
    return s;
}

TEST_F(Time, RegisteringTwiceIsHarmless)
{
    EXPECT_EQ(zarn_ostimer_cfg_register(), 0);
    EXPECT_EQ(zarn_timer_ep_register(), 0);
    EXPECT_EQ(zarn_timer_ep_unregister(), 0);
    EXPECT_EQ(zarn_ep_spec_find("zarn_timer"), nullptr);
    EXPECT_EQ(zarn_timer_ep_unregister(), 0);
    EXPECT_EQ(zarn_timer_ep_register(), 0);
    for (const char *n : {"ostimer", "zarn_realtime", "zarn_timer", "zarn_timestamp_normalizer"})
        EXPECT_NE(zarn_ep_spec_find(n), nullptr) << n;
}

// The road of one event: ticks from the ostimer's own thread reach the sink.
TEST_F(Time, OstimerTicksReachTheSinkOnItsThread)
{
    zarn_ep_setting iv = setting_u64("interval", 20000);
    zarn_ep_inst *t = by_name("ostimer", 1, &iv);
    zarn_ep_inst *s = make(sink_spec_);
    sink_ = s;
    ASSERT_EQ(zarn_ep_inst_connect(t, s), 0);
    EXPECT_EQ(s->input_ctx, (zarn_thread_ctx)t);
    ASSERT_EQ(zarn_inst_enable_all_output_events(t), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    EXPECT_EQ(t->state, ZARN_EP_STARTED);
    zarn_unlock();
    while (seen()->size() < 5 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zarn_lock();
    ASSERT_EQ(zarn_instrument_stop(ins_), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    size_t n = seen()->size();
    ASSERT_GE(n, 5u);
    EXPECT_GE(took, std::chrono::microseconds(5 * 20000));
    std::lock_guard<std::mutex> g(seen()->mu);
    for (auto &x : seen()->seen) {
        EXPECT_EQ(x.thread, "tAnalysisOstime"); // the kernel keeps 15 characters
        EXPECT_EQ(x.first, nullptr);
        EXPECT_EQ(x.ts, ~0ull);
    }
}

TEST_F(Time, OstimerStopsPromptlyDespiteALongInterval)
{
    // Far beyond the bound on the stop, which only a wait for the tick
    // could reach, however busy the machine.
    zarn_ep_setting iv = setting_u64("interval", 600000000);
    zarn_ep_inst *a = by_name("ostimer", 1, &iv);
    ASSERT_EQ(zarn_ep_inst_start(a), 0);
    zarn_unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    zarn_lock();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(zarn_ep_inst_stop(a), 0);
    EXPECT_EQ(a->state, ZARN_EP_STOPPED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // Restartable after the stop.
    ASSERT_EQ(zarn_ep_inst_start(a), 0);
    ASSERT_EQ(zarn_ep_inst_stop(a), 0);
}

TEST_F(Time, OstimerWithoutIntervalDefaultsToOneSecond)
{
    zarn_ep_inst *t = NULL;
    std::string err = capture(2, [&] { t = by_name("ostimer"); });
    EXPECT_EQ(err, "No interval specified, use 1 second as default.\n");
    ASSERT_NE(t, nullptr);
    zarn_attr *a = zarn_type_attr_by_name(t->workarea_type, "interval");
    uint64_t v;
    memcpy(&v, static_cast<char *>(zarn_ep_inst_workarea(t)) + a->offset, sizeof v);
    EXPECT_EQ(v, 1000000u);
}

// A clock that moves only when the processor sleeps.
struct FakeClock {
    static struct timespec now;
    static std::vector<double> sleeps;
    static int clock(struct timespec *t)
    {
        *t = now;
        return 0;
    }
    static int sleep(const struct timespec *d)
    {
        sleeps.push_back(d->tv_sec + d->tv_nsec / 1e9);
        now.tv_sec += d->tv_sec;
        now.tv_nsec += d->tv_nsec;
        if (now.tv_nsec >= 1000000000L) {
            now.tv_nsec -= 1000000000L;
            now.tv_sec++;
        }
        return 0;
    }
};
struct timespec FakeClock::now;
std::vector<double> FakeClock::sleeps;

TEST_F(Time, RealtimePacesTimestampsByTheWallClock)
{
    struct Case {
        uint32_t percent;
        uint64_t freq;
        std::vector<uint64_t> ts;
        std::vector<double> sleeps;
    } cases[] = {
        {100, 1000000000ull, {0, 1500000000ull, 1000000000ull, 1600000000ull}, {1.5, 0.1}},
        {50, 1000000000ull, {0, 1500000000ull}, {3.0}},
        // Seventy percent of 1 GHz: half a second is 350e6 ticks, exactly.
        {70, 1000000000ull, {0, 350000000ull}, {0.5}},
        {100, 0, {0, 1500000000ull}, {}},
    };
    for (auto &c : cases) {
        FakeClock::now = {1000, 0};
        FakeClock::sleeps.clear();
        zarn_realtime_set_clock(FakeClock::clock, FakeClock::sleep);
        zarn_ep_setting pct = {"frequency_percent", {}};
        zarn_slot_set_u64(&pct.value, c.percent);
        zarn_ep_inst *rt = by_name("zarn_realtime", 1, &pct);
        chain(rt, {"t[zarn.timestamp_config]", "t[t.data],t[zarn.timestamp]", "t[t.data]"});
        data_ts(5); // before any configuration: never held back
        config(c.freq);
        for (uint64_t ts : c.ts)
            data_ts(ts);
        data_ts(~0ull - 1);
        int32_t x = 2;
        void *plain[1] = {&x};
        emit("t[t.data]", plain);
        // The last stamped event is far ahead; it is the only extra sleep.
        if (c.freq) {
            ASSERT_EQ(FakeClock::sleeps.size(), c.sleeps.size() + 1) << c.percent;
        }
        for (size_t i = 0; i < c.sleeps.size(); i++)
            EXPECT_NEAR(FakeClock::sleeps[i], c.sleeps[i], 1e-9) << c.percent << " " << i;
        // Every event passed on unchanged, in order, after the handler.
        std::vector<uint64_t> want = {5, ~0ull};
        want.insert(want.end(), c.ts.begin(), c.ts.end());
        want.push_back(~0ull - 1);
        want.push_back(~0ull);
        EXPECT_EQ(stamps(), want);
        EXPECT_EQ(seen()->seen.back().first, &x);
        zarn_instrument_disconnect_inst(ins_);
        ASSERT_EQ(zarn_instrument_delete_inst(ins_), 0);
    }
}

TEST_F(Time, TimerTicksInEventTime)
{
    zarn_ep_setting set[] = {setting_u64("interval", 100), setting_u64("debug", 1)};
    zarn_ep_inst *tm = by_name("zarn_timer", 2, set);
    chain(tm, {"t[zarn.timestamp_config]", "t[t.data],t[zarn.timestamp]"},
          {"t[zarn_timer.timer],t[zarn.timestamp]"});
    config(1000);
    std::string out = capture(1, [&] {
        data_ts(0);
        data_ts(350);
    });
    EXPECT_EQ(stamps(), (std::vector<uint64_t>{100, 200, 300}));
    char want[512];
    snprintf(want, sizeof want,
             "zarn_timer[%p] [1/1] now=100 interval=100 tick_period=100 elapsed_ticks=350\n"
             "zarn_timer[%p] [1/2] now=200 interval=100 tick_period=100 elapsed_ticks=250\n"
             "zarn_timer[%p] [1/3] now=300 interval=100 tick_period=100 elapsed_ticks=150\n",
             (void *)tm, (void *)tm, (void *)tm);
    EXPECT_EQ(out, want);
    capture(1, [&] { data_ts(400); });
    EXPECT_EQ(stamps(), (std::vector<uint64_t>{100, 200, 300, 400}));
    capture(1, [&] { data_ts(399); }); // older: ignored
    EXPECT_EQ(seen()->size(), 4u);
}

// One input event far ahead makes up for at most 2^20 periods: beyond
// that the timer goes on from the last period due and says once how many
// ticks it skipped.
TEST_F(Time, TimerCatchUpIsBounded)
{
    zarn_ep_setting set[] = {setting_u64("interval", 1)};
    zarn_ep_inst *tm = by_name("zarn_timer", 1, set);
    chain(tm, {"t[zarn.timestamp_config]", "t[t.data],t[zarn.timestamp]"},
          {"t[zarn_timer.timer],t[zarn.timestamp]"});
    const uint64_t p = 1000000; // 1 ms at 1 GHz
    const uint64_t jump = ((uint64_t)1 << 20) + 5;
    config(1000000000);
    std::string out = capture(1, [&] {
        data_ts(0);
        data_ts(jump * p + 300);
        data_ts((jump + 1) * p + 300);
        // Beyond any catch-up, and beyond 2^63 ticks: one tick each.
        data_ts((uint64_t)1 << 62);
        data_ts(((uint64_t)1 << 62) + ((uint64_t)1 << 63) + 7);
    });
    const uint64_t t4 = ((uint64_t)1 << 62) / p * p, t5 = (((uint64_t)1 << 62) + ((uint64_t)1 << 63) + 7) / p * p;
    EXPECT_EQ(stamps(), (std::vector<uint64_t>{jump * p, (jump + 1) * p, t4, t5}));
    char want[256];
    snprintf(want, sizeof want,
             "WARNING: zarn_timer: event time jumped %llu periods ahead at timestamp %llu; %llu "
             "ticks are skipped, ticking goes on from the last one due\n",
             (unsigned long long)jump, (unsigned long long)(jump * p + 300),
             (unsigned long long)(jump - 1));
    EXPECT_EQ(out, want);
}

TEST_F(Time, TimerAnnouncesTheSettingNotTheCarriedValue)
{
    zarn_ep_setting set[] = {setting_u64("interval", 250)};
    zarn_ep_inst *tm = by_name("zarn_timer", 1, set);
    static const zarn_ep_output outs[] = {{"t[zarn.timestamp_config]", 0, 0},
                                          {"t[zarn_timer.set_interval]", 1, 0}};
    src_spec_->outputs = outs;
    chain(tm, {"t[zarn.timestamp_config],t[zarn.timestamp]", "t[zarn_timer.set_interval]"},
          {"t[zarn_timer.interval_changed],t[zarn.timestamp]"});
    // A configuration with a timestamp binds to the plain configuration
    // input: it does not set the last timestamp.
    config_ts(1000, 77);
    int64_t seven = 7;
    void *d[1] = {&seven};
    emit("t[zarn_timer.set_interval]", d);
    ASSERT_EQ(seen()->size(), 1u);
    int64_t announced;
    memcpy(&announced, seen()->seen[0].first, sizeof announced);
    EXPECT_EQ(announced, 250);
    EXPECT_EQ(seen()->seen[0].ts, 0u);
}

TEST_F(Time, TimerWithoutAPeriodStaysQuiet)
{
    struct {
        int64_t interval;
        uint64_t freq;
    } cases[] = {{-5, 1000}, {1, 100}, {100, 0}};
    for (auto &c : cases) {
        zarn_ep_setting set[] = {setting_u64("interval", (uint64_t)c.interval)};
        zarn_ep_inst *tm = by_name("zarn_timer", 1, set);
        void *m = static_cast<char *>(zarn_ep_inst_workarea(tm)) +
                  zarn_type_attr_by_name(tm->workarea_type, "interval")->offset;
        int64_t stored;
        memcpy(&stored, m, sizeof stored);
        EXPECT_EQ(stored, c.interval < 0 ? 0 : c.interval);
        chain(tm, {"t[zarn.timestamp_config]", "t[t.data],t[zarn.timestamp]"},
              {"t[zarn_timer.timer],t[zarn.timestamp]"});
        config(c.freq);
        for (uint64_t ts : {0ull, 1000000ull, 2000000000ull})
            data_ts(ts);
        EXPECT_EQ(seen()->size(), 0u) << c.interval;
        zarn_instrument_disconnect_inst(ins_);
        ASSERT_EQ(zarn_instrument_delete_inst(ins_), 0);
    }
}

// Each time processor's creation with its allocations failing in turn.
TEST_F(Time, CreationUnderFailingAllocations)
{
    zarn_ep_setting interval = setting_u64("interval", 1000);
    struct {
        const char *name;
        uint32_t count;
        const zarn_ep_setting *settings;
    } cases[] = {
        {"ostimer", 1, &interval},
        {"zarn_realtime", 0, NULL},
        {"zarn_timer", 1, &interval},
        {"zarn_timestamp_normalizer", 0, NULL},
    };
    for (auto &c : cases)
        EXPECT_TRUE(create_sweep(zarn_ep_spec_find(c.name), c.count, c.settings)) << c.name;
}

TEST_F(Time, NormalizerNeverLetsTimestampsFall)
{
    zarn_ep_inst *n = by_name("zarn_timestamp_normalizer");
    chain(n, {"t[zarn.timestamp_config]", "t[zarn.timestamp_config],t[zarn.timestamp]",
              "t[t.data],t[zarn.timestamp]", "t[t.data]"});
    for (uint64_t ts : {5, 3, 7})
        data_ts(ts);
    config(1000);
    for (uint64_t ts : {5, 3, 7})
        data_ts(ts);
    config_ts(1000, 6);
    int32_t x = 1;
    void *plain[1] = {&x};
    emit("t[t.data]", plain);
    EXPECT_EQ(stamps(), (std::vector<uint64_t>{5, 3, 7, ~0ull, 5, 5, 7, 7, ~0ull}));
    EXPECT_EQ(seen()->seen.back().first, &x);
}

} // namespace

// A sink that counts ticks and the ones that came while the test held it
// closed: after the source's stop returned, or the sink's delete.
struct GateSink {
    std::atomic<bool> closed{false};
    std::atomic<int> inside{0};
    std::atomic<uint64_t> ticks{0}, late{0};
};
GateSink g_gate;
void unlocked_pause()
{
    zarn_unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    zarn_lock();
}
void gate_handler(zarn_event_action_info *, void **)
{
    g_gate.inside++;
    if (g_gate.closed.load())
        g_gate.late++;
    g_gate.ticks++;
    // Long enough for a stop to arrive inside the dispatch.
    for (volatile int i = 0; i < 20000; i++) {
    }
    if (g_gate.closed.load())
        g_gate.late++;
    g_gate.inside--;
}
const zarn_ep_input gate_inputs[] = {{1, plain_in, gate_handler}};

// No tick reaches the sink once the ostimer's stop returned, or the sink's
// own delete; every start ticks again.
TEST_F(Time, OstimerStopAndDeleteEndTheDispatch)
{
    zarn_ep_spec *gate = &spec(zarn_ep_spec{
        .name = "t_gate",
        .get_sink_event_actions = zarn_ep_kit::sink_actions,
        .input_count = 1,
        .inputs = gate_inputs,
    });
    for (int round = 0; round < 20; round++) {
        zarn_ep_setting iv = setting_u64("interval", 1);
        zarn_ep_inst *t = by_name("ostimer", 1, &iv);
        zarn_ep_inst *s = make(gate);
        ASSERT_EQ(zarn_ep_inst_connect(t, s), 0);
        ASSERT_EQ(zarn_inst_enable_all_output_events(t), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        for (int k = 0; k < 10; k++) {
            uint64_t before = g_gate.ticks.load();
            g_gate.closed = false;
            ASSERT_EQ(zarn_ep_inst_start(t), 0);
            while (g_gate.ticks.load() < before + 2)
                unlocked_pause();
            ASSERT_EQ(zarn_ep_inst_stop(t), 0);
            g_gate.closed = true;
            EXPECT_EQ(g_gate.inside.load(), 0);
        }
        g_gate.closed = false;
        ASSERT_EQ(zarn_ep_inst_start(t), 0);
        uint64_t before = g_gate.ticks.load();
        while (g_gate.ticks.load() < before + 2)
            unlocked_pause();
        // The sink goes while the ostimer ticks on.
        ASSERT_EQ(zarn_ep_inst_disconnect(t, s), 0);
        ASSERT_EQ(zarn_ep_inst_delete(s), 0);
        g_gate.closed = true;
        EXPECT_EQ(g_gate.inside.load(), 0);
        ASSERT_EQ(zarn_ep_inst_stop(t), 0);
        ASSERT_EQ(zarn_ep_inst_delete(t), 0);
    }
    EXPECT_EQ(g_gate.late.load(), 0u);
}
