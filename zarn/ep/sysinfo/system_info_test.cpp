#include <stddef.h>
#include <string.h>
#include <sys/utsname.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zarn/zarn_sysinfo.h>

#include "ep_test_procs.h"

using namespace ep_test;

namespace {

const zarn_ep_output snapshot_outputs[] = {{"t[system_info.snapshot]", 0, 0}};

class SystemInfo : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(sysinfo_cfg_register(), 0);
        // A snapshot source on a thread of its own, emitting on demand.
        src_spec_ = &spec(own_thread_source_spec(
            "t_snap", "S[system_info.snapshot]N[zarn.output_inst_thread]", snapshot_outputs));
        sink_spec_ = &spec(counting_sink_spec());
    }
    // snapshot source -> system_info -> counting sink.
    void chain()
    {
        ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("system_info"), 0, NULL, &si_), 0);
        src_ = make(src_spec_);
        sink_ = make(sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(src_, si_), 0);
        ASSERT_EQ(zarn_ep_inst_connect(si_, sink_), 0);
        ASSERT_EQ(zarn_inst_enable_all_output_events(src_), 0);
        ASSERT_EQ(zarn_inst_enable_all_output_events(si_), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    }
    void snapshot()
    {
        void *data[1] = {NULL};
        zarn_unlock();
        source_emit(src_, 0, data);
        zarn_lock();
    }
    zarn_sysinfo *record() { return static_cast<zarn_sysinfo *>(zarn_ep_inst_workarea(si_)); }
    zarn_ep_spec *src_spec_ = NULL, *sink_spec_ = NULL;
    zarn_ep_inst *si_ = NULL, *src_ = NULL, *sink_ = NULL;
};

TEST_F(SystemInfo, RegisteringTwiceRegistersOnce)
{
    EXPECT_EQ(sysinfo_cfg_register(), 0);
    EXPECT_NE(zarn_ep_spec_find("system_info"), nullptr);
    EXPECT_EQ(sysinfo_cfg_unregister(), 0);
    EXPECT_EQ(zarn_ep_spec_find("system_info"), nullptr);
    EXPECT_EQ(sysinfo_cfg_unregister(), 0);
    EXPECT_EQ(sysinfo_cfg_register(), 0);
    EXPECT_NE(zarn_ep_spec_find("system_info"), nullptr);
}

// The processor hands its workarea out as a zarn_sysinfo record.
TEST_F(SystemInfo, WorkareaHasTheRecordsLayout)
{
    chain();
    struct {
        const char *name;
        size_t offset;
    } members[] = {
        {"sysname", offsetof(zarn_sysinfo, sysname)},
        {"release", offsetof(zarn_sysinfo, release)},
        {"version", offsetof(zarn_sysinfo, version)},
        {"properties", offsetof(zarn_sysinfo, properties)},
    };
    for (auto &m : members) {
        zarn_attr *a = zarn_type_attr_by_name(si_->workarea_type, m.name);
        ASSERT_NE(a, nullptr) << m.name;
        EXPECT_EQ(a->offset, m.offset) << m.name;
    }
    EXPECT_EQ(si_->workarea_type->size, sizeof(zarn_sysinfo));
}

TEST_F(SystemInfo, StartEmitsUnameAndEachSnapshotEmitsAgain)
{
    chain();
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    EXPECT_EQ(si_->state, ZARN_EP_STARTED);
    SinkRecord *r = sink_of(sink_);
    ASSERT_EQ(r->count.load(), 1u);
    auto *got = static_cast<zarn_sysinfo *>(r->data[0][0]);
    EXPECT_EQ(got, record());
    ASSERT_NE(got->sysname, nullptr);
    EXPECT_STREQ(got->sysname, u.sysname);
    EXPECT_STREQ(got->release, u.release);
    EXPECT_STREQ(got->version, u.version);
    EXPECT_EQ(got->properties.count, 0u);
    EXPECT_NE(got->properties.type, nullptr);
    char *before = got->sysname;
    snapshot();
    snapshot();
    ASSERT_EQ(r->count.load(), 3u);
    for (auto &d : r->data)
        EXPECT_EQ(d[0], record());
    EXPECT_EQ(record()->sysname, before); // uname is read at start only
    // The snapshot event itself goes no further.
    for (zarn_event *e : r->events)
        EXPECT_EQ(e->n, 1u);
}

// Restarts hold three texts, never more.
TEST_F(SystemInfo, RestartsGiveBackTheOldTexts)
{
    chain();
    zarn_test::FaultAllocator fa;
    zarn_allocator *real = ins_->namespace_->allocator;
    ins_->namespace_->allocator = fa.table();
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(zarn_ep_inst_start(si_), 0);
        ASSERT_EQ(zarn_ep_inst_stop(si_), 0);
        EXPECT_EQ(fa.live_blocks(), 3u) << "start " << i;
    }
    zarn_sysinfo_free(record());
    EXPECT_EQ(record()->sysname, nullptr);
    ins_->namespace_->allocator = real;
    EXPECT_EQ(fa.leak_report(), "");
    EXPECT_EQ(fa.bad_frees(), 0u);
}

// A text that a start could not copy is filled by the next start; the
// others stay as they were.
TEST_F(SystemInfo, RestartFillsATextThatFailedBefore)
{
    chain();
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    zarn_allocator *real = ins_->namespace_->allocator;
    for (int failing = 1; failing <= 3; failing++) {
        zarn_test::FaultAllocator fa;
        ins_->namespace_->allocator = fa.table();
        fa.fail_at(failing);
        ASSERT_EQ(zarn_ep_inst_start(si_), 0);
        ASSERT_EQ(zarn_ep_inst_stop(si_), 0);
        char *texts[] = {record()->sysname, record()->release, record()->version};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(texts[i] == nullptr, i == failing - 1) << failing << " " << i;
        ASSERT_EQ(zarn_ep_inst_start(si_), 0);
        EXPECT_STREQ(record()->sysname, u.sysname);
        EXPECT_STREQ(record()->release, u.release);
        EXPECT_STREQ(record()->version, u.version);
        char *now[] = {record()->sysname, record()->release, record()->version};
        for (int i = 0; i < 3; i++) {
            if (texts[i]) {
                EXPECT_EQ(now[i], texts[i]) << failing << " " << i;
            }
        }
        EXPECT_EQ(fa.live_blocks(), 3u);
        ASSERT_EQ(zarn_ep_inst_stop(si_), 0);
        zarn_sysinfo_free(record());
        EXPECT_EQ(fa.leak_report(), "");
        ins_->namespace_->allocator = real;
    }
}

// Reads the texts of every record it receives, as a sink of it would.
std::atomic<uint64_t> g_texts_read, g_texts_wrong;
std::string g_uname_release;
void read_texts(zarn_event_action_info *, void **data)
{
    auto *rec = static_cast<zarn_sysinfo *>(data[0]);
    const char *release = rec->release;
    if (release && g_uname_release != release)
        g_texts_wrong++;
    g_texts_read++;
}
const char *const record_types[] = {"t[system_info.workarea]"};
const zarn_ep_input read_texts_inputs[] = {{1, record_types, read_texts}};

// A start while snapshots go out on the source's thread leaves the texts
// those dispatches read in place.
TEST_F(SystemInfo, RestartWhileSnapshotsRunKeepsTheTexts)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    g_uname_release = u.release;
    ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("system_info"), 0, NULL, &si_), 0);
    src_ = make(src_spec_);
    zarn_ep_inst *reader = make(&spec(zarn_ep_spec{
        .name = "t_read_texts",
        .get_sink_event_actions = zarn_ep_kit::sink_actions,
        .input_count = 1,
        .inputs = read_texts_inputs,
    }));
    ASSERT_EQ(zarn_ep_inst_connect(src_, si_), 0);
    ASSERT_EQ(zarn_ep_inst_connect(si_, reader), 0);
    ASSERT_EQ(zarn_inst_enable_all_output_events(src_), 0);
    ASSERT_EQ(zarn_inst_enable_all_output_events(si_), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_ep_inst_start(si_), 0);
    std::atomic<bool> done{false};
    std::thread snapper([&] {
        void *data[1] = {NULL};
        while (!done.load())
            source_emit(src_, 0, data);
    });
    for (int i = 0; i < 500; i++) {
        uint64_t before = g_texts_read.load();
        ASSERT_EQ(zarn_ep_inst_stop(si_), 0);
        ASSERT_EQ(zarn_ep_inst_start(si_), 0);
        // A snapshot between each restart.
        zarn_unlock();
        while (g_texts_read.load() < before + 2)
            std::this_thread::yield();
        zarn_lock();
    }
    done = true;
    zarn_unlock();
    snapper.join();
    zarn_lock();
    EXPECT_EQ(g_texts_wrong.load(), 0u);
    EXPECT_STREQ(record()->release, u.release);
}

TEST_F(SystemInfo, CreationUnderFailingAllocations)
{
    EXPECT_TRUE(create_sweep(zarn_ep_spec_find("system_info")));
}

// zarn_sysinfo_get on a record of the caller's own, as getCapabilities
// builds one.
class SysinfoGet : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &ns_), 0);
        const char *text = "S[sysinfo_row,k[key,s]v[value,s]]D[t[sysinfo_row]]";
        ASSERT_EQ(zarn_type_parse2(ns_, &text, NULL, &dict_type_), 0);
        zarn_dict_create(&rec_.properties, dict_type_);
    }
    void TearDown() override
    {
        zarn_sysinfo_free(&rec_);
        zarn_dict_delete(&rec_.properties);
        zarn_namespace_delete(ns_);
    }
    zarn_namespace *ns_ = NULL;
    zarn_type *dict_type_ = NULL;
    zarn_sysinfo rec_ = {};
};

TEST_F(SysinfoGet, CopiesUnameWithTheNamespacesAllocator)
{
    zarn_test::FaultAllocator fa;
    ns_->allocator = fa.table();
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    ASSERT_EQ(zarn_sysinfo_get(&rec_), 0);
    EXPECT_STREQ(rec_.sysname, u.sysname);
    EXPECT_STREQ(rec_.release, u.release);
    EXPECT_STREQ(rec_.version, u.version);
    EXPECT_EQ(fa.live_blocks(), 3u);
    EXPECT_EQ(rec_.properties.count, 0u);
    zarn_sysinfo_free(&rec_);
    EXPECT_EQ(rec_.sysname, nullptr);
    EXPECT_EQ(rec_.release, nullptr);
    EXPECT_EQ(rec_.version, nullptr);
    EXPECT_EQ(fa.leak_report(), "");
    ns_->allocator = zarn_stdlib_allocator;
}

TEST_F(SysinfoGet, AFailedAllocationLeavesThatTextNull)
{
    for (int failing = 1; failing <= 3; failing++) {
        zarn_test::FaultAllocator fa;
        ns_->allocator = fa.table();
        fa.fail_at(failing);
        ASSERT_EQ(zarn_sysinfo_get(&rec_), 0);
        char *texts[] = {rec_.sysname, rec_.release, rec_.version};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(texts[i] == nullptr, i == failing - 1) << failing << " " << i;
        zarn_sysinfo_free(&rec_);
        EXPECT_EQ(fa.leak_report(), "");
        ns_->allocator = zarn_stdlib_allocator;
    }
}

TEST(SysinfoGetAlone, WithoutAnAllocatorTheTextsAreNull)
{
    zarn_sysinfo rec;
    memset(&rec, 0, sizeof rec);
    char stale[] = "stale";
    rec.sysname = rec.release = rec.version = stale;
    EXPECT_EQ(zarn_sysinfo_get(&rec), 0);
    EXPECT_EQ(rec.sysname, nullptr);
    EXPECT_EQ(rec.release, nullptr);
    EXPECT_EQ(rec.version, nullptr);
    EXPECT_EQ(zarn_sysinfo_get(NULL), ZARN_ERR_LOGIC);
    zarn_sysinfo_free(NULL);
    zarn_sysinfo_free(&rec);
}

} // namespace
