/*
 * Tests of the procfs endpoint, run inside a small graph in which a tick source feeds procfs and
 * procfs feeds a sink that copies what it gets. A test points the reader at a tree of canned /proc
 * files, sends a tick, then checks both the copied events and the live workarea, seen through the
 * records of the header. The root must be set before the instance is created here, and outputs are
 * enabled before a tick is sent. The last test leaves the root alone and lets an ostimer drive the
 * machine's own /proc.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_procfs.h>
#include <zarn/zarn_time.h>

#include "ep_test_procs.h"
#include "procfs_records.h"

using namespace ep_test;
using namespace zarn_procfs;

namespace {

std::string testdata(const std::string &tree) { return std::string(ZARN_PROCFS_TESTDATA) + "/" + tree; }

// Replaces the whole file and creates it if needed, but not its directory.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::string &path)
{
    // A path that does not open reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch /proc tree, removed at the end.
struct TempTree {
    std::string dir;
    TempTree()
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array.
        char t[] = "/tmp/zarn_procfs_treeXXXXXX";
        dir = mkdtemp(t);
        // The network file is read as net/dev, and write_file would not create the directory for
        // it.
        mkdir((dir + "/net").c_str(), 0700);
    }
    ~TempTree()
    {
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void copy(const std::string &tree, const std::string &name) const
    {
        write_file(path(name), read_text(testdata(tree) + "/" + name));
    }
};

// Counts the entries of /proc/self/fd. The directory stream itself holds a descriptor and is
// counted too, so results are one too high and only useful when compared with each other.
int open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    // Leaves out "." and "..", the other names being descriptor numbers.
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// What the sink saw: each event's first type and a copy of its value, as
// it was when dispatched, and where the value lives.
struct Seen {
    std::string kind;
    // A shallow copy: counts and numbers are frozen at dispatch, but a dict inside still refers to
    // the live rows. That is why the tests look rows up through wa() instead.
    std::vector<char> bytes;
    // Kept to compare addresses with the workarea members; the data behind it changes with later
    // ticks.
    void *value;
};

// The mutex guards seen, as the handler appends on the thread that emits while a test may be
// counting on its own.
struct CopySink {
    std::mutex mu;
    std::vector<Seen> seen;
};

// The name is allocated by the type's own allocator, so it is copied into a string first and then
// given back to that same allocator.
std::string type_name(zarn_type *t)
{
    char *n = zarn_type_name_str(t);
    std::string s = n ? n : "";
    zarn_allocator *a = zarn_type_allocator(t);
    if (n)
        a->free(a, n);
    return s;
}

void copy_sink_handler(zarn_event_action_info *info, void **data)
{
    auto *s = static_cast<CopySink *>(info->inst->private_);
    zarn_type *t = info->event->types[0];
    // data[0] points at the value itself, and the type's size says how many bytes to copy. This
    // lets one handler take events of different types.
    const char *p = static_cast<const char *>(data[0]);
    std::lock_guard<std::mutex> g(s->mu);
    s->seen.push_back({type_name(t), std::vector<char>(p, p + t->size), data[0]});
}

int copy_sink_create(zarn_ep_inst *inst)
{
    // The instance owns its CopySink from here until copy_sink_delete.
    inst->private_ = new CopySink;
    return 0;
}
void copy_sink_delete(zarn_ep_inst *inst) { delete static_cast<CopySink *>(inst->private_); }

// A single wildcard input receives all five procfs events, so the order in seen is the order in
// which they were emitted.
const char *const any_types[] = {"t[zarn.wildcard]"};
const zarn_ep_input copy_sink_inputs[] = {{1, any_types, copy_sink_handler}};
const zarn_ep_output tick_outputs[] = {{"t[zarn_ostimer.ostimer]", 0, 0}};

// In emission order, since tests compare whole vectors. Tests without a usable loadavg drop the
// first entry with begin() + 1.
const std::vector<std::string> all_kinds = {"loadavg.info", "uptime.info", "stat_info", "net_stats", "mem_info"};

// Turns the copied bytes back into a record. memcpy is used as a char buffer must not be read
// through a pointer to another type.
template <typename T>
T as(const Seen &s)
{
    T v;
    EXPECT_EQ(s.bytes.size(), sizeof v) << s.kind;
    memcpy(&v, s.bytes.data(), sizeof v);
    return v;
}

// Fixture that owns the graph around one procfs instance. The instances are held in members
// because gtest's fatal assertions only compile in functions returning void, so chain cannot
// return them.
class Procfs : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(procfs_cfg_register(), 0);
        // A tick source on a thread of its own, ticking on demand.
        src_spec_ = &spec(own_thread_source_spec(
            "t_ticks", "S[zarn_ostimer.ostimer]N[zarn.output_inst_thread]", tick_outputs));
        sink_spec_ = &spec(zarn_ep_spec{
            .name = "t_copy",
            .create = copy_sink_create,
            .delete_ = copy_sink_delete,
            .get_sink_event_actions = zarn_ep_kit::sink_actions,
            .input_count = 1,
            .inputs = copy_sink_inputs,
        });
    }
    void TearDown() override
    {
        // Puts the default root back, which SamplesTheRealProc depends on as it never sets one.
        zarn_procfs_set_root(NULL);
        Graph::TearDown();
    }
    // source -> procfs -> sink over the tree at root, with every output
    // enabled (or only `only`).
    void chain(const std::string &root, const char *only = NULL)
    {
        // Kept in a member so that the pointer handed over next stays valid until TearDown resets
        // it, even when the argument was a temporary.
        root_ = root;
        zarn_procfs_set_root(root_.c_str());
        ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("procfs"), 0, NULL, &pf_), 0);
        src_ = make(src_spec_);
        sink_ = make(sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(src_, pf_), 0);
        ASSERT_EQ(zarn_ep_inst_connect(pf_, sink_), 0);
        ASSERT_EQ(zarn_inst_enable_all_output_events(src_), 0);
        if (only)
            ASSERT_EQ(zarn_ep_inst_enable_output_event(pf_, event(only)), 0);
        else
            ASSERT_EQ(zarn_inst_enable_all_output_events(pf_), 0);
        // Comes last, once the connections and the enabled outputs are settled.
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    }
    // One tick, as the ostimer gives it: from its thread, without the lock.
    std::vector<Seen> tick()
    {
        // Drops the events of earlier ticks, so the result holds this tick alone.
        sink()->seen.clear();
        void *data[1] = {NULL};
        // The caller holds the lock when calling tick and holds it again on return.
        zarn_unlock();
        source_emit(src_, 0, data);
        zarn_lock();
        // Returned as a copy, so a test can keep one tick's events while it sends another.
        return sink()->seen;
    }
    static std::vector<std::string> kinds(const std::vector<Seen> &seen)
    {
        std::vector<std::string> k;
        for (auto &s : seen)
            k.push_back(s.kind);
        return k;
    }
    static const Seen *find(const std::vector<Seen> &seen, const std::string &kind)
    {
        for (auto &s : seen)
            if (s.kind == kind)
                return &s;
        return nullptr;
    }
    CopySink *sink() { return static_cast<CopySink *>(sink_->private_); }
    // The cast is only right while the record matches the "lpfr" type, which
    // RecordsHaveTheLayoutOfTheTypes checks.
    workarea *wa() { return static_cast<workarea *>(zarn_ep_inst_workarea(pf_)); }
    // The row of a dict keyed by text, or NULL.
    template <typename Row>
    static Row *row(zarn_dict *d, const char *key)
    {
        // Keys match by their text, not their address: callers pass literals and temporaries. The
        // returned row lives in the dict, and NULL means there is no such key, which some tests
        // expect.
        zarn_slot k = {};
        zarn_slot_set_ptr(&k, 0, key);
        zarn_value *v = zarn_dict_lookup(d, &k);
        return v ? static_cast<Row *>(zarn_value_data(v)) : nullptr;
    }
    void delete_all()
    {
        // Connections are undone before the instances are deleted. The pointers are then cleared,
        // so wa() and sink() cannot be used after this.
        zarn_instrument_disconnect_inst(ins_);
        ASSERT_EQ(zarn_instrument_delete_inst(ins_), 0);
        pf_ = src_ = sink_ = NULL;
    }
    std::string root_;
    zarn_ep_spec *src_spec_ = NULL, *sink_spec_ = NULL;
    zarn_ep_inst *pf_ = NULL, *src_ = NULL, *sink_ = NULL;
};

TEST_F(Procfs, RegisteringTwiceRegistersOnce)
{
    // SetUp has already registered procfs, so this is the second registration.
    EXPECT_EQ(procfs_cfg_register(), 0);
    zarn_ep_spec *s = zarn_ep_spec_find("procfs");
    ASSERT_NE(s, nullptr);
    void *it;
    int n = 0;
    // Walks all registered specs and counts how often this one turns up; a second registration
    // that added it again would give 2.
    for (zarn_ep_spec *x = zarn_ep_spec_iter_first(&it); x; x = zarn_ep_spec_iter_next(&it))
        n += x == s;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(procfs_cfg_unregister(), 0);
    EXPECT_EQ(zarn_ep_spec_find("procfs"), nullptr);
    // Unregistering what is no longer registered also succeeds.
    EXPECT_EQ(procfs_cfg_unregister(), 0);
    // Leaves procfs registered, as SetUp had it.
    EXPECT_EQ(procfs_cfg_register(), 0);
}

// The readers write through the records: every member of the types must
// sit where the record has it, on either ABI.
TEST_F(Procfs, RecordsHaveTheLayoutOfTheTypes)
{
    chain(testdata("basic"));
    struct Member {
        const char *name;
        size_t offset;
    };
// Pairs a member's name with its offset, so the record must use the same spelling as the type.
// M(workarea, avg) becomes {"avg", offsetof(workarea, avg)}.
#define M(rec, m) {#m, offsetof(rec, m)}
    struct {
        const char *type;
        size_t size;
        std::vector<Member> members;
    } types[] = {
        {"lpfr", sizeof(workarea),
         {M(workarea, fd_stat), M(workarea, fd_uptime), M(workarea, fd_loadavg), M(workarea, fd_meminfo),
          M(workarea, fd_intr), M(workarea, fd_netdev), M(workarea, cpu_avg), M(workarea, avg),
          M(workarea, uptime), M(workarea, net_stats), M(workarea, mem)}},
        {"loadavg.info", sizeof(loadavg_info), {M(loadavg_info, avg1), M(loadavg_info, avg5), M(loadavg_info, avg15)}},
        {"uptime.info", sizeof(uptime_info), {M(uptime_info, up), M(uptime_info, idle)}},
        {"cpu_stat", sizeof(cpu_stat),
         {M(cpu_stat, time_user), M(cpu_stat, time_low), M(cpu_stat, time_sys), M(cpu_stat, time_idle),
          M(cpu_stat, time_iowait), M(cpu_stat, time_irq), M(cpu_stat, time_softirq), M(cpu_stat, time_steal)}},
        {"cpu_dict_row", sizeof(cpu_dict_row), {M(cpu_dict_row, key), M(cpu_dict_row, value)}},
        {"stat_info", sizeof(stat_info),
         {M(stat_info, cpu_avg), M(stat_info, cpus), M(stat_info, ctxt_switch), M(stat_info, interrupt),
          M(stat_info, page_in), M(stat_info, page_out), M(stat_info, swap_in), M(stat_info, swap_out),
          M(stat_info, boot_time), M(stat_info, boot_procs), M(stat_info, procs_running),
          M(stat_info, procs_blocked)}},
        {"net_device_stats", sizeof(net_device_stats),
         {M(net_device_stats, rx_bytes), M(net_device_stats, rx_packets), M(net_device_stats, rx_errs),
          M(net_device_stats, rx_drops), M(net_device_stats, rx_fifo), M(net_device_stats, rx_frame),
          M(net_device_stats, rx_compressed), M(net_device_stats, rx_multi), M(net_device_stats, tx_bytes),
          M(net_device_stats, tx_packets), M(net_device_stats, tx_errs), M(net_device_stats, tx_drops),
          M(net_device_stats, tx_fifo), M(net_device_stats, tx_colls), M(net_device_stats, tx_carrier),
          M(net_device_stats, tx_compressed)}},
        {"net_stats_row", sizeof(net_stats_row), {M(net_stats_row, key), M(net_stats_row, value)}},
        {"net_stats", sizeof(net_stats), {M(net_stats, stats)}},
        {"mem_info", sizeof(mem_info),
         {M(mem_info, kb_active), M(mem_info, kb_anon_pages), M(mem_info, kb_bounce), M(mem_info, kb_main_buffers),
          M(mem_info, kb_main_cached), M(mem_info, kb_commit_limit), M(mem_info, kb_committed_as),
          M(mem_info, kb_dirty), M(mem_info, kb_high_free), M(mem_info, kb_high_total), M(mem_info, kb_inactive),
          M(mem_info, kb_low_free), M(mem_info, kb_low_total), M(mem_info, kb_mapped), M(mem_info, kb_main_free),
          M(mem_info, kb_main_total), M(mem_info, kb_pagetables), M(mem_info, kb_swap_reclaimable),
          M(mem_info, kb_swap_unreclaimable), M(mem_info, kb_slab), M(mem_info, kb_swap_cached),
          M(mem_info, kb_swap_free), M(mem_info, kb_swap_total), M(mem_info, kb_vmalloc_chunk),
          M(mem_info, kb_vmalloc_total), M(mem_info, kb_vmalloc_used), M(mem_info, kb_writeback)}},
    };
#undef M
    for (auto &t : types) {
        std::string ref = std::string("t[") + t.type + "]";
        // The reference "t[...]" is looked through to reach the type that has the size and the
        // members.
        zarn_type *ty = zarn_type_look_through(event(ref.c_str())->types[0]);
        ASSERT_NE(ty, nullptr) << t.type;
        EXPECT_EQ(ty->size, t.size) << t.type;
        // With the counts equal, a member added to the type but not to the record fails here; the
        // loop below would not notice it.
        EXPECT_EQ(ty->count, t.members.size()) << t.type;
        for (uint32_t i = 0; i < t.members.size(); i++) {
            // Members are compared by index, so the lists above must keep the declaration order.
            zarn_attr *a = zarn_type_attr_by_index(ty, i);
            ASSERT_NE(a, nullptr) << t.type << " " << i;
            EXPECT_EQ(std::string(a->ident->name, a->ident->name_len), t.members[i].name) << t.type;
            EXPECT_EQ(a->offset, t.members[i].offset) << t.type << "." << t.members[i].name;
        }
    }
}

TEST_F(Procfs, ATickEmitsTheFiveSamplesOfTheTree)
{
    chain(testdata("basic"));
    std::vector<Seen> seen = tick();
    // Fatal, because the code below indexes seen and members by position.
    ASSERT_EQ(kinds(seen), all_kinds);
    // Each event is the workarea member itself.
    void *members[] = {&wa()->avg, &wa()->uptime, &wa()->cpu_avg, &wa()->net_stats, &wa()->mem};
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i].value, members[i]) << seen[i].kind;

    loadavg_info la = as<loadavg_info>(seen[0]);
    EXPECT_EQ(la.avg1, 0.5);
    EXPECT_EQ(la.avg5, 0.25);
    // Unlike 0.5 and 0.25, 0.1 has no exact binary form, so equality holds only if the reader
    // arrives at the same double as the compiler does for the literal.
    EXPECT_EQ(la.avg15, 0.1);
    uptime_info up = as<uptime_info>(seen[1]);
    EXPECT_EQ(up.up, 3345.5);
    EXPECT_EQ(up.idle, 16880.78);

    stat_info st = as<stat_info>(seen[2]);
    cpu_stat avg = st.cpu_avg;
    EXPECT_EQ(std::vector<uint64_t>({avg.time_user, avg.time_low, avg.time_sys, avg.time_idle, avg.time_iowait,
                                     avg.time_irq, avg.time_softirq, avg.time_steal}),
              std::vector<uint64_t>({886624, 7, 92959, 1688079, 1932, 3, 986, 1989}));
    // The "cpu" line of totals goes to cpu_avg and makes no row, leaving one row for each numbered
    // CPU.
    EXPECT_EQ(st.cpus.count, 2u);
    cpu_dict_row *c1 = row<cpu_dict_row>(&wa()->cpu_avg.cpus, "1");
    ASSERT_NE(c1, nullptr);
    EXPECT_STREQ(c1->key, "1");
    EXPECT_EQ(c1->value.time_user, 116965u);
    EXPECT_EQ(c1->value.time_low, 2u);
    EXPECT_EQ(c1->value.time_steal, 250u);
    ASSERT_NE(row<cpu_dict_row>(&wa()->cpu_avg.cpus, "0"), nullptr);
    EXPECT_EQ(st.interrupt, 37719133u);
    EXPECT_EQ(st.ctxt_switch, 71256843u);
    EXPECT_EQ(st.boot_time, 1716200000u);
    EXPECT_EQ(st.boot_procs, 23877u);
    EXPECT_EQ(st.procs_running, 2u);
    EXPECT_EQ(st.procs_blocked, 1u);
    EXPECT_EQ(st.page_in, 0u); // no page line
    EXPECT_EQ(st.swap_out, 0u);

    EXPECT_EQ(as<net_stats>(seen[3]).stats.count, 2u);
    // Keys keep the padding that right-aligns names in net/dev, so "lo" alone would not be found.
    net_stats_row *lo = row<net_stats_row>(&wa()->net_stats.stats, "    lo");
    ASSERT_NE(lo, nullptr);
    // The values checked for lo equal their column numbers: 1 and 8 bound the receive half, 9 and
    // 16 the transmit half. A shift by one column would show.
    EXPECT_EQ(lo->value.rx_bytes, 1u);
    EXPECT_EQ(lo->value.rx_multi, 8u);
    EXPECT_EQ(lo->value.tx_bytes, 9u);
    EXPECT_EQ(lo->value.tx_compressed, 16u);
    net_stats_row *eth0 = row<net_stats_row>(&wa()->net_stats.stats, "  eth0");
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(eth0->value.rx_bytes, 814809214u);
    EXPECT_EQ(eth0->value.tx_bytes, 914809214u);
    EXPECT_EQ(eth0->value.tx_compressed, 12u);

    mem_info m = as<mem_info>(seen[4]);
    EXPECT_EQ(m.kb_main_total, 16316412u);
    EXPECT_EQ(m.kb_main_free, 9717700u);
    EXPECT_EQ(m.kb_active, 2914328u);     // not Active(anon)
    EXPECT_EQ(m.kb_inactive, 3073744u);   // not Inactive(anon)
    EXPECT_EQ(m.kb_swap_reclaimable, 234300u);
    EXPECT_EQ(m.kb_committed_as, 5870724u);
    // A number too large for the field is held at the 32-bit maximum instead of wrapping round.
    EXPECT_EQ(m.kb_vmalloc_total, 4294967295u); // beyond 32 bits
    EXPECT_EQ(m.kb_swap_free, 2097100u);
    EXPECT_EQ(m.kb_high_total, 0u); // no such line

    // The next tick finds the same rows again rather than adding any.
    seen = tick();
    ASSERT_EQ(kinds(seen), all_kinds);
    EXPECT_EQ(wa()->cpu_avg.cpus.count, 2u);
    EXPECT_EQ(wa()->net_stats.stats.count, 2u);
}

TEST_F(Procfs, OnlyTheEnabledOutputIsEmitted)
{
    chain(testdata("basic"), "t[mem_info]");
    // Enabling governs what is emitted, not what is read.
    EXPECT_EQ(kinds(tick()), std::vector<std::string>{"mem_info"});
    EXPECT_EQ(wa()->avg.avg1, 0.5); // still sampled
}

// A tree with only a stat of 128 CPUs: that output alone, one row per CPU
// keyed by its whole number.
TEST_F(Procfs, CpusNumbered100AndUpAreRowsOfTheirOwn)
{
    chain(testdata("cpus"));
    std::vector<Seen> seen = tick();
    ASSERT_EQ(kinds(seen), std::vector<std::string>{"stat_info"});
    EXPECT_EQ(wa()->cpu_avg.cpus.count, 128u);
    // Chosen so that a key cut to two digits would collide: 100, 105 and 109 would all become
    // "10", and 123 would become "12". The data ties each row to its number, so CPU 123 has
    // time_user 1230 and time_steal 123.
    for (int n : {0, 9, 10, 12, 99, 100, 105, 109, 123, 127}) {
        cpu_dict_row *r = row<cpu_dict_row>(&wa()->cpu_avg.cpus, std::to_string(n).c_str());
        ASSERT_NE(r, nullptr) << n;
        EXPECT_EQ(r->value.time_user, (uint64_t)n * 10) << n;
        EXPECT_EQ(r->value.time_low, 1u) << n;
        EXPECT_EQ(r->value.time_steal, (uint64_t)n) << n;
    }
}

// A loadavg of two numbers, a stat cut inside a line, a net/dev row one
// number short and a meminfo cut inside a key: only what reads fully counts.
TEST_F(Procfs, ShortAndTruncatedFiles)
{
    chain(testdata("broken"));
    std::vector<Seen> seen = tick();
    ASSERT_EQ(kinds(seen), std::vector<std::string>({"uptime.info", "stat_info", "net_stats", "mem_info"}));
    EXPECT_EQ(as<uptime_info>(seen[0]).up, 100.25);
    // The two numbers that did read are not stored either; the sample is taken whole or not at
    // all.
    EXPECT_EQ(wa()->avg.avg1, 0.0);
    EXPECT_EQ(wa()->cpu_avg.ctxt_switch, 42u);
    EXPECT_EQ(wa()->cpu_avg.cpus.count, 1u);
    EXPECT_NE(row<cpu_dict_row>(&wa()->cpu_avg.cpus, "0"), nullptr);
    EXPECT_EQ(wa()->net_stats.stats.count, 1u);
    net_stats_row *eth1 = row<net_stats_row>(&wa()->net_stats.stats, "  eth1");
    ASSERT_NE(eth1, nullptr);
    EXPECT_EQ(eth1->value.tx_compressed, 36u);
    EXPECT_EQ(wa()->mem.kb_main_total, 1024u);
    EXPECT_EQ(wa()->mem.kb_main_free, 512u);
}

TEST_F(Procfs, AMissingFileIsTriedAgainOnEachTick)
{
    TempTree t;
    for (const char *f : {"uptime", "stat", "net/dev", "meminfo"})
        t.copy("basic", f);
    chain(t.dir);
    // The other four outputs keep coming on every tick while loadavg is absent.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(kinds(tick()), std::vector<std::string>(all_kinds.begin() + 1, all_kinds.end())) << i;
    // Still -1, so the next tick tries to open the file that is now written.
    EXPECT_EQ(wa()->fd_loadavg, -1);
    write_file(t.path("loadavg"), "1.25 2.5 3.75 1/1 1\n");
    std::vector<Seen> seen = tick();
    ASSERT_EQ(kinds(seen), all_kinds);
    EXPECT_EQ(as<loadavg_info>(seen[0]).avg15, 3.75);
}

// Files are opened once: the descriptors stay the same over many ticks,
// and a file rewritten in place shows its new text on the next tick.
TEST_F(Procfs, FilesStayOpenAndAreReadAgain)
{
    TempTree t;
    for (const char *f : {"loadavg", "uptime", "stat", "net/dev", "meminfo"})
        t.copy("basic", f);
    chain(t.dir);
    tick();
    // Counted after the first tick, when the five files are already open.
    int fds = open_fds();
    int32_t fd_mem = wa()->fd_meminfo;
    EXPECT_GE(fd_mem, 0);
    // The interrupt count comes from the intr line of stat instead.
    EXPECT_EQ(wa()->fd_intr, -1); // never opened
    for (int i = 0; i < 100; i++) {
        std::string text = "MemTotal: " + std::to_string(2000 + i) + " kB\n";
        // Rewritten in place, so the open descriptor sees it.
        FILE *f = fopen(t.path("meminfo").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // Emptying the file through "r+" keeps the same inode. A new file put in its place would
        // leave procfs reading the old one.
        ASSERT_EQ(ftruncate(fileno(f), 0), 0);
        fputs(text.c_str(), f);
        // Closing flushes the text before the tick reads it and keeps this descriptor out of the
        // later count.
        fclose(f);
        std::vector<Seen> seen = tick();
        ASSERT_EQ(kinds(seen), all_kinds) << i;
        ASSERT_EQ(as<mem_info>(seen[4]).kb_main_total, 2000u + i) << i;
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(wa()->fd_meminfo, fd_mem);
    // Delete closes them.
    delete_all();
    // One each for loadavg, uptime, stat, net/dev and meminfo.
    EXPECT_EQ(open_fds(), fds - 5);
}

// With standard input closed the first file opened gets descriptor 0; it
// is kept like any other rather than opened again on every tick.
TEST_F(Procfs, DescriptorZeroIsKept)
{
    chain(testdata("basic"));
    // Standard input is saved so that it can be put back at the end.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // open returns the lowest free number, so the first file procfs opens, loadavg, gets 0.
    close(0);
    tick();
    EXPECT_EQ(wa()->fd_loadavg, 0);
    int fds = open_fds();
    // If 0 were taken for "not open", each of these ticks would open loadavg again and the count
    // would grow.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(kinds(tick()), all_kinds);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(wa()->fd_loadavg, 0);
    EXPECT_EQ(wa()->avg.avg5, 0.25);
    delete_all(); // closes descriptor 0
    EXPECT_EQ(dup2(saved, 0), 0);
    close(saved);
}

// A stat longer than the 64 KiB read: the line the buffer cuts is left
// out, what comes before it counts, what comes after is not seen.
TEST_F(Procfs, AFileLargerThanTheBufferLosesOnlyItsCutLine)
{
    TempTree t;
    std::string text = "cpu  1 2 3 4 5 6 7 8\ncpu0 1 2 3 4 5 6 7 8\nintr 777";
    const size_t cut_at = 65535;
    const std::string cpu1 = "cpu1 10 20 30 40 50 60 70 80\n";
    // Pads the intr line so that the cut falls inside the cpu1 line. The text starts at 50 bytes
    // and grows by 2 until it reaches 65522; the newline makes it 65523. Of the 29 bytes of cpu1
    // only 12 then fit below 65535, "cpu1 10 20 3". The padding zeros do not affect the interrupt
    // count, which is the first number, 777.
    while (text.size() < cut_at - cpu1.size() / 2)
        text += " 0";
    text += "\n";
    ASSERT_LT(text.size(), cut_at);
    text += cpu1 + "ctxt 5\n";
    ASSERT_GT(text.size(), cut_at);
    write_file(t.path("stat"), text);
    chain(t.dir);
    ASSERT_EQ(kinds(tick()), std::vector<std::string>{"stat_info"});
    EXPECT_EQ(wa()->cpu_avg.interrupt, 777u);
    EXPECT_NE(row<cpu_dict_row>(&wa()->cpu_avg.cpus, "0"), nullptr);
    // The cut line still holds readable numbers, yet it must not produce a row.
    EXPECT_EQ(row<cpu_dict_row>(&wa()->cpu_avg.cpus, "1"), nullptr);
    EXPECT_EQ(wa()->cpu_avg.ctxt_switch, 0u);
}

// A file that opens but cannot be read (a directory) is reported and only
// its own output is missing.
TEST_F(Procfs, AReadErrorIsReportedAndSuppressesItsOutput)
{
    TempTree t;
    for (const char *f : {"uptime", "stat", "net/dev", "meminfo"})
        t.copy("basic", f);
    // A directory can be opened for reading, but read on it fails with EISDIR, so the failure
    // comes from the read and not the open.
    mkdir(t.path("loadavg").c_str(), 0700);
    chain(t.dir);
    std::vector<Seen> seen;
    std::string err = capture(2, [&] { seen = tick(); });
    EXPECT_EQ(err, "Error reading loadavg: Is a directory\n");
    EXPECT_EQ(kinds(seen), std::vector<std::string>(all_kinds.begin() + 1, all_kinds.end()));
    // The error is reported on each tick, not just the first.
    err = capture(2, [&] { seen = tick(); });
    EXPECT_EQ(err, "Error reading loadavg: Is a directory\n");
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(Procfs, CreationUnderFailingAllocations)
{
    root_ = testdata("basic");
    zarn_procfs_set_root(root_.c_str());
    // The sweep is handed the spec and not an instance, so chain is not used and only the root is
    // prepared.
    EXPECT_TRUE(create_sweep(zarn_ep_spec_find("procfs")));
}

// The machine's own /proc, driven by a real ostimer for about a second.
TEST_F(Procfs, SamplesTheRealProc)
{
    ASSERT_EQ(zarn_ostimer_cfg_register(), 0);
    zarn_ep_setting iv = {"interval", {}};
    zarn_slot_set_u64(&iv.value, 100000);
    zarn_ep_inst *timer = NULL;
    ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("ostimer"), 1, &iv, &timer), 0);
    ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("procfs"), 0, NULL, &pf_), 0);
    sink_ = make(sink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(timer, pf_), 0);
    ASSERT_EQ(zarn_ep_inst_connect(pf_, sink_), 0);
    ASSERT_EQ(zarn_inst_enable_all_output_events(timer), 0);
    ASSERT_EQ(zarn_inst_enable_all_output_events(pf_), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    auto t0 = std::chrono::steady_clock::now();
    // Takes the mutex, as the timer's events may be arriving while this counts.
    auto samples = [&](const std::string &kind) {
        std::lock_guard<std::mutex> g(sink()->mu);
        int n = 0;
        for (auto &s : sink()->seen)
            n += s.kind == kind;
        return n;
    };
    // The lock is let go while waiting so that the timer's ticks can go through, and taken again
    // before the stop.
    zarn_unlock();
    // mem_info is the last event of a tick, so five of them mean five of every other kind as well.
    // The 20 seconds only bound the wait on a slow machine.
    while (samples("mem_info") < 5 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zarn_lock();
    ASSERT_EQ(zarn_instrument_stop(ins_), 0);
    std::vector<Seen> seen = sink()->seen;
    for (const std::string &k : all_kinds)
        EXPECT_GE(samples(k), 5) << k;

    // Below any uptime, so the first sample passes; after that each must be strictly later than
    // the one before.
    double last_up = -1;
    for (auto &s : seen) {
        if (s.kind == "uptime.info") {
            uptime_info up = as<uptime_info>(s);
            EXPECT_GT(up.up, last_up);
            last_up = up.up;
        } else if (s.kind == "loadavg.info") {
            EXPECT_GE(as<loadavg_info>(s).avg1, 0.0);
        } else if (s.kind == "stat_info") {
            EXPECT_GT(as<stat_info>(s).cpus.count, 0u);
            EXPECT_GT(as<stat_info>(s).boot_time, 0u);
        }
    }
    // MemTotal and the interface names as the files give them.
    unsigned long total = 0;
    std::string mem = read_text("/proc/meminfo");
    ASSERT_EQ(sscanf(mem.c_str(), "MemTotal: %lu kB", &total), 1);
    EXPECT_GT(wa()->mem.kb_main_total, 0u);
    // MemTotal can be compared with a later read of the file because it does not change from tick
    // to tick.
    EXPECT_EQ(wa()->mem.kb_main_total, total);
    std::set<std::string> names;
    std::istringstream dev(read_text("/proc/net/dev"));
    std::string line;
    // Skips the two heading lines and builds names the way the rows are keyed: padding kept, cut
    // to 14 characters. "    lo: 1 2" gives "    lo". Names alike in their first 14 characters
    // merge in the set, just as they would share one key.
    for (int i = 0; std::getline(dev, line); i++)
        if (i >= 2 && line.find(':') != std::string::npos)
            names.insert(line.substr(0, std::min<size_t>(line.find(':'), 14)));
    EXPECT_EQ(wa()->net_stats.stats.count, names.size());
    for (auto &n : names)
        EXPECT_NE(row<net_stats_row>(&wa()->net_stats.stats, n.c_str()), nullptr) << "[" << n << "]";
}

} // namespace
