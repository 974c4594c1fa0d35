#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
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

// The records of a stream file: the metadata ids described before each
// data record, and whether the file ends exactly on a record's end.
struct Walk {
    std::vector<uint64_t> data_ids;
    std::set<uint64_t> described;
    std::vector<uint64_t> undescribed;
    bool whole = false;
};
Walk walk(const std::string &path, zarn_type *metadata_type)
{
    Walk w;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f || zarn_fdecode_stream_header(f, NULL) != 0) {
        if (f)
            fclose(f);
        return w;
    }
    for (;;) {
        uint64_t len, id;
        long at = ftell(f);
        int r = zarn_fdecode_event_header(f, &len, &id);
        if (r < 0) {
            w.whole = r == -1 && ftell(f) == at;
            break;
        }
        if (id == 0) {
            zarn_slog_metadata md;
            if (zarn_fdecode_val(metadata_type, &md, zarn_stdlib_allocator, NULL, f, len) != (int64_t)len)
                break;
            w.described.insert(md.eid);
            zarn_release_values(metadata_type, &md, zarn_stdlib_allocator);
            continue;
        }
        w.data_ids.push_back(id);
        if (!w.described.count(id))
            w.undescribed.push_back(id);
        std::vector<char> payload(len);
        if (len && fread(payload.data(), 1, len, f) != len)
            break;
    }
    fclose(f);
    return w;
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
    // Emits any event through the writer, on a list of its own.
    void emit_event(zarn_event *e, void **data)
    {
        zarn_event_action_list_handle h = 0;
        ASSERT_EQ(zarn_ep_inst_rebuild_output(src_, e, &h), 0);
        zarn_unlock();
        zarn_dispatch_event(&h, data);
        zarn_lock();
        zarn_event_action_list_release(&h);
    }
    zarn_type *metadata_type()
    {
        zarn_type *t = NULL;
        const char *c = ZARN_SLOG_METADATA_TYPE;
        EXPECT_EQ(zarn_type_parse2(ins_->namespace_, &c, NULL, &t), 0);
        return t;
    }
    const zarn_ep_spec *src_spec_ = NULL, *sink_spec_ = NULL;
    zarn_ep_inst *src_ = NULL, *w_ = NULL, *sink_ = NULL;
    std::string path_;
};

// Writes to the file beyond limit bytes fail (as on a full file system)
// while it lives.
struct FileSizeLimit {
    struct rlimit saved;
    void (*saved_handler)(int);
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // EFBIG rather than the signal.
        saved_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit l = {limit, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, saved_handler);
    }
};

TEST_F(Writer, RecordsARealFileAndPassesEventsOn)
{
    chain(path_.c_str(), 1);
    // The header comes with the first event when nothing started the writer.
    EXPECT_EQ(slurp(path_), std::vector<uint8_t>{});
    std::vector<uint8_t> want = {0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0};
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

void put_file(const std::string &path, const std::vector<uint8_t> &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

// The file's old contents stay until the writer starts: a configuration
// deleted without a start leaves it byte for byte.  The first start begins
// the file afresh; a restart goes on appending.
TEST_F(Writer, OldContentsGoOnlyAtTheFirstStart)
{
    const std::vector<uint8_t> old = {0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0, 1, 1, 5, 9, 9, 9};
    const std::vector<uint8_t> header(old.begin(), old.begin() + 8);
    for (int unbuffered : {0, 1}) {
        SCOPED_TRACE(unbuffered);
        put_file(path_, old);
        chain(path_.c_str(), unbuffered);
        EXPECT_EQ(slurp(path_), old);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
        ins_->error = count_error;
        EXPECT_EQ(slurp(path_), old);

        chain(path_.c_str(), unbuffered);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        EXPECT_EQ(slurp(path_), header);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        emit(3);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        emit(4);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        Walk w = walk(path_, metadata_type());
        EXPECT_TRUE(w.whole);
        EXPECT_EQ(w.data_ids.size(), 2u);
        EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
        ins_->error = count_error;
    }
    EXPECT_EQ(g_errors, 0);
}

// A source whose start fails, after the writer started, as one that cannot
// open what it reads; with g_sent_first set it first sends one event
// through the writer from the fixture's source.
zarn_ep_inst *g_sent_first;
int failing_start(zarn_ep_inst *)
{
    if (g_sent_first) {
        int32_t x = 7;
        void *data[1] = {&x};
        source_emit(g_sent_first, 1, data);
    }
    return ZARN_ERR_UNAVAILABLE;
}
int plain_start(zarn_ep_inst *inst)
{
    zarn_ep_inst_state_started(inst);
    return 0;
}

// A start that fails as a whole records nothing: the file stays as it
// was, unless a record reached the writer before the failure, which is
// kept.  A start that then succeeds begins the file; with a stop it holds
// the header.
TEST_F(Writer, FailedStartKeepsTheOldFileAndEveryRecord)
{
    const std::vector<uint8_t> old = {0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0, 1, 1, 5, 9, 9, 9};
    const std::vector<uint8_t> header(old.begin(), old.begin() + 8);
    zarn_ep_spec &failing = spec(demand_source_spec("t_failing", NULL));
    for (int unbuffered : {0, 1})
        for (bool record : {false, true}) {
            SCOPED_TRACE(std::to_string(unbuffered) + (record ? " with a record" : ""));
            put_file(path_, old);
            // Created first, it starts last.
            failing.start = failing_start;
            make(&failing);
            chain(path_.c_str(), unbuffered);
            g_sent_first = record ? src_ : NULL;
            EXPECT_EQ(zarn_instrument_start(ins_), ZARN_ERR_UNAVAILABLE);
            g_sent_first = NULL;
            EXPECT_EQ(w_->state, ZARN_EP_STOPPED);
            if (record) {
                Walk w = walk(path_, metadata_type());
                EXPECT_TRUE(w.whole);
                EXPECT_EQ(w.data_ids.size(), 1u);
            } else {
                EXPECT_EQ(slurp(path_), old);
            }
            // The file begins once the start has succeeded, as a reader
            // may wait for it.
            failing.start = plain_start;
            ASSERT_EQ(zarn_instrument_start(ins_), 0);
            if (!record) {
                EXPECT_EQ(slurp(path_), unbuffered ? header : std::vector<uint8_t>());
            }
            ASSERT_EQ(zarn_instrument_stop(ins_), 0);
            if (record) {
                EXPECT_EQ(walk(path_, metadata_type()).data_ids.size(), 1u);
            } else {
                EXPECT_EQ(slurp(path_), header);
            }
            EXPECT_EQ(zarn_instrument_delete(ins_), 0);
            ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
            ins_->error = count_error;
        }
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

// A failed write names the file and the reason.
TEST_F(Writer, FullDiskIsReported)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // Unbuffered, writing the header already fails.
    zarn_ep_inst *w = NULL;
    zarn_error_clear(NULL);
    EXPECT_EQ(writer("/dev/full", 1, &w), ZARN_ERR_UNAVAILABLE);
    ASSERT_EQ(zarn_error_cur.count, 1u);
    EXPECT_STREQ(zarn_error_cur.messages[0], "cannot write \"/dev/full\"");
    EXPECT_EQ(zarn_error_cur.err, ENOSPC);
    zarn_error_clear(NULL);
    // Buffered, the loss shows at the flush of stop.  (Capturing flushes
    // every stream, so it starts before the writer's.)
    testing::internal::CaptureStderr();
    chain("/dev/full", 0);
    emit(1);
    EXPECT_EQ(sink_of(sink_)->count.load(), 1u);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    zarn_instrument_stop(ins_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ERROR: file_stream_writer: cannot write \"/dev/full\": ") +
                  strerror(ENOSPC) + "\n");
    EXPECT_EQ(g_errors, 1);
    // Events still pass on; nothing more is written or reported.
    emit(2);
    EXPECT_EQ(sink_of(sink_)->count.load(), 2u);
    EXPECT_EQ(g_errors, 1);
}

// A write that fails part way (the file system full) leaves the file
// ending on its last whole record, buffered or not; the records after it
// are not written, the events still pass on.
TEST_F(Writer, FailedWriteCutsTheFileBackToAWholeRecord)
{
    // Within the first block, and just past a block's end.
    for (long limit : {4002L, 2 * 65536L + 6})
    for (int unbuffered : {1, 0}) {
        SCOPED_TRACE(unbuffered);
        SCOPED_TRACE(limit);
        const int records = (int)(limit / 4) + 500;
        if (!ins_) {
            ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
        }
        ins_->error = count_error;
        g_errors = 0;
        chain(path_.c_str(), unbuffered);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        std::string err;
        {
            // The limit holds for the file capturing stderr too.
            FileSizeLimit fsize((rlim_t)limit);
            testing::internal::CaptureStderr();
            for (int i = 0; i < records; i++)
                emit(1000 + i % 7000); // 4 bytes a record
            zarn_instrument_stop(ins_);
            err = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(sink_of(sink_)->count.load(), (uint64_t)records);
        EXPECT_EQ(g_errors, 1);
        Walk w = walk(path_, metadata_type());
        EXPECT_TRUE(w.whole);
        EXPECT_GT(w.data_ids.size(), (size_t)(limit - 100) / 4);
        EXPECT_LT(w.data_ids.size(), (size_t)limit / 4);
        long size = (long)slurp(path_).size();
        EXPECT_LT(size, limit);
        EXPECT_GE(size, limit - 4);
        char want[256];
        snprintf(want, sizeof want,
                 "ERROR: file_stream_writer: cannot write \"%s\": %s; the file ends with its last "
                 "whole record, at %ld bytes, and no more is written\n",
                 path_.c_str(), strerror(EFBIG), size);
        EXPECT_EQ(err, want);
        EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        ins_ = NULL;
    }
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
}

// A one-type event of an array, dictionary or instance reference whose
// type got its id inside an earlier event is still described before its
// first record, so a reader can bind every record.
TEST_F(Writer, EveryRecordIdIsDescribed)
{
    chain(path_.c_str(), 1);
    zarn_event *two = event("S[tw.a,v[x,i]],a[i]");
    zarn_event *arr = event("a[i]");
    zarn_event *dict = event("S[tw.d,k[k,i]]D[t[tw.d]]");
    zarn_event *pair = event("S[tw.b,v[y,i]],t[tw.d]D[t[tw.d]]");
    zarn_event *after = event("S[tw.z,v[z,i]]");
    int32_t one = 1, elems[2] = {5, 6}, nine = 9;
    zarn_dynarray a = {2, 2, elems};
    void *d_two[2] = {&one, &a};
    emit_event(two, d_two);
    void *d_arr[1] = {&a};
    emit_event(arr, d_arr);
    emit_event(arr, d_arr);
    zarn_value *dv = NULL;
    ASSERT_EQ(zarn_value_create2(dict->types[0], NULL, &dv), 0);
    void *d_pair[2] = {&one, zarn_value_data(dv)};
    emit_event(pair, d_pair);
    void *d_dict[1] = {zarn_value_data(dv)};
    emit_event(dict, d_dict);
    void *d_after[1] = {&nine};
    emit_event(after, d_after);
    zarn_value_delete(dv);
    Walk w = walk(path_, metadata_type());
    EXPECT_TRUE(w.whole);
    EXPECT_EQ(w.data_ids.size(), 6u);
    EXPECT_EQ(w.undescribed, std::vector<uint64_t>{});
    EXPECT_EQ(g_errors, 0);
}

// Two threads emitting into one writer at once (a source emitting on the
// configuring thread beside one with its own thread): every record is
// whole and described before its use, and none is lost.
TEST_F(Writer, TwoThreadsWriteWholeRecordsInOneOrder)
{
    for (int unbuffered : {0, 1}) {
        SCOPED_TRACE(unbuffered);
        if (!ins_) {
            ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
        }
        chain(path_.c_str(), unbuffered);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        // Each thread's first record carries new metadata, so the id table
        // is written by both.
        const char *types[2] = {"S[tw.first,v[n,i]]", "S[tw.second,v[n,q]]"};
        zarn_event_action_list_handle lists[2] = {0, 0};
        for (int t = 0; t < 2; t++)
            ASSERT_EQ(zarn_ep_inst_rebuild_output(src_, event(types[t]), &lists[t]), 0);
        const int n = 3000;
        zarn_unlock();
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; t++)
            threads.emplace_back([&, t] {
                for (int32_t i = 0; i < n; i++) {
                    int64_t wide = i;
                    void *data[1] = {t == 0 ? (void *)&i : (void *)&wide};
                    zarn_dispatch_event(&lists[t], data);
                }
            });
        for (auto &th : threads)
            th.join();
        zarn_lock();
        for (auto &h : lists)
            zarn_event_action_list_release(&h);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        EXPECT_EQ(sink_of(sink_)->count.load(), 2u * n);
        Walk w = walk(path_, metadata_type());
        EXPECT_TRUE(w.whole);
        EXPECT_EQ(w.undescribed, std::vector<uint64_t>{});
        std::map<uint64_t, size_t> per_id;
        for (uint64_t id : w.data_ids)
            per_id[id]++;
        EXPECT_EQ(per_id.size(), 2u);
        for (auto &kv : per_id)
            EXPECT_EQ(kv.second, (size_t)n) << kv.first;
        EXPECT_EQ(g_errors, 0);
        EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        ins_ = NULL;
    }
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
}

// Gathers what an encoder writes.
struct mem_stream {
    zarn_ostream ops;
    std::vector<uint8_t> data;
    static int put(zarn_ostream *s, int ch)
    {
        reinterpret_cast<mem_stream *>(s)->data.push_back((uint8_t)ch);
        return 0;
    }
    static int write(zarn_ostream *s, const void *d, size_t n)
    {
        auto *m = reinterpret_cast<mem_stream *>(s);
        m->data.insert(m->data.end(), (const uint8_t *)d, (const uint8_t *)d + n);
        return 0;
    }
    mem_stream()
    {
        ops.put = put;
        ops.write = write;
    }
};

off_t file_size(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// Records of every size, some far larger than the writer's block, two
// events interleaved: the file holds exactly the stream the encoder makes.
// Unbuffered, each record is in the file once its event has passed;
// buffered, the file grows only by whole blocks until the stop.
TEST_F(Writer, FileIsTheEncodedStreamAcrossBlockEnds)
{
    for (int unbuffered : {0, 1}) {
        SCOPED_TRACE(unbuffered);
        if (!ins_) {
            ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
        }
        chain(path_.c_str(), unbuffered);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        zarn_event *str = event("S[tw.str,v[x,q]v[n,s]]");
        zarn_event *num = event("S[tw.num,v[a,Q]v[b,i]]");
        struct sv {
            int64_t x;
            const char *n;
        };
        ASSERT_EQ(zarn_type_attr_by_name(str->types[0], "n")->offset, offsetof(sv, n));
        mem_stream want;
        zarn_slog_encoded *ref = NULL;
        ASSERT_EQ(zarn_slog_encoded_create(ins_, &want.ops, &ref), 0);
        zarn_event_action_list_handle lists[2] = {0, 0};
        ASSERT_EQ(zarn_ep_inst_rebuild_output(src_, str, &lists[0]), 0);
        ASSERT_EQ(zarn_ep_inst_rebuild_output(src_, num, &lists[1]), 0);
        std::string text(200000, 'z');
        for (size_t i = 0; i < text.size(); i++)
            text[i] = (char)('a' + i % 26);
        for (int i = 0; i < 4000; i++) {
            size_t len = i % 500 == 7 ? 70000 + (size_t)i * 13 : (size_t)(i * 37) % 300;
            sv v = {(int64_t)i * -99991, i % 9 == 0 ? NULL : text.c_str() + text.size() - len};
            struct {
                uint64_t a;
                int32_t b;
            } nv = {(uint64_t)i << (i % 50), -i};
            void *dv[1] = {&v}, *dn[1] = {&nv};
            for (int k = 0; k < 2; k++) {
                zarn_event *e = k ? num : str;
                void **d = k ? dn : dv;
                ASSERT_GT(zarn_slog_encoded_write(ref, e, d), 0);
                zarn_unlock();
                zarn_dispatch_event(&lists[k], d);
                zarn_lock();
                off_t size = file_size(path_);
                if (unbuffered)
                    ASSERT_EQ(size, (off_t)want.data.size()) << i;
                else
                    ASSERT_EQ(size % (64 * 1024), 0) << i;
            }
        }
        for (auto &h : lists)
            zarn_event_action_list_release(&h);
        zarn_slog_encoded_delete(ref);
        ASSERT_EQ(zarn_instrument_stop(ins_), 0);
        EXPECT_TRUE(slurp(path_) == want.data);
        EXPECT_EQ(g_errors, 0);
        EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        ins_ = NULL;
    }
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
}

std::atomic<int> g_interrupts;
void count_interrupt(int) { g_interrupts++; }

// A write into a full pipe that a signal interrupts returns the part it
// wrote, or EINTR: the rest follows, nothing is dropped or written twice.
TEST_F(Writer, InterruptedWritesAreResumed)
{
#if defined(__i386__)
    // The i386 tree runs under qemu-i386, where a thread that takes many
    // signals is seen to come back with another pthread_self().
    GTEST_SKIP() << "a storm of signals is not reliable under the emulator";
#endif
    std::string fifo = path_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction sa, saved;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_interrupt; // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved), 0);
    g_interrupts = 0;
    // A small pipe and a slow reader: every block waits in the kernel,
    // most of it written.
    std::vector<uint8_t> got;
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0)
            return;
        (void)fcntl(fd, F_SETPIPE_SZ, 4096);
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) != 0) {
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            usleep(1000);
        }
        close(fd);
    });
    mem_stream want;
    std::atomic<bool> done{false};
    std::thread signaller;
    // Returns early on a failure; the threads are ended below either way.
    [&] {
        chain(fifo.c_str(), 0);
        ASSERT_EQ(zarn_instrument_start(ins_), 0);
        zarn_slog_encoded *ref = NULL;
        ASSERT_EQ(zarn_slog_encoded_create(ins_, &want.ops, &ref), 0);
        zarn_event *val = event("t[t.val]");
        pthread_t emitter = pthread_self();
        signaller = std::thread([&done, emitter] {
            while (!done) {
                pthread_kill(emitter, SIGUSR1);
                usleep(100);
            }
        });
        for (int32_t i = 0; i < 100000; i++) {
            void *d[1] = {&i};
            if (zarn_slog_encoded_write(ref, val, d) <= 0) {
                ADD_FAILURE() << "reference encoding failed at " << i;
                break;
            }
            emit(i);
        }
        done = true;
        signaller.join();
        zarn_slog_encoded_delete(ref);
        EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    }();
    done = true;
    if (signaller.joinable())
        signaller.join();
    // The delete writes the rest and closes the pipe: the reader then ends.
    EXPECT_EQ(zarn_instrument_delete(ins_), 0);
    ins_ = NULL;
    // A reader still waiting for a writer that never came.
    int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0)
        close(unblock);
    reader.join();
    sigaction(SIGUSR1, &saved, NULL);
    unlink(fifo.c_str());
    EXPECT_GT(g_interrupts.load(), 0);
    EXPECT_EQ(g_errors, 0);
    EXPECT_EQ(got.size(), want.data.size());
    EXPECT_TRUE(got == want.data);
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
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
    zarn_error_clear(NULL);
    EXPECT_EQ(writer("/nonexistent/dir/f", 0, &w), 1);
    ASSERT_EQ(zarn_error_cur.count, 1u);
    EXPECT_STREQ(zarn_error_cur.messages[0], "Unable to create file \"/nonexistent/dir/f\"");
    EXPECT_EQ(zarn_error_cur.err, ENOENT);
    zarn_error_clear(NULL);
}

} // namespace
