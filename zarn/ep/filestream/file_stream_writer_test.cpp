#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ep_test_procs.h"
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_stream.h>

using namespace ep_test;

namespace {

std::vector<uint8_t> slurp(const std::string &path)
{
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = getc(f)) != EOF)
        b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

int g_errors;
void count_error(zarn_ep_inst *, int status)
{
    if (status == 1)
        g_errors++;
}

class Writer : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(zarn_fstream_writer_cfg_register(), 0);
        ASSERT_EQ(zarn_fstream_writer_cfg_register(), 0);
        src_spec_ = &spec(demand_source_spec("t_src", "S[t.own_wa,,n[zarn.output_inst_thread]]"));
        sink_spec_ = &spec(counting_sink_spec());
        char path[] = "/tmp/zarn-fsw-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = path;
        g_errors = 0;
        ins_->error = count_error;
    }
    void TearDown() override
    {
        if (ins_) {
            zarn_instrument_stop(ins_);
            EXPECT_EQ(zarn_instrument_delete(ins_), 0);
            ins_ = NULL;
        }
        zarn_fstream_writer_cfg_unregister();
        unlink(path_.c_str());
        Graph::TearDown();
    }
    int writer(const char *filename, int unbuffered, zarn_ep_inst **out)
    {
        zarn_ep_setting s[2];
        memset(s, 0, sizeof s);
        s[0].name = "filename";
        zarn_slot_set_ptr(&s[0].value, 0, filename);
        s[1].name = "unbuffered";
        zarn_slot_set_i64(&s[1].value, unbuffered);
        *out = NULL;
        return zarn_ep_inst_create(ins_, zarn_ep_spec_find("file_stream_writer"), 2, s, out);
    }
    // source -> writer -> sink, t.val enabled.
    void chain(const char *filename, int unbuffered)
    {
        ASSERT_EQ(writer(filename, unbuffered, &w_), 0);
        src_ = make(src_spec_);
        sink_ = make(sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(src_, w_), 0);
        ASSERT_EQ(zarn_ep_inst_connect(w_, sink_), 0);
        ASSERT_EQ(zarn_ep_inst_enable_output_event(src_, event("t[t.val]")), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    }
    void emit(int32_t x)
    {
        void *data[1] = {&x};
        zarn_unlock();
        source_emit(src_, 1, data);
        zarn_lock();
    }
    const zarn_ep_spec *src_spec_ = NULL, *sink_spec_ = NULL;
    zarn_ep_inst *src_ = NULL, *w_ = NULL, *sink_ = NULL;
    std::string path_;
};

TEST_F(Writer, RecordsARealFileAndPassesEventsOn)
{
    chain(path_.c_str(), 1);
    // The header is there from creation.
    std::vector<uint8_t> want = {0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0};
    EXPECT_EQ(slurp(path_), want);
    emit(7);
    // Unbuffered: the file ends on a whole record after each event.
    zarn_type *i = NULL;
    const char *c = "i";
    ASSERT_EQ(zarn_type_parse2(ins_->namespace_, &c, NULL, &i), 0);
    std::string itext = i->text;
    auto md = [&](uint8_t eid, const std::string &t) {
        std::vector<uint8_t> r = {0, (uint8_t)(t.size() + 3), eid, 1, (uint8_t)t.size()};
        r.insert(r.end(), t.begin(), t.end());
        return r;
    };
    auto add = [&](const std::vector<uint8_t> &x) { want.insert(want.end(), x.begin(), x.end()); };
    add(md(2, itext));
    add(md(1, "S[t.val,v[x,i]]"));
    add({1, 1, 0x07});
    EXPECT_EQ(slurp(path_), want);
    emit(-1);
    add({1, 1, 0x7f});
    EXPECT_EQ(slurp(path_), want);
    EXPECT_EQ(sink_of(sink_)->count.load(), 2u);
    EXPECT_EQ(g_errors, 0);
}

TEST_F(Writer, BufferedWritesReachTheFileAtStop)
{
    chain(path_.c_str(), 0);
    emit(1);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    ASSERT_EQ(zarn_instrument_stop(ins_), 0);
    std::vector<uint8_t> got = slurp(path_);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 3, got.end()), (std::vector<uint8_t>{1, 1, 1}));
}

TEST_F(Writer, FullDiskIsReported)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // Unbuffered, writing the header already fails.
    zarn_ep_inst *w = NULL;
    EXPECT_EQ(writer("/dev/full", 1, &w), ZARN_ERR_UNAVAILABLE);
    // Buffered, the loss shows at the flush of stop.
    chain("/dev/full", 0);
    emit(1);
    EXPECT_EQ(sink_of(sink_)->count.load(), 1u);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    zarn_instrument_stop(ins_);
    EXPECT_EQ(g_errors, 1);
}

// Creation with its allocations failing in turn, buffered and unbuffered.
TEST_F(Writer, CreationUnderFailingAllocations)
{
    for (int unbuffered : {0, 1}) {
        zarn_ep_setting s[2];
        memset(s, 0, sizeof s);
        s[0].name = "filename";
        zarn_slot_set_ptr(&s[0].value, 0, path_.c_str());
        s[1].name = "unbuffered";
        zarn_slot_set_i64(&s[1].value, unbuffered);
        EXPECT_TRUE(create_sweep(zarn_ep_spec_find("file_stream_writer"), 2, s)) << unbuffered;
    }
}

TEST_F(Writer, MissingOrUnopenableFileIsRefused)
{
    zarn_ep_inst *w = NULL;
    testing::internal::CaptureStderr();
    EXPECT_EQ(writer(NULL, 0, &w), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No filename specified\n");
    EXPECT_EQ(writer("/nonexistent/dir/f", 0, &w), 1);
}

} // namespace
