#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ep_test_procs.h"
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_stream.h>

using namespace ep_test;

namespace {

// Records each event's name and, for control events, their number.
struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
};
void seen_handler(zarn_event_action_info *info, void **data)
{
    auto *s = static_cast<Seen *>(info->inst->private_);
    zarn_type *t = info->event->types[0];
    std::string line = t->ident ? t->ident->name : "?";
    if (info->event->n == 2) {
        uint64_t v = 0;
        memcpy(&v, data[1], info->event->types[1]->size < 8 ? 4 : 8);
        line += " " + std::to_string(v);
    } else if (data[0] && t->size == 4) {
        int32_t x;
        memcpy(&x, data[0], 4);
        line += " " + std::to_string(x);
    } else if (zarn_attr *sa = data[0] ? zarn_type_attr_by_name(t, "s") : NULL) {
        // S[...,v[x,i]v[s,s]]: x and the length of s.
        int32_t x;
        const char *str;
        memcpy(&x, data[0], 4);
        memcpy(&str, (const char *)data[0] + sa->offset, sizeof str);
        line += " " + std::to_string(x) + " " + std::to_string(str ? strlen(str) : 0);
    }
    std::lock_guard<std::mutex> g(s->mu);
    s->lines.push_back(line);
}
int seen_create(zarn_ep_inst *inst)
{
    inst->private_ = new Seen;
    return 0;
}
void seen_delete(zarn_ep_inst *inst) { delete static_cast<Seen *>(inst->private_); }
const char *const seen_types[] = {"t[zarn.wildcard]"};
const zarn_ep_input seen_inputs[] = {{1, seen_types, seen_handler}};
// A sink of the control events that carry a sequence number only.
const char *const counted_types[] = {"t[zarn.wildcard]", "t[file_stream_reader.sequence]"};
const zarn_ep_input counted_inputs[] = {{2, counted_types, seen_handler}};

std::vector<int> g_errors;
void note_error(zarn_ep_inst *, int status) { g_errors.push_back(status); }

class Reader : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(zarn_fstream_reader_cfg_register(), 0);
        seen_spec_ = &spec(zarn_ep_spec{
            .name = "t_seen",
            .create = seen_create,
            .delete_ = seen_delete,
            .get_sink_event_actions = zarn_ep_kit::sink_actions,
            .input_count = 1,
            .inputs = seen_inputs,
        });
        char path[] = "/tmp/zarn-fsr-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = path;
        g_errors.clear();
        ins_->error = note_error;
    }
    void TearDown() override
    {
        if (ins_) {
            zarn_instrument_stop(ins_);
            EXPECT_EQ(zarn_instrument_delete(ins_), 0);
            ins_ = NULL;
        }
        zarn_fstream_reader_cfg_unregister();
        unlink(path_.c_str());
        Graph::TearDown();
    }
    // A stream of n S[ex.v,v[x,i]] records with x = 10, 11, ... written by
    // the library writer through a second instrument; with distinct, record
    // i is of its own event S[ex.v<i>,v[x,i]].
    void write_stream(int n, bool header = true, bool distinct = false)
    {
        zarn_instrument *w;
        ASSERT_EQ(zarn_instrument_create("w", &w), 0);
        FILE *f = fopen(path_.c_str(), "wb");
        zarn_filestream fs = {{NULL, NULL}, f};
        zarn_ostream *os;
        ASSERT_EQ(zarn_filestream_open_output(f, zarn_stdlib_allocator, &os), 0);
        zarn_slog_encoded *enc;
        ASSERT_EQ(zarn_slog_encoded_create(w, os, &enc), 0);
        (void)fs;
        zarn_event *e;
        ASSERT_EQ(zarn_type_list_parse(w, "S[ex.v,v[x,i]]", &e), 0);
        for (int i = 0; i < n; i++) {
            if (distinct) {
                std::string t = "S[ex.v" + std::to_string(i) + ",v[x,i]]";
                ASSERT_EQ(zarn_type_list_parse(w, t.c_str(), &e), 0);
            }
            int32_t x = 10 + i;
            void *v[1] = {&x};
            ASSERT_GT(zarn_slog_encoded_write(enc, e, v), 0);
        }
        zarn_slog_encoded_delete(enc);
        zarn_stdlib_allocator->free(zarn_stdlib_allocator, os);
        fclose(f);
        zarn_instrument_delete(w);
        if (!header) {
            std::vector<char> b;
            f = fopen(path_.c_str(), "rb");
            int c;
            while ((c = getc(f)) != EOF)
                b.push_back((char)c);
            fclose(f);
            f = fopen(path_.c_str(), "wb");
            fwrite(b.data() + 8, 1, b.size() - 8, f);
            fclose(f);
        }
    }
    struct Set {
        const char *name;
        const char *text;
        uint64_t value;
    };
    // The filename, then the given settings.
    std::vector<zarn_ep_setting> settings(const std::vector<Set> &sets)
    {
        std::vector<zarn_ep_setting> s(sets.size() + 1);
        memset(s.data(), 0, s.size() * sizeof s[0]);
        s[0].name = "filename";
        zarn_slot_set_ptr(&s[0].value, 0, path_.c_str());
        for (size_t i = 0; i < sets.size(); i++) {
            s[i + 1].name = sets[i].name;
            if (sets[i].text)
                zarn_slot_set_ptr(&s[i + 1].value, 0, sets[i].text);
            else
                zarn_slot_set_u64(&s[i + 1].value, sets[i].value);
        }
        return s;
    }
    int reader(std::vector<Set> sets, zarn_ep_inst **out)
    {
        std::vector<zarn_ep_setting> s = settings(sets);
        return zarn_ep_inst_create(ins_, zarn_ep_spec_find("file_stream_reader"),
                                   (uint32_t)s.size(), s.data(), out);
    }
    void chain(std::vector<Set> sets, std::vector<const char *> enable)
    {
        ASSERT_EQ(reader(sets, &rd_), 0);
        seen_ = make(seen_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(rd_, seen_), 0);
        for (const char *e : enable)
            ASSERT_EQ(zarn_ep_inst_enable_output_event(rd_, event(e)), 0) << e;
        ASSERT_EQ(zarn_inst_enable_all_output_events(rd_), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    }
    std::vector<std::string> run()
    {
        EXPECT_EQ(zarn_ep_inst_start(rd_), 0);
        wait_stopped(rd_);
        return lines();
    }
    // A reader with no sink over the file: what it prints while its
    // records are only checked.
    void expect_unheard_replay(const std::string &out, const std::string &err)
    {
        ASSERT_EQ(reader({}, &rd_), 0);
        ASSERT_EQ(zarn_inst_enable_all_output_events(rd_), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zarn_ep_inst_start(rd_), 0);
        wait_stopped(rd_);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
        zarn_error_clear(NULL);
    }
    std::vector<std::string> lines()
    {
        auto *s = static_cast<Seen *>(seen_->private_);
        std::lock_guard<std::mutex> g(s->mu);
        return s->lines;
    }
    std::vector<char> bytes()
    {
        std::vector<char> b;
        FILE *f = fopen(path_.c_str(), "rb");
        int c;
        while ((c = getc(f)) != EOF)
            b.push_back((char)c);
        fclose(f);
        return b;
    }
    // Waits up to 5 s for the reader to stop; the lock is released meanwhile.
    bool stops_by_itself()
    {
        for (int i = 0; i < 500 && rd_->state != ZARN_EP_STOPPED; i++) {
            zarn_unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            zarn_lock();
        }
        return rd_->state == ZARN_EP_STOPPED;
    }
    void f_bytes(const char *data, size_t n)
    {
        FILE *f = fopen(path_.c_str(), "wb");
        fwrite(data, 1, n, f);
        fclose(f);
    }
    const zarn_ep_spec *seen_spec_ = NULL;
    zarn_ep_inst *rd_ = NULL, *seen_ = NULL;
    std::string path_;
};

typedef std::vector<std::string> lines_t;

TEST_F(Reader, ReplaysAWrittenFile)
{
    write_stream(3);
    chain({{"end_of_file_type", "S[ex.eof]", 0}, {"start_type", "S[ex.start]", 0}}, {});
    EXPECT_EQ(run(), (lines_t{"start 0", "v 10", "v 11", "v 12", "eof"}));
}

// Records across the read blocks, and one larger than a block: every one
// arrives whole and in order.
TEST_F(Reader, ReplaysRecordsAcrossAndLargerThanReadBlocks)
{
    zarn_instrument *w;
    ASSERT_EQ(zarn_instrument_create("w", &w), 0);
    FILE *f = fopen(path_.c_str(), "wb");
    zarn_ostream *os;
    ASSERT_EQ(zarn_filestream_open_output(f, zarn_stdlib_allocator, &os), 0);
    zarn_slog_encoded *enc;
    ASSERT_EQ(zarn_slog_encoded_create(w, os, &enc), 0);
    zarn_event *e;
    ASSERT_EQ(zarn_type_list_parse(w, "S[ex.big,v[x,i]v[s,s]]", &e), 0);
    struct big {
        int32_t x;
        const char *s;
    };
    ASSERT_EQ(zarn_type_attr_by_name(e->types[0], "s")->offset, offsetof(big, s));
    lines_t want;
    std::string text(700000, 'z');
    for (int i = 0; i < 125; i++) {
        size_t n = i == 120 ? text.size() : (size_t)(i * 7919) % 12000 + 1;
        big v = {i, text.c_str() + text.size() - n};
        void *vals[1] = {&v};
        ASSERT_GT(zarn_slog_encoded_write(enc, e, vals), 0);
        want.push_back("big " + std::to_string(i) + " " + std::to_string(n));
    }
    zarn_slog_encoded_delete(enc);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, os);
    fclose(f);
    zarn_instrument_delete(w);
    ASSERT_GT(bytes().size(), 2u * 512 * 1024);
    chain({}, {});
    EXPECT_EQ(run(), want);
}

TEST_F(Reader, HeaderlessFileReplaysTheSame)
{
    write_stream(2, false);
    chain({}, {});
    EXPECT_EQ(run(), (lines_t{"v 10", "v 11"}));
}

TEST_F(Reader, RangeEndStopsAfterItsRecords)
{
    write_stream(5);
    chain({{"range_end", NULL, 3}, {"range_end_type", "S[ex.re]", 0},
           {"range_start", NULL, 2}, {"range_start_type", "S[ex.rs]", 0}},
          {});
    EXPECT_EQ(run(), (lines_t{"v 10", "v 11", "rs 2", "v 12", "re 2"}));
    // A restart without a settings change ends at once.
    EXPECT_EQ(run().size(), 5u);
}

TEST_F(Reader, EqualRangeBoundsDispatchNothing)
{
    write_stream(5);
    chain({{"range_end", NULL, 5}, {"range_start", NULL, 5}, {"range_end_type", "S[ex.re]", 0}},
          {});
    EXPECT_EQ(run(), lines_t{});
}

TEST_F(Reader, StopWakesTheEofPoll)
{
    // An hour's poll: a stop that waited it out would show, however busy
    // the machine.
    chain({{"eof_poll", NULL, 3600000}, {"end_of_file_type", "S[ex.eof]", 0}}, {});
    ASSERT_EQ(zarn_ep_inst_start(rd_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rd_->state, ZARN_EP_STARTED);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zarn_ep_inst_stop(rd_), 0);
    wait_stopped(rd_);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(lines(), lines_t{});
}

TEST_F(Reader, FollowsAGrowingFile)
{
    write_stream(2);
    // Keep the first record whole and half of the second.
    std::vector<char> b;
    FILE *f = fopen(path_.c_str(), "rb");
    int c;
    while ((c = getc(f)) != EOF)
        b.push_back((char)c);
    fclose(f);
    f = fopen(path_.c_str(), "wb");
    fwrite(b.data(), 1, b.size() - 2, f);
    fclose(f);
    chain({{"eof_poll", NULL, 20}}, {});
    ASSERT_EQ(zarn_ep_inst_start(rd_), 0);
    for (int i = 0; i < 400 && lines().empty(); i++) {
        zarn_unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        zarn_lock();
    }
    // Several polls pass over the half record without a dispatch.
    zarn_unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    zarn_lock();
    EXPECT_EQ(lines(), lines_t{"v 10"});
    f = fopen(path_.c_str(), "ab");
    fwrite(b.data() + b.size() - 2, 1, 2, f);
    fclose(f);
    for (int i = 0; i < 200 && lines().size() < 2; i++) {
        zarn_unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zarn_lock();
    }
    EXPECT_EQ(lines(), (lines_t{"v 10", "v 11"}));
    EXPECT_EQ(zarn_ep_inst_stop(rd_), 0);
}

TEST_F(Reader, DamagedHeaderAbortsWithAMessage)
{
    f_bytes("\x7fZarn 0\x00\x85", 9);
    chain({}, {});
    testing::internal::CaptureStdout();
    run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error decoding event header @ 0x9\n");
}

TEST_F(Reader, RewindThroughSettingsReplaysAgain)
{
    write_stream(2);
    chain({{"start_type", "S[ex.start]", 0}}, {});
    EXPECT_EQ(run(), (lines_t{"start 0", "v 10", "v 11"}));
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = "rewind";
    zarn_slot_set_u64(&s.value, 1);
    ASSERT_EQ(rd_->spec->update_settings(rd_, 1, &s), 0);
    EXPECT_EQ(run(), (lines_t{"start 0", "v 10", "v 11", "start 0", "v 10", "v 11"}));
}

// A pipe replays as the file does, its types scan keeping the bytes it
// read for the replay; going back to its start needs a seek, which a pipe
// has not: the next run says so and replays nothing.
TEST_F(Reader, PipeReplaysOnceAndSaysItCannotRewind)
{
    write_stream(2);
    std::vector<char> b = bytes();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], b.data(), b.size()), (ssize_t)b.size());
    close(fds[1]);
    std::string file = path_;
    path_ = "/proc/self/fd/" + std::to_string(fds[0]);
    chain({{"start_type", "S[ex.start]", 0}}, {});
    char *types = NULL;
    ASSERT_EQ(rd_->spec->dynamic_types(rd_, &types), 0);
    ASSERT_NE(types, nullptr);
    EXPECT_NE(std::string(types).find("S[ex.v,v[x,i]]"), std::string::npos) << types;
    ins_->allocator->free(ins_->allocator, types);
    EXPECT_EQ(run(), (lines_t{"start 0", "v 10", "v 11"}));
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = "rewind";
    zarn_slot_set_u64(&s.value, 1);
    ASSERT_EQ(rd_->spec->update_settings(rd_, 1, &s), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), (lines_t{"start 0", "v 10", "v 11"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: file_stream_reader: \"" + path_ +
                  "\" cannot seek (a pipe or the like): the replay cannot go back to 0x0, where its "
                  "settings put it; the replay ends\n");
    EXPECT_EQ(g_errors, std::vector<int>{ZARN_ERR_UNAVAILABLE});
    close(fds[0]);
    unlink(file.c_str());
}

// An unbound id ends the replay with a report of the id and where it
// is, and the instance reports an error.
TEST_F(Reader, UnboundIdEndsTheReplayWithAReport)
{
    f_bytes("\x7fZarn 0\x00\x05\x01\x00", 11);
    chain({}, {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), lines_t{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: file_stream_reader: \"" + path_ +
                  "\": the record @ 0x8 has event id 5, which no metadata record describes; the "
                  "replay ends\n");
    EXPECT_EQ(g_errors, std::vector<int>{ZARN_ERR_UNRESOLVED});
}

// The types of a stream still being written: the scan ends at a last
// record cut off in its payload or in its header, as the replay waits
// there.
TEST_F(Reader, DynamicTypesStopAtAnIncompleteLastRecord)
{
    write_stream(2);
    std::vector<char> whole = bytes();
    // The last record is the three bytes {1, 1, x}.
    for (size_t cut : {1, 2, 3}) {
        SCOPED_TRACE(cut);
        f_bytes(whole.data(), whole.size() - cut);
        zarn_ep_inst *r = NULL;
        ASSERT_EQ(reader({}, &r), 0);
        char *text = NULL;
        ASSERT_EQ(r->spec->dynamic_types(r, &text), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text).find("S[ex.v,v[x,i]]"), std::string::npos) << text;
        ins_->allocator->free(ins_->allocator, text);
        ASSERT_EQ(zarn_ep_inst_delete(r), 0);
    }
    // A header that cannot be a number is still an error.
    f_bytes("\x7fZarn 0\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00", 20);
    zarn_ep_inst *r = NULL;
    ASSERT_EQ(reader({}, &r), 0);
    char *text = NULL;
    EXPECT_EQ(r->spec->dynamic_types(r, &text), ZARN_ERR_LOGIC);
    EXPECT_EQ(text, nullptr);
    zarn_error_clear(NULL);
}

// A followed file cut below the position read to is reported, and the
// replay ends instead of waiting at a position that no longer exists.
TEST_F(Reader, FollowedFileCutShortIsReported)
{
    write_stream(3);
    chain({{"eof_poll", NULL, 10}}, {});
    testing::internal::CaptureStderr();
    ASSERT_EQ(zarn_ep_inst_start(rd_), 0);
    for (int i = 0; i < 500 && lines().size() < 3; i++) {
        zarn_unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        zarn_lock();
    }
    ASSERT_EQ(lines().size(), 3u);
    size_t end = bytes().size();
    ASSERT_EQ(truncate(path_.c_str(), 8), 0);
    bool stopped = stops_by_itself();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stopped);
    char want[256];
    snprintf(want, sizeof want,
             "ERROR: file_stream_reader: \"%s\" is now 8 bytes long, shorter than the replay "
             "position 0x%zx; the replay ends\n",
             path_.c_str(), end);
    EXPECT_EQ(err, want);
    EXPECT_EQ(g_errors, std::vector<int>{ZARN_ERR_UNAVAILABLE});
    if (!stopped)
        zarn_ep_inst_stop(rd_);
}

// Events that find no free action-list slot stay bound without a list:
// the replay goes on with the others, counts the records it skips and
// reports them; once slots are free, a refresh gives them their lists.
TEST_F(Reader, FullTableSkipsTheEventsWithoutAList)
{
    // Ids: ex.v0 1, its i attribute 2 (bound as an event too), ex.v1 3,
    // ex.v2 4, ex.v3 5.
    write_stream(4, true, true);
    chain({}, {});
    std::vector<std::string> err;
    {
        TableFiller full;
        full.give_back(3);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(), (lines_t{"v0 10", "v1 11"}));
        std::string e = testing::internal::GetCapturedStderr();
        std::stringstream ss(e);
        for (std::string l; std::getline(ss, l);)
            err.push_back(l);
    }
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0].find("ERROR: file_stream_reader: \"" + path_ +
                          "\": event id 4 (t[ex.v2]) @ 0x"),
              0u)
        << err[0];
    EXPECT_NE(err[0].find("gets no action list, its records are skipped: event action list "
                          "table is full (4094 lists)"),
              std::string::npos)
        << err[0];
    EXPECT_EQ(err[1], "ERROR: file_stream_reader: \"" + path_ +
                          "\": 2 events got no action list, 2 of their records were skipped: "
                          "event action list table is full (4094 lists)");
    EXPECT_EQ(g_errors, std::vector<int>{ZARN_ERR_TABLE_FULL});
    EXPECT_EQ(zarn_error_cur.code, 0);
    // Slots are free again: after a refresh a rewound replay reaches all.
    ASSERT_EQ(rd_->spec->refresh_output_event_actions(rd_), 0);
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = "rewind";
    zarn_slot_set_u64(&s.value, 1);
    ASSERT_EQ(rd_->spec->update_settings(rd_, 1, &s), 0);
    EXPECT_EQ(run(), (lines_t{"v0 10", "v1 11", "v0 10", "v1 11", "v2 12", "v3 13"}));
    EXPECT_EQ(g_errors.size(), 1u);
}

// The types scan and the replay read through one buffer: each gives its
// own verdict on a stream cut short, padded or damaged, the scan whole
// before the replay starts.
TEST_F(Reader, ScanAndReplayVerdictsOnCutPaddedAndDamagedFiles)
{
    write_stream(3);
    const std::vector<char> whole = bytes();
    // The data records are the last nine bytes, {1, 1, x} each.
    const size_t rec2 = whole.size() - 6, rec3 = whole.size() - 3;
    auto with = [&](size_t at, std::vector<char> b) {
        std::vector<char> v = whole;
        v.resize(at);
        v.insert(v.end(), b.begin(), b.end());
        return v;
    };
    auto hex = [](size_t v) {
        char b[32];
        snprintf(b, sizeof b, "0x%zx", v);
        return std::string(b);
    };
    struct Case {
        const char *what;
        std::vector<char> file;
        int scan;              // dynamic_types status
        lines_t replayed;
        std::string out, err;  // of the replay
    };
    const std::string name = "ERROR: file_stream_reader: \"" + path_ + "\": ";
    std::vector<char> ff(10, '\xff');
    ff.push_back('\x7f');
    std::vector<Case> cases = {
        {"whole", whole, 0, {"v 10", "v 11", "v 12"}, "", ""},
        {"cut in the last payload", with(rec3 + 2, {}), 0, {"v 10", "v 11"},
         "Error decoding event header @ " + hex(rec3) + "\n", ""},
        {"cut in the last header", with(rec3 + 1, {}), 0, {"v 10", "v 11"},
         "Error decoding event header @ " + hex(rec3 + 1) + "\n", ""},
        {"padded with zeros", with(whole.size(), std::vector<char>(16, 0)), ZARN_ERR_LOGIC,
         {"v 10", "v 11", "v 12"}, "error binding new event: seqno=3: logic error\n", ""},
        {"a header that overflows", with(rec2, ff), ZARN_ERR_LOGIC, {"v 10"},
         "Error decoding event header @ " + hex(rec2 + 10) + "\n", ""},
        {"a length past the end", with(rec2, {1, 9, 1}), 0, {"v 10"},
         "Error decoding event header @ " + hex(rec2) + "\n", ""},
        {"a payload that does not decode", with(rec2, {1, 1, '\x80', 1, 1, 12}), 0, {"v 10"}, "",
         name + "cannot decode the record @ " + hex(rec2) +
             " (event id 1); the replay ends\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        f_bytes(c.file.data(), c.file.size());
        // Without a sink the records are only checked: the same verdict.
        expect_unheard_replay(c.out, c.err);
        // A reader and sink of its own per case.
        chain({}, {});
        char *text = NULL;
        EXPECT_EQ(rd_->spec->dynamic_types(rd_, &text), c.scan);
        if (c.scan == 0) {
            ASSERT_NE(text, nullptr);
            EXPECT_NE(std::string(text).find("S[ex.v,v[x,i]]"), std::string::npos) << text;
            ins_->allocator->free(ins_->allocator, text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        zarn_error_clear(NULL);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        g_errors.clear();
        EXPECT_EQ(run(), c.replayed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // Every verdict but the whole file's is a failed replay.
        EXPECT_EQ(g_errors.size(), c.out.empty() && c.err.empty() ? 0u : 1u);
    }
}

// Records no sink receives are checked in runs: a damaged one among many
// is found where the decoder finds it, and the range's events, which a
// sink does receive, come at their records with their counts.
TEST_F(Reader, UnheardRecordsKeepTheirVerdictsAndRangeEvents)
{
    const int n = 3000;
    write_stream(n);
    const std::vector<char> whole = bytes();
    // The data records are the last bytes: {1, 2, x x} each from x = 64.
    const size_t rec = whole.size() - (size_t)(n - 2000) * 4;
    ASSERT_EQ(whole[rec], 1);
    ASSERT_EQ(whole[rec + 1], 2);
    auto hex = [](size_t v) {
        char b[32];
        snprintf(b, sizeof b, "0x%zx", v);
        return std::string(b);
    };
    struct Damage {
        std::vector<char> bytes;
        std::string out, err;
    };
    const std::string name = "ERROR: file_stream_reader: \"" + path_ + "\": ";
    const Damage damages[] = {
        {{1, 2, '\x80', '\x80'},
         "", name + "cannot decode the record @ " + hex(rec) + " (event id 1); the replay ends\n"},
        {{1, 2, 1, 1}, "",
         name + "cannot decode the record @ " + hex(rec) + " (event id 1); the replay ends\n"},
        {{'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', 1},
         "Error decoding event header @ " + hex(rec + 10) + "\n", ""},
        {{7, 2, 1, 1}, "",
         name + "the record @ " + hex(rec) +
             " has event id 7, which no metadata record describes; the replay ends\n"},
    };
    for (const Damage &d : damages) {
        std::vector<char> v = whole;
        std::copy(d.bytes.begin(), d.bytes.end(), v.begin() + (long)rec);
        f_bytes(v.data(), v.size());
        expect_unheard_replay(d.out, d.err);
    }
    f_bytes(whole.data(), whole.size());
    // The sink takes the control events only.
    ASSERT_EQ(reader({{"range_start", NULL, 700}, {"range_start_type", "S[ex.rs]", 0},
                      {"range_end", NULL, 2500}, {"range_end_type", "S[ex.re]", 0},
                      {"start_type", "S[ex.start]", 0}},
                     &rd_),
              0);
    seen_ = make(&spec(zarn_ep_spec{
        .name = "t_counted",
        .create = seen_create,
        .delete_ = seen_delete,
        .get_sink_event_actions = zarn_ep_kit::sink_actions,
        .input_count = 1,
        .inputs = counted_inputs,
    }));
    ASSERT_EQ(zarn_ep_inst_connect(rd_, seen_), 0);
    ASSERT_EQ(zarn_inst_enable_all_output_events(rd_), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    EXPECT_EQ(run(), (lines_t{"start 0", "rs 700", "re 2499"}));
    // Without a rewind the next run starts behind the range's end.
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = "rewind";
    zarn_slot_set_u64(&s.value, 0);
    ASSERT_EQ(rd_->spec->update_settings(rd_, 1, &s), 0);
    s.name = "range_end";
    zarn_slot_set_u64(&s.value, 2600);
    ASSERT_EQ(rd_->spec->update_settings(rd_, 1, &s), 0);
    EXPECT_EQ(run(), (lines_t{"start 0", "rs 700", "re 2499", "re 2599"}));
}

// The scan leaves nothing of what it read for the replay: a file written
// anew between the two is replayed as it is then.
TEST_F(Reader, ReplayReadsTheFileAsItIsAfterTheScan)
{
    write_stream(2);
    chain({}, {});
    char *text = NULL;
    ASSERT_EQ(rd_->spec->dynamic_types(rd_, &text), 0);
    ins_->allocator->free(ins_->allocator, text);
    // Written again in place: the reader's open file sees the new bytes.
    write_stream(4);
    EXPECT_EQ(run(), (lines_t{"v 10", "v 11", "v 12", "v 13"}));
}

// A type text larger than the read buffer grows it during the scan; the
// replay goes on with the grown buffer.
TEST_F(Reader, ScanOfATypeLargerThanTheBufferLeavesItToTheReplay)
{
    zarn_instrument *w;
    ASSERT_EQ(zarn_instrument_create("w", &w), 0);
    FILE *f = fopen(path_.c_str(), "wb");
    zarn_ostream *os;
    ASSERT_EQ(zarn_filestream_open_output(f, zarn_stdlib_allocator, &os), 0);
    zarn_slog_encoded *enc;
    ASSERT_EQ(zarn_slog_encoded_create(w, os, &enc), 0);
    std::string text = "S[ex.wide,";
    for (int i = 0; i < 8000; i++)
        text += "v[a" + std::to_string(i) + ",i]";
    text += "]";
    zarn_event *e;
    ASSERT_EQ(zarn_type_list_parse(w, text.c_str(), &e), 0) << text.substr(0, 40);
    ASSERT_GT(text.size(), 64u * 1024);
    std::vector<int32_t> v(8000, 7);
    void *vals[1] = {v.data()};
    for (int i = 0; i < 2; i++)
        ASSERT_GT(zarn_slog_encoded_write(enc, e, vals), 0);
    zarn_slog_encoded_delete(enc);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, os);
    fclose(f);
    zarn_instrument_delete(w);
    chain({}, {});
    char *types = NULL;
    ASSERT_EQ(rd_->spec->dynamic_types(rd_, &types), 0);
    EXPECT_NE(std::string(types).find(text), std::string::npos);
    ins_->allocator->free(ins_->allocator, types);
    EXPECT_EQ(run(), (lines_t{"wide", "wide"}));
}

TEST_F(Reader, DynamicTypesOfAMissingFile)
{
    write_stream(1);
    ASSERT_EQ(reader({}, &rd_), 0);
    zarn_ep_setting s;
    memset(&s, 0, sizeof s);
    s.name = "filename";
    zarn_slot_set_ptr(&s.value, 0, "/nonexistent");
    ASSERT_EQ(rd_->spec->update_settings(rd_, 1, &s), 0);
    char *text = NULL;
    zarn_error_clear(NULL);
    EXPECT_EQ(rd_->spec->dynamic_types(rd_, &text), 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(zarn_error_cur.err, ENOENT);
    ASSERT_GT(zarn_error_cur.count, 0u);
    EXPECT_STREQ(zarn_error_cur.messages[zarn_error_cur.count - 1], "cannot open \"/nonexistent\"");
}

// The refusal carries the reason: printed, it ends with the errno text.
TEST_F(Reader, MissingFileIsRefused)
{
    unlink(path_.c_str());
    zarn_ep_inst *r = NULL;
    errno = 0;
    zarn_error_clear(NULL);
    EXPECT_EQ(reader({}, &r), 1);
    EXPECT_EQ(errno, ENOENT);
    char *text = NULL;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    zarn_error_print(NULL, m, ": ");
    fclose(m);
    EXPECT_EQ(std::string(text), "Unable to open file \"" + path_ + "\": logic error: " +
                                     strerror(ENOENT));
    free(text);
    zarn_error_clear(NULL);
}

// Creation with its allocations failing in turn, plain and with every
// control event set (each makes its own list).
TEST_F(Reader, CreationUnderFailingAllocations)
{
    write_stream(1);
    std::vector<std::vector<Set>> cases = {
        {},
        {{"start_type", "S[ex.start]", 0},
         {"range_start_type", "S[ex.rs]", 0},
         {"range_end_type", "S[ex.re]", 0},
         {"start_dispatch_type", "S[ex.sd]", 0},
         {"end_of_file_type", "S[ex.eof]", 0}},
    };
    for (auto &sets : cases) {
        std::vector<zarn_ep_setting> s = settings(sets);
        EXPECT_TRUE(create_sweep(zarn_ep_spec_find("file_stream_reader"), (uint32_t)s.size(), s.data()))
            << sets.size() << " settings";
    }
}

TEST_F(Reader, DynamicTypesListsDeclarations)
{
    write_stream(1);
    ASSERT_EQ(reader({}, &rd_), 0);
    char *text = NULL;
    ASSERT_EQ(rd_->spec->dynamic_types(rd_, &text), 0);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    ins_->allocator->free(ins_->allocator, text);
    EXPECT_NE(t.find("S[ex.v,v[x,i]]"), std::string::npos) << t;
    EXPECT_EQ(t.find("B["), 0u) << t;
}

} // namespace
