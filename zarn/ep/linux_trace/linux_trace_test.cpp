// linux_trace instances: registration over a fixture tree and the running
// kernel, a fake perf backend for rings, attributes and decoding, the
// reader thread against stop and delete, and real perf where it exists.
#include <dirent.h>
#include <errno.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_status.h>

#include "ep_test_procs.h"
#include "linux_trace_internal.h"
#include "zarn_fault_alloc.h"

namespace {

const std::string k_data = ZARN_LINUX_TRACE_TESTDATA;

// ---- Fake perf backend ----

struct FakeEvent {
    int fd = -1;
    perf_event_attr attr;
    int cpu;
    uint64_t id;
    void *map = nullptr;
    size_t map_len = 0;
    int output = -1;
    bool disabled = false;
};

struct FakePerf {
    std::mutex mu;
    std::map<int, FakeEvent> open; // by fd
    std::vector<FakeEvent> opened;  // every open, in order
    uint64_t next_id = 1000;
    int closes = 0, maps = 0, unmaps = 0;
    // Descriptors handed to a closer, and whether each was disabled then;
    // refuse_closer: no closer can be made.
    std::vector<int> handed;
    bool handed_disabled = true, refuse_closer = false;
    uint32_t fail_type = UINT32_MAX; // kind whose open fails with ENOENT
    int interrupt_at = 0;            // the open of this number interrupts opening
    // Called with a redirected event being closed and its ring's leader, as
    // the kernel may have written a last sample just before the close.
    void (*last_sample)(const FakeEvent &event, const FakeEvent &leader) = nullptr;
};
FakePerf *g_fake;

// Writes a record into a leader's ring as the kernel does.
void write_ring_of(const FakeEvent &lead, const std::vector<uint8_t> &rec)
{
    uint8_t *ctrl = static_cast<uint8_t *>(lead.map);
    size_t size = lead.map_len - 4096;
    uint64_t head = __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + 1024), __ATOMIC_RELAXED);
    for (uint8_t b : rec)
        ctrl[4096 + (head++ % size)] = b;
    __atomic_store_n(reinterpret_cast<uint64_t *>(ctrl + 1024), head, __ATOMIC_RELEASE);
}

int fake_open(perf_event_attr *attr, pid_t, int cpu, int, unsigned long)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    if (attr->type == g_fake->fail_type) {
        errno = ENOENT;
        return -1;
    }
    if (g_fake->interrupt_at && (int)g_fake->opened.size() + 1 == g_fake->interrupt_at)
        linux_trace_interrupt(1);
    int fd = eventfd(0, EFD_NONBLOCK);
    FakeEvent e;
    e.attr = *attr;
    e.cpu = cpu;
    e.id = g_fake->next_id++;
    e.fd = fd;
    g_fake->open[fd] = e;
    g_fake->opened.push_back(e);
    return fd;
}
int fake_set_output(int fd, int target)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    g_fake->open[fd].output = target;
    return 0;
}
void *fake_map(int fd, size_t len)
{
    void *p = aligned_alloc(4096, len);
    memset(p, 0, len);
    std::lock_guard<std::mutex> g(g_fake->mu);
    g_fake->maps++;
    g_fake->open[fd].map = p;
    g_fake->open[fd].map_len = len;
    return p;
}
int fake_unmap(void *p, size_t)
{
    free(p);
    std::lock_guard<std::mutex> g(g_fake->mu);
    g_fake->unmaps++;
    return 0;
}
ssize_t fake_read(int fd, void *buf, size_t n)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    uint64_t v[2] = {0, g_fake->open[fd].id};
    memcpy(buf, v, n < 16 ? n : 16);
    return 16;
}
int fake_close(int fd)
{
    {
        std::lock_guard<std::mutex> g(g_fake->mu);
        auto it = g_fake->open.find(fd);
        if (it != g_fake->open.end() && it->second.output >= 0 && g_fake->last_sample) {
            auto lead = g_fake->open.find(it->second.output);
            if (lead != g_fake->open.end() && lead->second.map)
                g_fake->last_sample(it->second, lead->second);
        }
        g_fake->open.erase(fd);
        g_fake->closes++;
    }
    return close(fd);
}
int fake_disable(int fd)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    g_fake->open[fd].disabled = true;
    return 0;
}
int fake_hand_over(int *fds, size_t n, int *release, pid_t *pid)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    if (g_fake->refuse_closer)
        return -1;
    for (size_t i = 0; i < n; i++) {
        g_fake->handed.push_back(fds[i]);
        g_fake->handed_disabled = g_fake->handed_disabled && g_fake->open[fds[i]].disabled;
    }
    *release = -1;
    *pid = 4321;
    return 0;
}
const perf_backend k_fake = {fake_open, fake_set_output, fake_map,     fake_unmap,
                             fake_read, fake_close,      fake_disable, fake_hand_over};

// ---- A sink that prints what it receives ----

struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
    std::atomic<int> count{0};
    std::atomic<int> take_lock{0};
    // Set once stop has returned: what arrives then came after the end.
    std::atomic<int> stopped{0};
    std::atomic<int> late{0};
};
Seen *g_seen;

void print_handler(zarn_event_action_info *info, void **data)
{
    if (g_seen->take_lock.load()) {
        int taken = zarn_ep_lock_unless_held();
        zarn_ep_unlock_if_taken(taken);
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    for (uint32_t i = 0; i < info->event->n; i++) {
        char *name = zarn_type_name_str(info->event->types[i]);
        fprintf(f, "%s%s=", i ? " " : "", name ? name : "?");
        if (name)
            zarn_type_allocator(info->event->types[i])->free(zarn_type_allocator(info->event->types[i]), name);
        if (data[i])
            zarn_value_print(f, nullptr, info->event->types[i], data[i], nullptr);
        else
            fprintf(f, "NULL");
    }
    fclose(f);
    {
        std::lock_guard<std::mutex> g(g_seen->mu);
        g_seen->lines.push_back(buf);
    }
    free(buf);
    if (g_seen->stopped.load())
        g_seen->late.fetch_add(1);
    g_seen->count.fetch_add(1);
}
const char *const k_wild[] = {"t[zarn.wildcard]"};
const zarn_ep_input k_inputs[] = {{1, k_wild, print_handler}};

// Counts the events whose perf.context (second type) names one process.
std::atomic<uint32_t> g_count_pid{0};
std::atomic<uint64_t> g_counted{0};
void count_handler(zarn_event_action_info *, void **data)
{
    uint32_t pid;
    memcpy(&pid, data[1], 4);
    if (pid == g_count_pid.load(std::memory_order_relaxed))
        g_counted.fetch_add(1, std::memory_order_relaxed);
}
const zarn_ep_input k_count_inputs[] = {{1, k_wild, count_handler}};

class LinuxTrace : public ep_test::Graph {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "linux_trace registers only for root";
        Graph::SetUp();
        g_fake = &fake_;
        g_seen = &seen_;
        lt_perf = &k_fake;
        linux_trace_set_events_root(events_.c_str());
        linux_trace_set_proc_root(proc_.c_str());
        setenv("LINUX_TRACE_PERF_ANNOTATIONS", "/nonexistent/perf.annotations", 1);
        sink_spec_ = spec(ep_test::counting_sink_spec("lt_print"));
        sink_spec_.inputs = k_inputs;
    }
    void TearDown() override
    {
        if (getuid() != 0)
            return;
        Graph::TearDown();
        zarn_lock();
        linux_trace_unregister();
        zarn_unlock();
        lt_perf = &lt_real_perf;
        linux_trace_set_events_root(nullptr);
        linux_trace_set_proc_root(nullptr);
        unsetenv("LINUX_TRACE_PERF_ANNOTATIONS");
    }
    const zarn_ep_spec *reg()
    {
        // The catalogue is built at the first find: its messages too.
        testing::internal::CaptureStdout();
        int rc = linux_trace_register();
        const zarn_ep_spec *s = rc == 0 ? zarn_ep_spec_find("linux_trace") : nullptr;
        out_ = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << out_;
        return s;
    }
    zarn_ep_inst *trace(uint32_t buffer_size = 0)
    {
        zarn_ep_setting s = {"buffer_size", {}};
        zarn_slot_set_u64(&s.value, buffer_size);
        zarn_ep_inst *i = nullptr;
        EXPECT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("linux_trace"), buffer_size ? 1 : 0, &s, &i), 0);
        return i;
    }
    // The fake event of an output on cpu.
    FakeEvent fake_event(uint32_t type, uint64_t config, int cpu)
    {
        std::lock_guard<std::mutex> g(fake_.mu);
        for (auto &kv : fake_.open)
            if (kv.second.attr.type == type && kv.second.attr.config == config && kv.second.cpu == cpu &&
                !kv.second.map)
                return kv.second;
        return FakeEvent{};
    }
    FakeEvent leader(int cpu)
    {
        std::lock_guard<std::mutex> g(fake_.mu);
        for (auto &kv : fake_.open)
            if (kv.second.map && kv.second.cpu == cpu)
                return kv.second;
        return FakeEvent{};
    }
    // Writes a record into a leader's ring as the kernel does.
    void write_ring(const FakeEvent &lead, const std::vector<uint8_t> &rec) { write_ring_of(lead, rec); }
    bool wait_for(int n, int ms = 3000)
    {
        zarn_unlock();
        for (int i = 0; i < ms / 10 && seen_.count.load() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zarn_lock();
        return seen_.count.load() >= n;
    }
    template <typename F>
    bool wait_until(F done, int ms = 5000)
    {
        zarn_unlock();
        bool ok = false;
        for (int i = 0; i < ms / 10 && !(ok = done()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zarn_lock();
        return ok;
    }
    // The source first: its reader may still dispatch to the sink.
    void drop(zarn_ep_inst *t, zarn_ep_inst *sink)
    {
        zarn_ep_inst_disconnect(t, sink);
        EXPECT_EQ(zarn_ep_inst_delete(t), 0);
        EXPECT_EQ(zarn_ep_inst_delete(sink), 0);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(seen_.mu);
        return seen_.lines;
    }
    // The seams keep the pointers.
    const std::string events_ = k_data + "/events", proc_ = k_data + "/proc";
    FakePerf fake_;
    Seen seen_;
    zarn_ep_spec sink_spec_;
    std::string out_;
    zarn_ep_spec counter_;
    // A trace on the real perf backend with a ring of ring bytes (0: the
    // default), its getppid calls (all system calls where only
    // raw_syscalls sees this program's) with their perf.context enabled
    // and sent to a sink of inputs; skipped where perf events or the
    // tracepoint are missing.
    void real_calls_trace(uint32_t ring, const zarn_ep_input *inputs, zarn_ep_inst **t, zarn_ep_inst **sink);
};

std::vector<uint8_t> sample(uint64_t stream_id, uint32_t cpu, const std::vector<uint8_t> &raw, uint32_t pid = 4242,
                            uint32_t tid = 4243)
{
    size_t size = 80 + 4 + raw.size();
    size = (size + 7) & ~(size_t)7;
    std::vector<uint8_t> r(size, 0);
    uint32_t type = PERF_RECORD_SAMPLE;
    uint16_t sz = (uint16_t)size;
    memcpy(&r[0], &type, 4);
    memcpy(&r[6], &sz, 2);
    uint64_t ip = 0x401000, time = 123456789, addr = 0xdead, id = stream_id;
    memcpy(&r[8], &ip, 8);
    memcpy(&r[16], &pid, 4);
    memcpy(&r[20], &tid, 4);
    memcpy(&r[24], &time, 8);
    memcpy(&r[32], &addr, 8);
    memcpy(&r[40], &id, 8);
    memcpy(&r[48], &stream_id, 8);
    memcpy(&r[56], &cpu, 4);
    uint32_t rs = (uint32_t)(size - 84);
    memcpy(&r[80], &rs, 4);
    if (!raw.empty())
        memcpy(&r[84], raw.data(), raw.size());
    return r;
}

std::vector<uint8_t> sched_switch_raw(const char *prev, int32_t prev_pid, const char *next, int32_t next_pid)
{
    std::vector<uint8_t> raw(64, 0);
    uint16_t ct = 372;
    memcpy(&raw[0], &ct, 2);
    memcpy(&raw[4], &prev_pid, 4);
    // Fixed arrays filled to the end: no NUL inside prev_comm's 16 bytes.
    memset(&raw[8], 'x', 16);
    memcpy(&raw[8], prev, strlen(prev));
    memcpy(&raw[24], &prev_pid, 4);
    int64_t state = 1;
    memcpy(&raw[32], &state, 8);
    strncpy(reinterpret_cast<char *>(&raw[40]), next, 16);
    memcpy(&raw[56], &next_pid, 4);
    return raw;
}

// A producer that keeps lead's ring as full as the reader lets it, with
// sched_switch samples of event id, until done.
std::thread keep_filling(const FakeEvent &lead, uint64_t id, std::atomic<bool> &done)
{
    return std::thread([&lead, id, &done] {
        uint8_t *ctrl = static_cast<uint8_t *>(lead.map);
        size_t size = lead.map_len - 4096;
        std::vector<uint8_t> rec = sample(id, 0, sched_switch_raw("p", 5, "q", 6));
        while (!done.load()) {
            uint64_t head = __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + 1024), __ATOMIC_RELAXED);
            uint64_t tail = __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + 1032), __ATOMIC_ACQUIRE);
            if (head - tail + rec.size() > size) {
                std::this_thread::yield();
                continue;
            }
            write_ring_of(lead, rec);
        }
    });
}

// ---- Registration ----

TEST_F(LinuxTrace, CatalogueOfAFixtureTree)
{
    testing::internal::CaptureStderr();
    const zarn_ep_spec *s = reg();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(out_.find("Gap too large: 16\n"), std::string::npos) << out_;
    // Tracepoints, 10 hardware, 9 software, 42 cache, 8 record rows, then
    // the memory tables.
    std::vector<std::string> rows;
    for (uint32_t i = 0; i < s->output_count; i++) {
        rows.push_back(s->outputs[i].type);
        EXPECT_EQ(s->outputs[i].output_id, i);
    }
    uint32_t ntp = 0;
    while (ntp < rows.size() && rows[ntp].compare(0, 12, "S[perf.cycle") != 0)
        ntp++;
    EXPECT_EQ(ntp, 4u) << "sched_switch, two brk, foo-bar; the hole and the broken file left out";
    ASSERT_EQ(rows.size(), ntp + 10 + 9 + 42 + 8 + 2);
    EXPECT_EQ(rows[ntp + 10], "S[perf.cpu_clock_msecs]");
    EXPECT_EQ(rows[ntp + 19],
              "S[perf.L1_dcache_load_accesses,,n[zarn.COUNTER_METRIC_CLASS,1]n[zarn.LABEL,\"L1_dcache-loads\"]"
              "n[category.perf_hw]]");
    EXPECT_NE(rows[ntp + 20].find("\"L1_dcache-load-misses\""), std::string::npos);
    EXPECT_EQ(rows[ntp + 61].compare(0, 11, "S[perf.mmap"), 0);
    EXPECT_EQ(rows[ntp + 69], "t[zarn.timestamp_config]");
    EXPECT_EQ(rows[ntp + 70], "t[perf_mem.heap]");
    EXPECT_EQ(s->outputs[ntp + 61].od_set, 1u) << "record outputs carry a timestamp";
    EXPECT_EQ(s->outputs[ntp + 10 + 2].od_set, 3u) << "page faults";
    EXPECT_EQ(lt_catalogue.descs[ntp + 19 + 41]->config, 6u | 2u << 8 | 1u << 16);
    std::string foo;
    for (const std::string &r : rows)
        if (r.compare(0, 16, "S[core9p.foo_bar") == 0)
            foo = r;
    EXPECT_EQ(foo, "S[core9p.foo_bar,v[common_flags,C]v[common_preempt_count,C]v[common_pid,i]v[x,i],"
                   "n[zarn.LABEL,\"foo_bar\"]n[zarn.COUNTER_METRIC_CLASS]n[category.perf_core9p]]");
    std::string types = s->types;
    const char *decl = "N[category.perf_core9p,,n[zarn.METRIC_CATEGORY,\"perf_core9p\",\"core9p (Perf)\"]]";
    size_t at = types.find(decl);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(types.find(decl, at + 1), std::string::npos);
    EXPECT_EQ(memtable_input_specs[MEMTABLE_BRK].type ? std::string(memtable_input_specs[MEMTABLE_BRK].type, 22)
                                                      : std::string(),
              "S[_mycalls.sys_exit_br");
    EXPECT_EQ(memtable_input_specs[MEMTABLE_MMAP].type, nullptr);
    // A second registration keeps the catalogue.
    const zarn_ep_output *outputs = s->outputs;
    EXPECT_EQ(linux_trace_register(), 0);
    EXPECT_EQ(zarn_ep_spec_find("linux_trace")->outputs, outputs);
    EXPECT_EQ(err, "");
    // Every text parses: an instance interns them all.
    zarn_ep_inst *t = trace();
    ASSERT_NE(t, nullptr);
}

// The tree is read at first use: gone by then, the record goes with a
// message and a new registration starts over.
TEST_F(LinuxTrace, TreeGoneAtFirstUseUnregisters)
{
    std::string copy = std::string(testing::TempDir()) + "lt_events_copy." + std::to_string(getpid());
    std::string moved = copy + ".moved";
    ASSERT_EQ(system(("rm -rf '" + copy + "' '" + moved + "' && cp -r '" + events_ + "' '" + copy + "'").c_str()), 0);
    linux_trace_set_events_root(copy.c_str());
    ASSERT_EQ(linux_trace_register(), 0);
    ASSERT_EQ(rename(copy.c_str(), moved.c_str()), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_ep_spec_find("linux_trace"), nullptr);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error locating event descriptions"), std::string::npos) << err;
    EXPECT_NE(err.find("linux_trace: cannot describe the kernel's events:"), std::string::npos) << err;
    ASSERT_EQ(rename(moved.c_str(), copy.c_str()), 0);
    EXPECT_NE(reg(), nullptr);
    linux_trace_set_events_root(events_.c_str());
    ASSERT_EQ(system(("rm -rf '" + copy + "'").c_str()), 0);
}

struct AnnotationCase {
    const char *what;
    const char *file;
    int status;
    const char *in_sched;  // expected in sched.sched_switch's text
    const char *in_brk;    // expected in syscalls.sys_enter_brk's text
    const char *not_in;    // absent from sched.sched_switch's text
    const char *err;       // expected on stderr (path replaced by F)
};

TEST_F(LinuxTrace, AnnotationsFile)
{
    const AnnotationCase cases[] = {
        {"pattern", "annotate sched.* n[zarn.ADDRESS]\nannotate sched.* n[zarn.ADDRESS]\n", 0,
         "n[zarn.ADDRESS]n[zarn.LABEL", nullptr, "n[zarn.ADDRESS]n[zarn.ADDRESS]", ""},
        {"two words ignored", "annotate x\n# comment\n\nunknown command here\n", 0, nullptr, nullptr, nullptr, ""},
        {"field natures", "annotate syscalls.sys_enter_brk -f brk n[zarn.ADDRESS]\n", 0, nullptr,
         "v[brk,Q,n[zarn.ADDRESS]]", nullptr, ""},
        {"own label", "annotate sched.sched_switch n[zarn.LABEL,\\\"Switches\\\"]\n", 0, "n[zarn.LABEL,\"Switches\"]",
         nullptr, "\"sched_switch\"", ""},
        {"open quote", "\nannotate sched.* \"n[x\n", 1, nullptr, nullptr, nullptr, "F:2: quoted word not terminated\n"},
        {"bad escape", "annotate sched.* \\q\n", 1, nullptr, nullptr, nullptr, "F:1: escaped character is illegal\n"},
    };
    std::string path = std::string(testing::TempDir()) + "lt.annotations." + std::to_string(getpid());
    setenv("LINUX_TRACE_PERF_ANNOTATIONS", path.c_str(), 1);
    for (const AnnotationCase &c : cases) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(c.file, f);
        fclose(f);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int rc = linux_trace_register();
        const zarn_ep_spec *s = zarn_ep_spec_find("linux_trace");
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.status) << c.what;
        std::string want = c.err;
        if (want.compare(0, 1, "F") == 0)
            want = path + want.substr(1);
        EXPECT_EQ(err, want) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(s, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(s, nullptr);
        std::string sched, brk;
        for (uint32_t i = 0; i < s->output_count; i++) {
            std::string t = s->outputs[i].type;
            if (t.compare(0, 20, "S[sched.sched_switch") == 0)
                sched = t;
            if (t.compare(0, 25, "S[syscalls.sys_enter_brk,") == 0)
                brk = t;
        }
        if (c.in_sched) {
            EXPECT_NE(sched.find(c.in_sched), std::string::npos) << c.what << ": " << sched;
        }
        if (c.in_brk) {
            EXPECT_NE(brk.find(c.in_brk), std::string::npos) << c.what << ": " << brk;
        }
        if (c.not_in) {
            EXPECT_EQ(sched.find(c.not_in), std::string::npos) << c.what << ": " << sched;
        }
        linux_trace_unregister();
    }
    // "type" words join the types text; "debug" prints every type text.
    FILE *f = fopen(path.c_str(), "w");
    fputs("type N[my.nature] S[my.type]\ndebug 1\n", f);
    fclose(f);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(linux_trace_register(), 0);
    const zarn_ep_spec *typed = zarn_ep_spec_find("linux_trace");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(typed, nullptr);
    EXPECT_NE(std::string(typed->types).find("N[my.nature]S[my.type]"), std::string::npos);
    EXPECT_NE(out.find("S[sched.sched_switch,"), std::string::npos);
    EXPECT_NE(err.find("linux trace EP:3957 Warning: perf SW events [9 .. 9] not supported\n"), std::string::npos);
    unlink(path.c_str());
}

TEST_F(LinuxTrace, NotRootRegistersNothingAndSaysNothing)
{
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int out[2];
        if (pipe(out) != 0 || setuid(65534) != 0)
            _exit(100);
        dup2(out[1], 1);
        dup2(out[1], 2);
        int rc = linux_trace_register();
        fflush(stdout);
        fflush(stderr);
        close(1);
        close(2);
        close(out[1]);
        char c;
        ssize_t n = read(out[0], &c, 1);
        _exit(rc == 1 && n == 0 ? 0 : 101);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The tracepoints of a full walk of root that the catalogue can describe,
// in directory order.
std::vector<std::string> walk_tracepoints(const std::string &root)
{
    std::vector<std::string> names;
    DIR *top = opendir(root.c_str());
    if (!top)
        return names;
    while (struct dirent64 *s = readdir64(top)) {
        if (s->d_name[0] == '.')
            continue;
        std::string sub = root + "/" + s->d_name;
        DIR *d = opendir(sub.c_str());
        if (!d)
            continue;
        while (struct dirent64 *e = readdir64(d)) {
            if (e->d_name[0] == '.')
                continue;
            FILE *f = fopen((sub + "/" + e->d_name + "/format").c_str(), "r");
            if (!f)
                continue;
            if (linux_event *ev = parse_event_format(s->d_name, f)) {
                char *text = nullptr;
                if (trace_event_valuetype(ev, &text, nullptr, nullptr) == 0)
                    names.push_back(ev->name);
                free(text);
                release_linux_event(ev);
            }
            fclose(f);
        }
        closedir(d);
    }
    closedir(top);
    return names;
}

// The running kernel's tree: registration reads no format file; the first
// find describes exactly the tracepoints a full walk finds, in its order,
// and every tracepoint type and the types text parse in an instance's
// namespace.
TEST_F(LinuxTrace, CatalogueOfTheRunningKernel)
{
    linux_trace_set_events_root(nullptr);
    uint32_t before = lt_format_files_opened;
    testing::internal::CaptureStdout();
    ASSERT_EQ(linux_trace_register(), 0);
    void *it;
    const zarn_ep_spec *listed = zarn_ep_spec_iter_first(&it);
    while (listed && strcmp(listed->name, "linux_trace") != 0)
        listed = zarn_ep_spec_iter_next(&it);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(lt_format_files_opened, before) << "registration walks nothing";
    EXPECT_EQ(listed->output_count, 0u) << "listing does not describe it";
    const zarn_ep_spec *s = zarn_ep_spec_find("linux_trace");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(s, nullptr);
    EXPECT_GT(lt_format_files_opened, before + 100);
    std::vector<std::string> walked = walk_tracepoints("/sys/kernel/debug/tracing/events");
    uint32_t ntp = 0;
    while (ntp < s->output_count && strncmp(s->outputs[ntp].type, "S[perf.cycles", 13) != 0)
        ntp++;
    printf("%u tracepoint outputs, %u in all\n", ntp, s->output_count);
    EXPECT_GT(ntp, 100u);
    ASSERT_EQ(ntp, walked.size());
    for (uint32_t i = 0; i < ntp; i++) {
        std::string head = "S[" + walked[i] + ",";
        ASSERT_EQ(std::string(s->outputs[i].type).compare(0, head.size(), head), 0)
            << i << ": " << s->outputs[i].type;
    }
    EXPECT_EQ(zarn_ep_spec_find("linux_trace"), s);
    zarn_ep_inst *t = trace();
    EXPECT_NE(t, nullptr) << (zarn_error_cur.count ? zarn_error_cur.messages[0] : "");
}

// The kernel refuses a ring shared across CPUs: asking for one says so
// and every CPU keeps its own.
TEST_F(LinuxTrace, SharedBufferingIsRefusedPerCpuKept)
{
    setenv("ZARN_MULTIBUF", "0", 1);
    ASSERT_NE(reg(), nullptr);
    unsetenv("ZARN_MULTIBUF");
    EXPECT_NE(out_.find("Disabling per-cpu perf event buffering\n"
                        "Shared perf event buffering is unavailable: keeping per-cpu buffers\n"),
              std::string::npos)
        << out_;
    zarn_ep_inst *t = trace(4096);
    ASSERT_NE(t, nullptr);
    size_t maps = 0;
    for (auto &kv : fake_.open)
        maps += kv.second.map != nullptr;
    EXPECT_EQ(maps, (size_t)lt_catalogue.ncpus);
}

// Instances keep their outputs' descriptors: no unregistration under them.
TEST_F(LinuxTrace, UnregisterWaitsForInstances)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    testing::internal::CaptureStderr();
    linux_trace_unregister();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(zarn_ep_spec_find("linux_trace"), nullptr);
    EXPECT_NE(err.find("not unregistered"), std::string::npos) << err;
    EXPECT_EQ(zarn_ep_inst_delete(t), 0);
    linux_trace_unregister();
    EXPECT_EQ(zarn_ep_spec_find("linux_trace"), nullptr);
    // And a new registration builds it all again.
    ASSERT_NE(reg(), nullptr);
}

// Two events on one perf output would close each other's events: the
// second is reported, the first keeps its events.
TEST_F(LinuxTrace, TwoEventsOnOneOutputAreReported)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.page_faults]")), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.page_faults],t[zarn.timestamp]")), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("enabled for more than one event; only the last is traced"), std::string::npos) << err;
    // The later event is traced, with the data its list expects.
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    FakeEvent e = fake_event(PERF_TYPE_SOFTWARE, 2, 0);
    ASSERT_NE(e.fd, -1);
    write_ring(leader(0), sample(e.id, 0, {}));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(lines().at(0).find("perf.page_faults= zarn.timestamp=123456789"), 0u) << lines().at(0);
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
}

// ---- Instances over the fake backend ----

TEST_F(LinuxTrace, RingSize)
{
    ASSERT_NE(reg(), nullptr);
    long page = sysconf(_SC_PAGESIZE);
    const struct {
        uint32_t setting;
        size_t data_pages;
    } cases[] = {{0, 256}, {5000, 2}, {4096, 1}, {1, 1}, {(uint32_t)page * 3, 4}};
    for (const auto &c : cases) {
        size_t before = fake_.opened.size();
        zarn_ep_inst *t = trace(c.setting);
        ASSERT_NE(t, nullptr);
        ASSERT_GT(fake_.opened.size(), before);
        FakeEvent lead = leader(0);
        EXPECT_EQ(lead.map_len, (c.data_pages + 1) * (size_t)page) << c.setting;
        EXPECT_EQ(zarn_ep_kit::member_uint(t, "buffer_size", 4), c.data_pages * (size_t)page) << c.setting;
        EXPECT_EQ(lead.attr.type, (uint32_t)PERF_TYPE_SOFTWARE);
        EXPECT_TRUE(lead.attr.mmap && lead.attr.comm && lead.attr.task && lead.attr.inherit);
        EXPECT_EQ(zarn_ep_inst_delete(t), 0);
    }
    EXPECT_EQ(fake_.open.size(), 0u) << "every descriptor closed";
}

struct AttrCase {
    const char *event;
    int refresh;
    uint32_t type;
    uint64_t config, sample_type, period;
    bool freq, exclude_idle;
};

TEST_F(LinuxTrace, AttributesOfOpenedEvents)
{
    ASSERT_NE(reg(), nullptr);
    const AttrCase cases[] = {
        {"t[sched.sched_switch]", 0, PERF_TYPE_TRACEPOINT, 372, 0x6df, 1, false, false},
        {"t[perf.cycles]", 0, PERF_TYPE_HARDWARE, 0, 0x2df, 100, true, false},
        {"t[perf.cycles],P[zarn.skipcount,5]", 0, PERF_TYPE_HARDWARE, 0, 0x2df, 5, false, false},
        {"t[perf.cycles],P[zarn.skipcount,0]", 1, 0, 0, 0, 0, false, false},
        {"t[perf.page_faults],P[zarn.sample_freq,0]", 1, 0, 0, 0, 0, false, false},
        {"t[perf.page_faults],P[zarn.sample_freq,50]", 0, PERF_TYPE_SOFTWARE, 2, 0x2df, 50, true, false},
        {"t[perf.context_switches],t[perf.stacktrace]", 0, PERF_TYPE_SOFTWARE, 3, 0x2ff, 1, false, false},
        {"t[perf.task_clock_msecs],P[zarn.sample_freq,1000]", 0, PERF_TYPE_SOFTWARE, 1, 0x2df, 10000000, false,
         true},
        {"t[perf.L1_dcache_load_misses]", 0, PERF_TYPE_HW_CACHE, 0x10000, 0x2df, 100, true, false},
    };
    for (const AttrCase &c : cases) {
        zarn_ep_inst *t = trace(4096);
        zarn_ep_inst *sink = make(&sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
        ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event(c.event)), 0) << c.event;
        testing::internal::CaptureStdout();
        int rc = zarn_instrument_refresh_output_event_actions(ins_);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.refresh) << c.event;
        if (c.refresh == 0) {
            FakeEvent e = fake_event(c.type, c.config, 0);
            EXPECT_EQ(e.attr.type, c.type) << c.event;
            EXPECT_EQ(e.attr.sample_type, c.sample_type) << c.event;
            EXPECT_EQ(e.attr.read_format, (uint64_t)PERF_FORMAT_ID) << c.event;
            EXPECT_EQ(e.attr.sample_period, c.period) << c.event;
            EXPECT_EQ((bool)e.attr.freq, c.freq) << c.event;
            EXPECT_EQ((bool)e.attr.exclude_idle, c.exclude_idle) << c.event;
            EXPECT_TRUE(e.attr.inherit);
            EXPECT_EQ(e.output, leader(0).fd) << "into its own CPU's ring";
        }
        drop(t, sink);
    }
    EXPECT_EQ(fake_.open.size(), 0u);
}

std::vector<uint8_t> plain_record(uint32_t type, uint16_t size)
{
    std::vector<uint8_t> r(size, 0);
    memcpy(&r[0], &type, 4);
    memcpy(&r[6], &size, 2);
    return r;
}

// A sample of sched_switch: members after the fixed char arrays at their
// own offsets, the further types pointing into the sample; a sample of an
// unknown stream and an unknown record before it do not drop it.
TEST_F(LinuxTrace, DecodesSamplesPastOddRecords)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(
                  t, event("t[sched.sched_switch],t[perf.context],t[zarn.timestamp],t[perf.ip],t[perf.address],"
                           "t[perf.stream_id],t[zarn.core_id]")),
              0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    ASSERT_TRUE(wait_for(0));
    FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 372, 0);
    ASSERT_NE(e.id, 0u);
    testing::internal::CaptureStderr();
    FakeEvent lead = leader(0);
    write_ring(lead, sample(1, 0, sched_switch_raw("zz", 1, "yy", 2)));
    write_ring(lead, plain_record(77, 16));
    write_ring(lead, sample(e.id, 0, sched_switch_raw("bash", 42, "sh", 7)));
    bool got = wait_for(1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got);
    EXPECT_NE(err.find("skipping unregistered sample event 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown PERF event 0x4d\n"), std::string::npos) << err;
    EXPECT_EQ(lines().at(0), "sched.sched_switch=0, 0, 42, bashxxxxxxxxxxxx, 42, 0, 1, sh, 7, 0 "
                             "perf.context=4242, 4243 zarn.timestamp=123456789 perf.ip=0x401000 "
                             "perf.address=0xdead perf.stream_id=" +
                                 std::to_string(e.id) + " zarn.core_id=0");
    EXPECT_EQ(lines().size(), 1u);
}

// sched_process_exec's raw record: filename placed by loc (length << 16 |
// offset), text written from byte 20.
std::vector<uint8_t> process_exec_raw(uint32_t loc, const std::string &text, int32_t pid)
{
    std::vector<uint8_t> raw(20 + text.size(), 0);
    uint16_t ct = 365;
    memcpy(&raw[0], &ct, 2);
    memcpy(&raw[4], &pid, 4);
    memcpy(&raw[8], &loc, 4);
    memcpy(&raw[12], &pid, 4);
    memcpy(&raw[16], &pid, 4);
    memcpy(&raw[20], text.data(), text.size());
    return raw;
}

// A __data_loc char[] field of a real format file is a string member: the
// text its location word places, bounded by the record and the word's
// length.
TEST_F(LinuxTrace, DataLocTextIsDecodedAsAString)
{
    const std::string root = k_data + "/events_data_loc";
    linux_trace_set_events_root(root.c_str());
    const zarn_ep_spec *s = reg();
    ASSERT_NE(s, nullptr);
    ASSERT_GT(s->output_count, 0u);
    const std::string typed = "S[sched.sched_process_exec,v[common_flags,C]v[common_preempt_count,C]"
                              "v[common_pid,i]v[filename,s]v[pid,i]v[old_pid,i],";
    EXPECT_EQ(std::string(s->outputs[0].type).compare(0, typed.size(), typed), 0) << s->outputs[0].type;
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_process_exec]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 365, 0);
    ASSERT_NE(e.id, 0u);
    const struct {
        const char *what;
        uint32_t loc;
        std::string text;
        const char *want;
    } cases[] = {
        {"the text and its NUL", 14u << 16 | 20, std::string("/usr/bin/true\0", 14), "/usr/bin/true"},
        {"a length past the record", 100u << 16 | 20, std::string("/bin/sh\0", 8), "/bin/sh"},
        {"no NUL within the length", 4u << 16 | 20, std::string("/bin/sh\0", 8), "/bin"},
        {"no NUL within the record", 40u << 16 | 20, std::string("/bin/ls", 7), "/bin/ls"},
        {"an offset past the record", 8u << 16 | 400, std::string("/bin/sh\0", 8), ""},
        {"an empty text", 1u << 16 | 20, std::string("\0", 1), ""},
    };
    FakeEvent lead = leader(0);
    int n = 0;
    for (const auto &c : cases) {
        std::vector<uint8_t> raw = process_exec_raw(c.loc, c.text, 4242);
        // The sample's padding is not the record's.
        std::vector<uint8_t> r = sample(e.id, 0, raw);
        uint32_t rs = (uint32_t)raw.size();
        memcpy(&r[80], &rs, 4);
        memset(&r[84 + raw.size()], 'x', r.size() - 84 - raw.size());
        write_ring(lead, r);
        ASSERT_TRUE(wait_for(++n)) << c.what;
        EXPECT_EQ(lines().at(n - 1), std::string("sched.sched_process_exec=0, 0, 4242, ") + c.want + ", 4242, 4242")
            << c.what;
    }
}

// Records the kernel lost are said at stop, with or without a sink of
// perf.record_lost; a run that lost none says nothing.
TEST_F(LinuxTrace, LostRecordsAreReportedAtStop)
{
    ASSERT_NE(reg(), nullptr);
    for (bool record_lost : {false, true}) {
        SCOPED_TRACE(record_lost ? "perf.record_lost enabled" : "perf.record_lost not enabled");
        seen_.count = 0;
        zarn_ep_inst *t = trace(4096);
        zarn_ep_inst *sink = make(&sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
        ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_switch]")), 0);
        if (record_lost) {
            ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.record_lost]")), 0);
        }
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        for (uint64_t lost : {17u, 0u}) {
            ASSERT_EQ(zarn_instrument_start(ins_), 0);
            FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 372, 0);
            int before = seen_.count.load();
            if (lost) {
                for (uint64_t part : {lost - 5, (uint64_t)5}) {
                    std::vector<uint8_t> r = plain_record(PERF_RECORD_LOST, 8 + 16);
                    memcpy(&r[8], &e.id, 8);
                    memcpy(&r[16], &part, 8);
                    write_ring(leader(0), r);
                }
            }
            write_ring(leader(0), sample(e.id, 0, sched_switch_raw("a", 1, "b", 2)));
            ASSERT_TRUE(wait_for(before + 1 + (record_lost && lost ? 2 : 0)));
            testing::internal::CaptureStderr();
            EXPECT_EQ(zarn_instrument_stop(ins_), 0);
            std::string err = testing::internal::GetCapturedStderr();
            if (lost)
                EXPECT_EQ(err, "linux_trace instance " + std::to_string(t->index) + ": 17 records lost\n");
            else
                EXPECT_EQ(err, "");
        }
        drop(t, sink);
    }
}

// A ring whose wrap buffer cannot be made is named, and the reader ends
// with nothing left behind.
TEST_F(LinuxTrace, WrapBufferFailureNamesItsCpu)
{
    ASSERT_NE(reg(), nullptr);
    if (lt_catalogue.ncpus < 2)
        GTEST_SKIP() << "one CPU";
    zarn_test::FaultAllocator fa;
    fa.fail_at(2);
    lt_wrap_allocator = fa.table();
    testing::internal::CaptureStderr();
    zarn_ep_inst *t = trace(4096);
    EXPECT_NE(t, nullptr);
    if (t) {
        EXPECT_EQ(zarn_ep_inst_delete(t), 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    lt_wrap_allocator = zarn_stdlib_allocator;
    EXPECT_EQ(err, std::string("Error initializing wrap buffer 1: ") + zarn_strerror(ZARN_ERR_NOMEM) + "\n");
    EXPECT_EQ(fa.leak_report(), "");
    EXPECT_EQ(fake_.open.size(), 0u);
}

// The first event after a refresh that enabled zarn.timestamp_config comes
// after one announcement; the next has none.
TEST_F(LinuxTrace, AnnouncesTheTimestampFrequencyOnce)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[zarn.timestamp_config],t[zarn.timestamp]")), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_switch],t[zarn.timestamp]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 372, 0);
    write_ring(leader(0), sample(e.id, 0, sched_switch_raw("a", 1, "b", 2)));
    ASSERT_TRUE(wait_for(2));
    write_ring(leader(0), sample(e.id, 0, sched_switch_raw("c", 3, "d", 4)));
    ASSERT_TRUE(wait_for(3));
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[0].find("zarn.timestamp_config=1000000000 zarn.timestamp=123456789"),
              std::string::npos)
        << l[0];
    EXPECT_EQ(l[1].compare(0, 19, "sched.sched_switch="), 0) << l[1];
    EXPECT_EQ(l[2].compare(0, 19, "sched.sched_switch="), 0) << l[2];
}

// Disabling an output closes its events on every CPU; enabling it again
// opens new ones; delete closes and unmaps everything.
TEST_F(LinuxTrace, PruningClosesAndDeleteReleasesAll)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    zarn_event *ev = event("t[perf.context_switches],t[perf.context]");
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, ev), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    int ncpus = lt_catalogue.ncpus;
    size_t open_with = fake_.open.size();
    EXPECT_EQ(open_with, (size_t)ncpus * 2);
    int closes = fake_.closes;
    ASSERT_EQ(zarn_ep_inst_disable_output_event(t, ev), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(fake_.closes - closes, ncpus);
    EXPECT_EQ(fake_.open.size(), (size_t)ncpus);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, ev), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(fake_.open.size(), open_with);
    drop(t, sink);
    EXPECT_EQ(fake_.open.size(), 0u);
    EXPECT_EQ(fake_.unmaps, ncpus);
}

void sched_switch_on_close(const FakeEvent &event, const FakeEvent &leader);

// Samples an output's events wrote just before they were closed (an
// output disabled while running, or the run stopped and the instance
// deleted) still wait in the rings when the reader drains them: they are
// the processor's own, not an unregistered stream, and are dropped quietly.
TEST_F(LinuxTrace, LastSamplesOfClosedOutputsAreNotUnregistered)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    zarn_event *sw = event("t[sched.sched_switch],t[perf.context]");
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, sw), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.context_switches],t[perf.context]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    FakeEvent cs = fake_event(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, 0);
    FakeEvent lead = leader(0);
    uint8_t *ctrl = static_cast<uint8_t *>(lead.map);
    auto drained = [&] {
        return __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + 1032), __ATOMIC_ACQUIRE) ==
               __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + 1024), __ATOMIC_ACQUIRE);
    };
    testing::internal::CaptureStderr();
    fake_.last_sample = sched_switch_on_close;
    ASSERT_EQ(zarn_ep_inst_disable_output_event(t, sw), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    // A live output's sample after them is still delivered.
    write_ring(lead, sample(cs.id, 0, {}));
    bool got = wait_for(1);
    bool empty = wait_until(drained);
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    zarn_ep_inst_disconnect(t, sink);
    EXPECT_EQ(zarn_ep_inst_delete(t), 0);
    fake_.last_sample = nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got);
    EXPECT_TRUE(empty);
    EXPECT_EQ(err, "");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].compare(0, 22, "perf.context_switches="), 0) << lines()[0];
    EXPECT_EQ(zarn_ep_inst_delete(sink), 0);
}

void sched_switch_on_close(const FakeEvent &event, const FakeEvent &leader)
{
    write_ring_of(leader, sample(event.id, (uint32_t)leader.cpu, sched_switch_raw("gone", 9, "x", 1)));
}

// A failing open is reported with the event and the errno text, and the
// other outputs keep working.
TEST_F(LinuxTrace, FailedOpenNamesTheEventAndItsError)
{
    ASSERT_NE(reg(), nullptr);
    fake_.fail_type = PERF_TYPE_HARDWARE;
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.cycles]")), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.context_switches]")), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error opening event file descriptor 0: No such file or directory (2)\n"
                       "Failed to enable event t[perf.cycles]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(fake_event(PERF_TYPE_SOFTWARE, 3, 0).fd, -1);
}

// Sinks that take the global lock while the configuration thread stops
// and deletes the instance: nothing waits forever.
TEST_F(LinuxTrace, SinksTakingTheLockDuringStopAndDelete)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(1 << 16);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_switch],t[perf.context]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    seen_.take_lock = 1;
    FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 372, 0);
    FakeEvent lead = leader(0);
    std::atomic<bool> done{false};
    std::thread producer = keep_filling(lead, e.id, done);
    ASSERT_TRUE(wait_for(50));
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    ASSERT_TRUE(wait_for(seen_.count.load() + 50));
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    done = true;
    producer.join();
    drop(t, sink);
}

// Samples flow while the trace stops and starts again: no sink hears of
// an event once stop has returned, however the reader was caught.
TEST_F(LinuxTrace, NoEventReachesASinkAfterStopReturns)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(1 << 16);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_switch],t[perf.context]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 372, 0);
    FakeEvent lead = leader(0);
    // The leader stays readable, as under a flood: the reader drains on
    // and on.
    uint64_t one = 1;
    ASSERT_EQ(write(lead.fd, &one, sizeof one), (ssize_t)sizeof one);
    std::atomic<bool> done{false};
    std::thread producer = keep_filling(lead, e.id, done);
    for (int round = 0; round < 200 && !HasFailure(); round++) {
        seen_.stopped = 0;
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        ASSERT_TRUE(wait_for(seen_.count.load() + 5, 30000));
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
        seen_.stopped = 1;
        EXPECT_EQ(seen_.late.load(), 0) << "round " << round;
    }
    done = true;
    producer.join();
    drop(t, sink);
}

// What the kernel wrote while the trace was stopped belongs to no run: a
// restart, however soon, delivers only what came after it.
TEST_F(LinuxTrace, RecordsOfTheStoppedTimeAreNotDeliveredAtRestart)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(1 << 16);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_switch]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    FakeEvent e = fake_event(PERF_TYPE_TRACEPOINT, 372, 0);
    // Before the first start too.
    write_ring(leader(0), sample(e.id, 0, sched_switch_raw("before", 1, "x", 2)));
    for (const char *run : {"first", "second"}) {
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        write_ring(leader(0), sample(e.id, 0, sched_switch_raw(run, 3, "x", 4)));
        ASSERT_TRUE(wait_for(seen_.count.load() + 1, 30000));
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
        write_ring(leader(0), sample(e.id, 0, sched_switch_raw("stopped", 5, "x", 6)));
    }
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(", first"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(", second"), std::string::npos) << got[1];
    drop(t, sink);
}

// An interrupt while the outputs' events are opened: the refresh keeps
// what is open, says so once, the others stay closed, and delete leaves no
// descriptor or mapping.
TEST_F(LinuxTrace, InterruptedOpeningLeavesNothingOpen)
{
    const zarn_ep_spec *s = reg();
    ASSERT_NE(s, nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    size_t outputs = 0;
    for (uint32_t i = 0; i < s->output_count; i++) {
        const char *ty = s->outputs[i].type;
        if (strncmp(ty, "S[", 2) != 0 || (strncmp(ty, "S[perf.", 7) == 0 && strstr(ty, "COUNTER") == nullptr))
            continue; // tracepoints and counting perf events
        std::string name(ty + 2, strcspn(ty + 2, ",]"));
        ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event(("t[" + name + "]").c_str())), 0) << name;
        outputs++;
    }
    size_t leaders = fake_.opened.size();
    // With two CPUs or more, enough events to be opened on several threads.
    ASSERT_GT(outputs, 16u);
    fake_.interrupt_at = (int)leaders + 3 * lt_catalogue.ncpus;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linux_trace_interrupted(), 1);
    EXPECT_EQ(out, "") << "an interrupted output is no failed one";
    EXPECT_NE(err.find("linux_trace: opening interrupted: "), std::string::npos) << err;
    size_t opened = fake_.opened.size() - leaders;
    EXPECT_GT(opened, 0u);
    EXPECT_LT(opened, outputs * (size_t)lt_catalogue.ncpus);
    // A later refresh while interrupted opens nothing more, and says nothing.
    ASSERT_EQ(zarn_ep_inst_disable_output_event(t, event("t[perf.page_faults]")), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    drop(t, sink);
    linux_trace_interrupt(0);
    EXPECT_EQ(linux_trace_interrupted(), 0);
    EXPECT_EQ(fake_.open.size(), 0u) << "every descriptor closed";
    EXPECT_EQ(fake_.closes, (int)fake_.opened.size());
    EXPECT_EQ(fake_.unmaps, lt_catalogue.ncpus) << "every ring unmapped";
}

// The outputs of every fixture tracepoint: "t[name]" each.
std::vector<std::string> tracepoint_events(uint32_t most = UINT32_MAX)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < lt_catalogue.count && names.size() < most; i++)
        if (lt_catalogue.descs[i]->kind == PERF_KIND_TRACEPOINT && lt_catalogue.descs[i]->event)
            names.push_back(std::string("t[") + lt_catalogue.descs[i]->event->name + "]");
    return names;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Closing many tracepoints at once is left to a closer: every event is
// disabled before it is handed over, the handing is said once, and nothing
// stays open here.  Without a closer they are closed here.
TEST_F(LinuxTrace, ClosingManyTracepointsIsHandedOverDisabled)
{
    ASSERT_NE(reg(), nullptr);
    uint32_t saved = lt_closer_tracepoints;
    lt_closer_tracepoints = 2;
    for (bool refused : {false, true}) {
        fake_.refuse_closer = refused;
        fake_.handed.clear();
        fake_.handed_disabled = true;
        zarn_ep_inst *t = trace(4096);
        zarn_ep_inst *sink = make(&sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
        std::vector<std::string> names = tracepoint_events();
        ASSERT_GE(names.size(), 2u);
        for (const std::string &n : names)
            ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event(n.c_str())), 0) << n;
        ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.context_switches]")), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
        size_t events = 0;
        for (auto &kv : fake_.open)
            events += kv.second.map == nullptr;
        EXPECT_EQ(events, (names.size() + 1) * (size_t)lt_catalogue.ncpus);
        int closes = fake_.closes;
        testing::internal::CaptureStderr();
        drop(t, sink);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fake_.open.size(), 0u) << "every descriptor closed here";
        EXPECT_EQ(fake_.closes - closes, (int)events + lt_catalogue.ncpus);
        EXPECT_EQ(fake_.unmaps, fake_.maps);
        if (refused) {
            EXPECT_TRUE(fake_.handed.empty());
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(fake_.handed.size(), events) << "the software event too";
            EXPECT_TRUE(fake_.handed_disabled) << "disabled before it was handed over";
            EXPECT_EQ(count_of(err, "linux_trace: " + std::to_string(events) +
                                        " perf events (disabled) handed to process 4321, which closes them at the "
                                        "kernel's pace and ends\n"),
                      1u)
                << err;
        }
    }
    fake_.refuse_closer = false;
    lt_closer_tracepoints = saved;
}

// Every allocation of an instance's creation, refresh and start failing in
// turn: each gives a status (for one output, its "Failed to enable event"
// report, the others opened) and leaves no block, descriptor or mapping.
TEST_F(LinuxTrace, EveryAllocationFailureOfCreateAndStart)
{
    const zarn_ep_spec *spec = reg();
    ASSERT_NE(spec, nullptr);
    // The types and events first: the instrument keeps them.
    EXPECT_EQ(zarn_ep_inst_delete(trace(4096)), 0);
    zarn_ep_inst *sink = make(&sink_spec_);
    std::vector<zarn_event *> evs = {event("t[sched.sched_switch],t[perf.context]"),
                                     event("t[perf.context_switches],t[zarn.timestamp]"),
                                     event("t[zarn.timestamp_config]")};
    zarn_allocator *real = ins_->allocator;
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        ins_->allocator = fa.table();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        zarn_ep_inst *t = nullptr;
        int rc = zarn_ep_inst_create(ins_, spec, 0, nullptr, &t);
        if (rc == 0)
            rc = zarn_ep_inst_connect(t, sink);
        for (zarn_event *ev : evs)
            if (rc == 0)
                rc = zarn_ep_inst_enable_output_event(t, ev);
        if (rc == 0)
            rc = zarn_instrument_refresh_output_event_actions(ins_);
        if (rc == 0 && (rc = zarn_instrument_start(ins_)) == 0)
            rc = zarn_instrument_stop(ins_);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (rc == 0 && out.find("Failed to enable event ") != std::string::npos)
            rc = ZARN_ERR_NOMEM;
        if (t) {
            zarn_ep_inst_disconnect(t, sink);
            EXPECT_EQ(zarn_ep_inst_delete(t), 0);
        }
        zarn_event_action_list_gc();
        ins_->allocator = real;
        EXPECT_EQ(fake_.open.size(), 0u) << "after a run that gave " << rc;
        EXPECT_EQ(fake_.unmaps, fake_.maps);
        return rc;
    }));
    ins_->allocator = real;
}

std::vector<uint8_t> task_record(uint32_t type, uint32_t pid, uint32_t ppid)
{
    std::vector<uint8_t> r = plain_record(type, 8 + 24);
    uint32_t body[4] = {pid, ppid, pid, ppid};
    memcpy(&r[8], body, 16);
    return r;
}

// The scan over a fixture /proc, then the heap table following fork, brk
// and exit.
TEST_F(LinuxTrace, ScanAndHeapTable)
{
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    for (const char *e : {"t[perf.comm]", "t[perf.mmap]", "t[perf_mem.heap],t[perf.context]"})
        ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event(e)), 0) << e;
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    const std::vector<std::string> scan = {
        "perf.mmap=0, 0, 0, 18446744071578849280, 18446744073709551615, vmlinux",
        "perf.comm=0, 7, kthreadd",
        "perf.comm=100, 100, my app",
        "perf.comm=100, 101, my app",
        "perf_mem.heap=135168 perf.context=100, 100",
        "perf.mmap=100, 100, 0x400000, 335872, 0, /bin/app",
        "perf.mmap=100, 100, 0x1000000, 135168, 0, [heap]",
    };
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines();
        for (const std::string &w : scan)
            if (std::find(l.begin(), l.end(), w) == l.end())
                return false;
        return true;
    })) << testing::PrintToString(lines());
    // Process 200 has no status: nothing of it.
    for (const std::string &l : lines())
        EXPECT_EQ(l.find("200, "), std::string::npos) << l;
    FakeEvent brk = fake_event(PERF_TYPE_TRACEPOINT, 694, 0);
    ASSERT_NE(brk.fd, -1) << "the heap table opens sys_exit_brk";
    size_t before = lines().size();
    write_ring(leader(0), task_record(PERF_RECORD_FORK, 300, 100));
    std::vector<uint8_t> raw(24, 0);
    int64_t ret = 0x1000000 + 0x42000;
    memcpy(&raw[16], &ret, 8);
    write_ring(leader(0), sample(brk.id, 0, raw, 100, 100));
    write_ring(leader(0), task_record(PERF_RECORD_EXIT, 300, 100));
    write_ring(leader(0), sample(brk.id, 0, raw, 300, 300));
    ASSERT_TRUE(wait_until([&] { return lines().size() >= before + 3; }));
    std::vector<std::string> l = lines();
    std::vector<std::string> tail(l.begin() + (long)before, l.end());
    const std::vector<std::string> want = {
        "perf_mem.heap=135168 perf.context=300, 300",  // fork copies the parent
        "perf_mem.heap=270336 perf.context=100, 100",  // brk: ret - heap start
        "perf_mem.heap=0 perf.context=300, 300",       // exit
    };
    std::vector<std::string> heap;
    for (const std::string &x : tail)
        if (x.compare(0, 14, "perf_mem.heap=") == 0)
            heap.push_back(x);
    EXPECT_EQ(heap, want) << "brk of an exited process changes nothing";
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    drop(t, sink);
}

// ---- Real perf ----

// The process runs (not ended, not a zombie).
bool alive_pid(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return false;
    char line[512] = "";
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char *state = strrchr(line, ')');
    return ok && state && state[1] == ' ' && state[2] != 'Z' && state[2] != 'X';
}

pid_t parent_of(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return -1;
    char line[512] = "";
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char *state = strrchr(line, ')');
    int ppid = -1;
    if (!ok || !state || sscanf(state + 2, "%*c %d", &ppid) != 1)
        return -1;
    return ppid;
}

bool perf_available(std::string *why)
{
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.type = PERF_TYPE_SOFTWARE;
    a.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
    int fd = (int)syscall(__NR_perf_event_open, &a, -1, 0, -1, 0);
    if (fd < 0) {
        *why = std::string("perf_event_open: ") + strerror(errno) +
               (errno == ENOSYS ? " (qemu-i386 has no perf_event_open)" : "");
        return false;
    }
    close(fd);
    return true;
}

// Software context switches and the scheduler's tracepoint from the
// running kernel; the scan names this process.
TEST_F(LinuxTrace, RealContextSwitches)
{
    std::string why;
    if (!perf_available(&why))
        GTEST_SKIP() << why;
    lt_perf = &lt_real_perf;
    linux_trace_set_events_root(nullptr);
    linux_trace_set_proc_root(nullptr);
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(1 << 16);
    ASSERT_NE(t, nullptr);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.context_switches],t[perf.context]")), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[sched.sched_switch]")), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.comm]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    std::string self = "perf.comm=" + std::to_string(getpid()) + ", " + std::to_string(getpid()) + ", ";
    int switches = 0, sched = 0;
    bool named = false;
    auto count = [&] {
        switches = sched = 0;
        named = false;
        for (const std::string &l : lines()) {
            switches += l.compare(0, 22, "perf.context_switches=") == 0;
            sched += l.compare(0, 19, "sched.sched_switch=") == 0;
            named = named || l.compare(0, self.size(), self) == 0;
        }
        return switches > 0 && sched > 0 && named;
    };
    // The scan reaches this process after the ones before it in /proc; this
    // thread's sleeps switch.
    bool all = wait_until([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count();
    }, 60000);
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    drop(t, sink);
    EXPECT_TRUE(all);
    count();
    EXPECT_GT(switches, 0);
    EXPECT_GT(sched, 0);
    EXPECT_TRUE(named) << self;
}

// The kernel's sched_process_exec names the file a child executed.
TEST_F(LinuxTrace, RealExecRecordsItsFilename)
{
    std::string why;
    if (!perf_available(&why))
        GTEST_SKIP() << why;
    lt_perf = &lt_real_perf;
    linux_trace_set_events_root(nullptr);
    linux_trace_set_proc_root(nullptr);
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(1 << 16);
    ASSERT_NE(t, nullptr);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    zarn_event *ev = nullptr;
    if (zarn_type_list_parse(ins_, "t[sched.sched_process_exec]", &ev) != 0)
        GTEST_SKIP() << "this kernel has no sched:sched_process_exec";
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, ev), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    const char *file = access("/bin/true", X_OK) == 0 ? "/bin/true" : "/usr/bin/true";
    pid_t child = fork();
    if (child == 0) {
        execl(file, "true", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string pid = std::to_string(child);
    std::string want = ", " + pid + ", " + file + ", " + pid + ", " + pid;
    std::string got;
    bool seen = wait_until([&] {
        for (const std::string &l : lines())
            if (l.find(", " + pid + ", ") != std::string::npos)
                got = l;
        return !got.empty();
    }, 60000);
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    drop(t, sink);
    ASSERT_TRUE(seen) << "no sched_process_exec of " << pid;
    EXPECT_EQ(got.compare(0, 25, "sched.sched_process_exec="), 0) << got;
    EXPECT_NE(got.find(want), std::string::npos) << got << " wants " << want;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool k_sanitized = true;
#else
const bool k_sanitized = false;
#endif
#else
const bool k_sanitized = false;
#endif

// A 64-bit kernel fires the per-call syscalls:* tracepoints for 64-bit
// programs only; a 32-bit program's calls reach raw_syscalls, whose id is
// the number of the caller's ABI (SYS_* of this build).  A test's child is
// a fork of this program, so it has this build's ABI.
#if defined(__i386__)
const bool k_raw_syscalls = true;
#else
const bool k_raw_syscalls = false;
#endif

// Counts the raw_syscalls events of one call number from the process of
// g_count_pid.
std::atomic<int64_t> g_count_call{-1};
void count_call_handler(zarn_event_action_info *info, void **data)
{
    const zarn_attr *id = zarn_type_attr_by_name(zarn_type_look_through(info->event->types[0]), "id");
    int64_t nr = -1;
    if (id)
        memcpy(&nr, static_cast<const char *>(data[0]) + id->offset, sizeof nr);
    if (nr == g_count_call.load(std::memory_order_relaxed))
        count_handler(info, data);
}
const zarn_ep_input k_count_call_inputs[] = {{1, k_wild, count_call_handler}};

void LinuxTrace::real_calls_trace(uint32_t ring, const zarn_ep_input *inputs, zarn_ep_inst **t, zarn_ep_inst **sink)
{
    std::string why;
    if (!perf_available(&why))
        GTEST_SKIP() << why;
    lt_perf = &lt_real_perf;
    linux_trace_set_events_root(nullptr);
    linux_trace_set_proc_root(nullptr);
    ASSERT_NE(reg(), nullptr);
    *t = trace(ring);
    ASSERT_NE(*t, nullptr);
    counter_ = sink_spec_;
    counter_.name = "lt_count";
    counter_.inputs = inputs;
    g_count_call = SYS_getppid;
    *sink = make(&counter_);
    ASSERT_EQ(zarn_ep_inst_connect(*t, *sink), 0);
    const char *enter_event = k_raw_syscalls ? "raw_syscalls.sys_enter" : "syscalls.sys_enter_getppid";
    zarn_event *ev = nullptr;
    if (zarn_type_list_parse(ins_, ("t[" + std::string(enter_event) + "],t[perf.context]").c_str(), &ev) != 0)
        GTEST_SKIP() << "this kernel has no " << enter_event;
    ASSERT_EQ(zarn_ep_inst_enable_output_event(*t, ev), 0);
}

// A child making system calls in bursts at full speed: the default ring
// loses none of its records, and the ones still in the ring at stop are delivered.
TEST_F(LinuxTrace, RealFloodWithTheDefaultRingLosesNothing)
{
    if (k_sanitized)
        GTEST_SKIP() << "a sanitizer makes the reader slower than the traced program";
    zarn_ep_inst *t = nullptr, *sink = nullptr;
    ASSERT_NO_FATAL_FAILURE(real_calls_trace(0, k_raw_syscalls ? k_count_call_inputs : k_count_inputs, &t, &sink));
    if (IsSkipped())
        return;
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    // Bursts at full speed, each well within the ring; the next one starts
    // once the reader has taken the last, so a machine busy elsewhere
    // slows the test down but cannot overrun the ring.
    const long n = 300000, burst = 4000;
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    g_counted = 0;
    pid_t child = fork();
    if (child == 0) {
        char c = 0;
        for (long made = 0; made < n; made += burst) {
            if (read(go[0], &c, 1) != 1)
                _exit(1);
            for (long i = 0; i < burst; i++)
                syscall(SYS_getppid);
            if (write(done[1], &c, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    g_count_pid = (uint32_t)child;
    zarn_unlock();
    bool kept_up = true;
    for (long made = 0; made < n && kept_up; made += burst) {
        char c = 1;
        ASSERT_EQ(write(go[1], &c, 1), 1);
        ASSERT_EQ(read(done[0], &c, 1), 1);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_counted.load() < (uint64_t)(made + burst) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kept_up = g_counted.load() >= (uint64_t)(made + burst);
    }
    if (!kept_up)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    zarn_lock();
    for (int fd : {go[0], go[1], done[0], done[1]})
        close(fd);
    // Stop delivers what the rings still hold.
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    EXPECT_EQ(g_counted.load(), (uint64_t)n);
    drop(t, sink);
}

// A child that makes n getppid calls once released, so that the sink
// knows its pid before its first record (which may be delivered before
// fork returns here).  finish() waits for it with the lock released.
class GatedCaller
{
  public:
    explicit GatedCaller(long n) : n_(n) {}
    ~GatedCaller()
    {
        // A child never released reads the end of its pipe and exits.
        for (int fd : go_)
            if (fd >= 0)
                close(fd);
    }
    void fork_child()
    {
        ASSERT_EQ(pipe(go_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            char c;
            if (read(go_[0], &c, 1) != 1)
                _exit(1);
            for (long i = 0; i < n_; i++)
                syscall(SYS_getppid);
            _exit(0);
        }
        ASSERT_GT(pid_, 0);
        g_count_pid = (uint32_t)pid_;
    }
    void release()
    {
        char c = 1;
        ASSERT_EQ(write(go_[1], &c, 1), 1);
    }
    void finish()
    {
        int status = 0;
        zarn_unlock();
        waitpid(pid_, &status, 0);
        zarn_lock();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

  private:
    long n_;
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
};

// Counts the child's records, and sums what perf.record_lost says.
std::atomic<uint64_t> g_lost_said{0};
void count_or_lost_handler(zarn_event_action_info *info, void **data)
{
    zarn_type *t = zarn_type_look_through(info->event->types[0]);
    const zarn_attr *lost = info->event->n == 1 ? zarn_type_attr_by_name(t, "lost") : nullptr;
    if (!lost) {
        if (k_raw_syscalls)
            count_call_handler(info, data);
        else
            count_handler(info, data);
        return;
    }
    uint64_t v;
    memcpy(&v, static_cast<const char *>(data[0]) + lost->offset, sizeof v);
    g_lost_said.fetch_add(v);
}
const zarn_ep_input k_count_or_lost_inputs[] = {{1, k_wild, count_or_lost_handler}};

// A one-page ring overrun by a child's system calls: every record is
// either delivered once or counted as lost, the same count reaches a sink
// of perf.record_lost and the message at stop.
TEST_F(LinuxTrace, RealOverflowAccountsForEveryRecord)
{
    zarn_ep_inst *t = nullptr, *sink = nullptr;
    ASSERT_NO_FATAL_FAILURE(real_calls_trace(4096, k_count_or_lost_inputs, &t, &sink));
    if (IsSkipped())
        return;
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.record_lost]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    const long n = 200000;
    g_counted = 0;
    g_lost_said = 0;
    GatedCaller child(n);
    ASSERT_NO_FATAL_FAILURE(child.fork_child());
    ASSERT_NO_FATAL_FAILURE(child.release());
    ASSERT_NO_FATAL_FAILURE(child.finish());
    // The kernel says a loss with the next record it can write into that
    // ring: calls of this thread on every CPU give it those records.
    int ncpu = (int)sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    bool all = wait_until([&] {
        for (int c = 0; c < ncpu; c++) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            if (sched_setaffinity(0, sizeof one, &one) == 0)
                syscall(SYS_getppid);
        }
        sched_setaffinity(0, sizeof was, &was);
        return g_counted.load() + g_lost_said.load() >= (uint64_t)n;
    }, 60000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    std::string err = testing::internal::GetCapturedStderr();
    uint64_t delivered = g_counted.load(), lost = g_lost_said.load();
    int index = (int)t->index;
    drop(t, sink);
    EXPECT_TRUE(all) << delivered << " delivered, " << lost << " lost of " << n;
    // Others' calls on the same rings may be lost too, never counted as ours.
    EXPECT_LE(delivered, (uint64_t)n);
    EXPECT_GT(lost, 0u);
    EXPECT_NE(err.find("linux_trace instance " + std::to_string(index) + ": " + std::to_string(lost) +
                       " records lost\n"),
              std::string::npos)
        << err << " wants " << lost;
}

// The child's system calls, beside the single-type perf.comm events.
void count_calls_not_comm(zarn_event_action_info *info, void **data)
{
    if (info->event->n != 2)
        return;
    if (k_raw_syscalls)
        count_call_handler(info, data);
    else
        count_handler(info, data);
}
const zarn_ep_input k_count_calls_inputs[] = {{1, k_wild, count_calls_not_comm}};

// Records written from the first moment after start, while the reader
// still scans /proc, are all delivered once, after the scan's events.
TEST_F(LinuxTrace, RealFirstRecordsAfterStartSurviveTheScan)
{
    zarn_ep_inst *t = nullptr, *sink = nullptr;
    ASSERT_NO_FATAL_FAILURE(real_calls_trace(0, k_count_calls_inputs, &t, &sink));
    if (IsSkipped())
        return;
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.comm]")), 0);
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event("t[perf.mmap]")), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    // Well within the default ring, however long the scan holds the reader.
    const long n = 2000;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("start " + std::to_string(round));
        g_counted = 0;
        g_count_pid = 0;
        GatedCaller child(n);
        ASSERT_NO_FATAL_FAILURE(child.fork_child());
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        ASSERT_NO_FATAL_FAILURE(child.release());
        ASSERT_NO_FATAL_FAILURE(child.finish());
        // Stop delivers what the rings and the scan's backlog still hold.
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
        EXPECT_EQ(g_counted.load(), (uint64_t)n);
    }
    drop(t, sink);
}

// Descriptors of process pid whose link reads link, and mappings naming it.
size_t fds_linked(pid_t pid, const std::string &link)
{
    size_t n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char to[256];
            ssize_t len = readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1);
            if (len > 0 && std::string(to, (size_t)len) == link)
                n++;
        }
        closedir(d);
    }
    return n;
}

size_t perf_maps_of(pid_t pid)
{
    size_t n = 0;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    char line[512];
    while (f && fgets(line, sizeof line, f))
        n += strstr(line, "[perf_event]") != nullptr;
    if (f)
        fclose(f);
    return n;
}

// Every descriptor of pid but the perf events and /dev/null.
std::vector<std::string> other_fds(pid_t pid)
{
    std::vector<std::string> other;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char to[256];
            ssize_t len = readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1);
            std::string l = len > 0 ? std::string(to, (size_t)len) : "?";
            if (l != "anon_inode:[perf_event]" && l != "/dev/null")
                other.push_back(std::string(e->d_name) + " -> " + l);
        }
        closedir(d);
    }
    return other;
}

std::atomic<int> g_opens_left{0};
int interrupting_open(perf_event_attr *attr, pid_t pid, int cpu, int group, unsigned long flags)
{
    if (g_opens_left.fetch_sub(1) == 1)
        linux_trace_interrupt(1);
    return lt_real_perf.open(attr, pid, cpu, group, flags);
}

// Many tracepoints of the running kernel, their opening done or cut short:
// deleting the instance leaves no perf descriptor or mapping in this
// process.  Their closing is said once and done by a closer process, no
// child of this one, that holds nothing but the events and /dev/null and
// ends by itself.
TEST_F(LinuxTrace, RealClosingOfManyTracepointsLeavesNothingInTheProcess)
{
    std::string why;
    if (!perf_available(&why))
        GTEST_SKIP() << why;
    linux_trace_set_events_root(nullptr);
    linux_trace_set_proc_root(nullptr);
    ASSERT_NE(reg(), nullptr);
    std::vector<std::string> names = tracepoint_events(3 * lt_closer_tracepoints);
    ASSERT_GE(names.size(), (size_t)lt_closer_tracepoints);
    static perf_backend cutting = lt_real_perf;
    cutting.open = interrupting_open;
    for (bool cut : {false, true}) {
        lt_perf = &lt_real_perf;
        size_t before = fds_linked(getpid(), "anon_inode:[perf_event]");
        zarn_ep_inst *t = trace(1 << 16);
        ASSERT_NE(t, nullptr);
        zarn_ep_inst *sink = make(&sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
        for (const std::string &n : names)
            ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event(n.c_str())), 0) << n;
        if (cut) {
            // Cut once most of them are open.
            g_opens_left = (int)(2 * lt_closer_tracepoints) * lt_catalogue.ncpus;
            lt_perf = &cutting;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
        drop(t, sink);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        lt_perf = &lt_real_perf;
        EXPECT_EQ(fds_linked(getpid(), "anon_inode:[perf_event]"), before) << (cut ? "cut" : "full");
        EXPECT_EQ(perf_maps_of(getpid()), 0u) << (cut ? "cut" : "full");
        EXPECT_EQ(linux_trace_interrupted(), cut ? 1 : 0);
        linux_trace_interrupt(0);
        const std::string said = " perf events (disabled) handed to process ";
        ASSERT_EQ(count_of(err, said), 1u) << err;
        pid_t closer = atoi(err.c_str() + err.find(said) + said.size());
        ASSERT_GT(closer, 0) << err;
        // It lets go of the pipe it waits on once this process has closed
        // its copies.
        EXPECT_TRUE(wait_until([&] {
            std::vector<std::string> o = other_fds(closer);
            return !alive_pid(closer) || o.empty();
        }, 60000))
            << testing::PrintToString(other_fds(closer));
        if (alive_pid(closer)) {
            EXPECT_EQ(fds_linked(closer, "/dev/null"), 3u) << "its standard streams";
            EXPECT_NE(parent_of(closer), getpid());
        }
        EXPECT_TRUE(wait_until([&] { return !alive_pid(closer); }, 600000)) << "the closer ends";
    }
}

// Hardware and cache events where the machine has no PMU: each refused
// event is named with the kernel's errno text; the software one works.
TEST_F(LinuxTrace, RealHardwareEventsNameTheirError)
{
    std::string why;
    if (!perf_available(&why))
        GTEST_SKIP() << why;
    lt_perf = &lt_real_perf;
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(4096);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    for (const char *e : {"t[perf.cycles]", "t[perf.L1_dcache_load_misses]", "t[perf.context_switches]"})
        ASSERT_EQ(zarn_ep_inst_enable_output_event(t, event(e)), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *name : {"t[perf.cycles]", "t[perf.L1_dcache_load_misses]"}) {
        size_t at = out.find(std::string("Failed to enable event ") + name + "\n");
        if (at == std::string::npos)
            continue; // this machine counts it
        EXPECT_NE(out.rfind("Error opening event file descriptor ", at), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Failed to enable event t[perf.context_switches]"), std::string::npos) << out;
    printf("%s", out.c_str());
    drop(t, sink);
}

// The brk call's exit from the running kernel (sys_exit_brk, or
// raw_syscalls.sys_exit for a 32-bit child): ret is the brk a child set.
TEST_F(LinuxTrace, RealBrkReturnValue)
{
    std::string why;
    if (!perf_available(&why))
        GTEST_SKIP() << why;
    lt_perf = &lt_real_perf;
    linux_trace_set_events_root(nullptr);
    ASSERT_NE(reg(), nullptr);
    zarn_ep_inst *t = trace(1 << 16);
    zarn_ep_inst *sink = make(&sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(t, sink), 0);
    const char *exit_event = k_raw_syscalls ? "raw_syscalls.sys_exit" : "syscalls.sys_exit_brk";
    zarn_event *ev = nullptr;
    if (zarn_type_list_parse(ins_, ("t[" + std::string(exit_event) + "],t[perf.context]").c_str(), &ev) != 0)
        GTEST_SKIP() << "this kernel has no " << exit_event;
    ASSERT_EQ(zarn_ep_inst_enable_output_event(t, ev), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        void *now = sbrk(1 << 16);
        uint64_t v = (uint64_t)(uintptr_t)sbrk(0);
        (void)now;
        _exit(write(p[1], &v, 8) == 8 ? 0 : 1);
    }
    uint64_t brk = 0;
    ASSERT_EQ(read(p[0], &brk, 8), 8);
    waitpid(child, nullptr, 0);
    close(p[0]);
    close(p[1]);
    // sys_exit_brk: ret is the fourth member, after the gap: "..., <nr>, 0,
    // <ret> perf.context=<pid>, <pid>"; raw_syscalls.sys_exit: "..., <id>,
    // <ret> perf.context=...", id the brk call's number.
    std::string want = ", " + std::to_string(brk) + " perf.context=" + std::to_string(child) + ", ";
    if (k_raw_syscalls)
        want = ", " + std::to_string(SYS_brk) + want;
    EXPECT_TRUE(wait_until([&] {
        for (const std::string &l : lines())
            if (l.find(want) != std::string::npos)
                return true;
        return false;
    })) << want;
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    drop(t, sink);
}

} // namespace
