// The Streams service over loopback TCP with a raw peer.
#include "tcf_vstreams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "tcf_alloc.h"
#include "tcf_channel_tcp.h"
#include "tcf_errors.h"
#include "tcf_events.h"
#include "tcf_internal.h"
#include "tcf_json.h"
#include "test_peer.h"

namespace {

using namespace std::string_literals;
using tcftest::RawPeer;
using tcftest::sync;

struct CallbackLog {
    int space = 0;
    int data = 0;
};

void on_stream(VirtualStream *, int code, void *arg)
{
    CallbackLog *log = static_cast<CallbackLog *>(arg);
    if (code == VS_EVENT_SPACE_AVAILABLE)
        log->space++;
    else if (code == VS_EVENT_DATA_AVAILABLE)
        log->data++;
}

std::string read_reply(const std::string &tok, const std::string &b64, int lost, bool eos)
{
    return "R\0"s + tok + "\0"s + (b64.empty() ? "null"s : "\"" + b64 + "\"") + "\0null\0"s + std::to_string(lost) +
           "\0"s + (eos ? "true" : "false") + "\0"s;
}

// A failed read: no data, the error report with code, no loss, and eos.
::testing::AssertionResult is_read_error(const std::string &r, const std::string &tok, int code, bool eos)
{
    std::string head = "R\0"s + tok + "\0null\0{\"Code\":"s + std::to_string(code) + ",";
    std::string tail = "}\0" "0\0"s + (eos ? "true" : "false") + "\0"s;
    if (r.compare(0, head.size(), head) == 0 && r.size() > head.size() + tail.size() &&
        r.compare(r.size() - tail.size(), tail.size(), tail) == 0 && r.find('\0', head.size()) == r.size() - tail.size() + 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not a failed read: " << ::testing::PrintToString(r);
}

void on_close(Channel *c)
{
    tcftest::track_close(c);
}

// Polls cond until it holds, for a generous while: whether it did.
template <class F> bool eventually(F cond)
{
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Streams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        add_channel_open_listener(tcftest::track_open);
        add_channel_close_listener(on_close);
    }
    void SetUp() override
    {
        ini_events_queue();
        thread_ = std::thread([] { run_event_loop(); });
        sync([this] {
            proto_ = protocol_alloc();
            ini_streams_service(proto_);
            server_ = channel_server("TCP:127.0.0.1:0", proto_, nullptr);
            // No reader looks silent unless a test says so.
            tcf::streams_set_stalled_reader_ms(kNeverSilent);
        });
        ASSERT_NE(server_, nullptr);
    }
    static constexpr unsigned kNeverSilent = 3600u * 1000u;
    // The slow-socket reader's case, the writer pausing pause_ms after
    // each refusal.
    static constexpr unsigned kSlowStallMs = 4000;
    void slow_reader_loses_nothing(unsigned pause_ms);
    static void silent_after(unsigned ms)
    {
        sync([ms] { tcf::streams_set_stalled_reader_ms(ms); });
    }
    void TearDown() override
    {
        tcftest::wait_channels_gone();
        sync([this] {
            channel_server_close(server_);
            protocol_release(proto_);
        });
        post_event([](void *) { cancel_event_loop(); }, nullptr);
        thread_.join();
    }
    // A peer that has said hello, offering "ZeroCopy" or not, with a
    // receive buffer of rcvbuf bytes where that is not 0.
    std::unique_ptr<RawPeer> peer(bool zero_copy = false, int rcvbuf = 0)
    {
        auto p = std::make_unique<RawPeer>(channel_server_port(server_), rcvbuf);
        EXPECT_EQ(p->next().substr(0, 16), "E\0Locator\0Hello\0"s);
        if (zero_copy)
            p->send_hello_zero_copy();
        else
            p->send_hello();
        return p;
    }
    // p (a RawPeer pointer of any kind) connected to the stream of id.
    template <class P> static void connect_to(P &p, const std::string &id)
    {
        p->send_msg("C\0c\0Streams\0connect\0\""s + id + "\"\0"s);
        EXPECT_EQ(p->next(), "R\0c\0null\0"s);
    }
    VirtualStream *create(unsigned size, unsigned access = VS_ENABLE_REMOTE_READ)
    {
        VirtualStream *vs = nullptr;
        sync([&] { EXPECT_EQ(virtual_stream_create("Zarn event stream", nullptr, size, access, on_stream, &log_, &vs), 0); });
        char id[64];
        virtual_stream_get_id(vs, id, sizeof id);
        id_ = id;
        return vs;
    }
    int add(VirtualStream *vs, const std::string &data, int eos = 0)
    {
        int r = 0;
        sync([&] { r = virtual_stream_add_data(vs, data.data(), data.size(), eos); });
        return r;
    }
    int overflow(VirtualStream *vs, const std::string &data)
    {
        int r = 0;
        sync([&] { r = virtual_stream_add_overflow(vs, data.data(), data.size()); });
        return r;
    }
    std::thread thread_;
    Protocol *proto_ = nullptr;
    ChannelServer *server_ = nullptr;
    CallbackLog log_;
    std::string id_;
};

TEST_F(Streams, ReadsWaitForDataAndComeInOrder)
{
    VirtualStream *vs = create(64);
    auto p = peer();
    p->send_msg("C\0" "1\0Streams\0connect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0" "1\0null\0"s);
    p->send_msg("C\0" "2\0Streams\0read\0\""s + id_ + "\"\0" "2\0"s);
    p->send_msg("C\0" "3\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    sync([] {});
    EXPECT_EQ(add(vs, "Man!"), 4);
    EXPECT_EQ(p->next(), read_reply("2", "TWE=", 0, false));
    EXPECT_EQ(p->next(), read_reply("3", "biE=", 0, false));
    // Space freed by the reads is announced.
    sync([] {});
    EXPECT_GE(log_.space, 1);
    EXPECT_EQ(add(vs, "", 1), 0);
    p->send_msg("C\0" "4\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("4", "", 0, true));
    sync([&] { virtual_stream_delete(vs); });
}

// A read that follows its reader's last answer closely waits for more than
// a little data; the first answer after a quiet spell and the end of the
// stream go at once, and a short wait ends by itself.
TEST_F(Streams, ReadsFollowingAnAnswerGatherSmallAdditions)
{
    VirtualStream *vs = create(64);
    auto p = peer();
    connect_to(p, id_);
    // A short wait first: the long one ends with the stream.
    for (unsigned wait_us : {500000u, 3600u * 1000000u}) {
        unsigned was = 0;
        sync([&] { was = tcf::streams_set_gather_us(wait_us); });
        // The first time "a" is its reader's first read, then it asks for
        // no more than there is: either way it is answered at once.
        std::string a_size = wait_us == 500000u ? "100" : "2";
        p->send_msg("C\0a\0Streams\0read\0\""s + id_ + "\"\0"s + a_size + "\0"s);
        p->send_msg("C\0b\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
        sync([] {});
        EXPECT_EQ(add(vs, "Ma"), 2);
        EXPECT_EQ(p->next(), read_reply("a", "TWE=", 0, false));
        if (wait_us > 1000000u) {
            // Two small additions while the read waits: one reply, which
            // only the end of the stream cuts short.
            sync([&] {
                EXPECT_EQ(virtual_stream_add_data(vs, "n", 1, 0), 1);
                EXPECT_EQ(virtual_stream_add_data(vs, "!", 1, 0), 1);
            });
            EXPECT_EQ(add(vs, "", 1), 0);
            EXPECT_EQ(p->next(), read_reply("b", "biE=", 0, true));
        } else {
            // One addition, so that the reply is the same whether it comes
            // within the short wait or after it (a slow machine).
            EXPECT_EQ(add(vs, "n!"), 2);
            EXPECT_EQ(p->next(), read_reply("b", "biE=", 0, false));
        }
        sync([&] { tcf::streams_set_gather_us(was); });
    }
    sync([&] { virtual_stream_delete(vs); });
}

TEST_F(Streams, ConnectedReaderGetsBackPressure)
{
    VirtualStream *vs = create(4);
    auto p = peer();
    connect_to(p, id_);
    EXPECT_EQ(add(vs, "abcdef"), 4);
    EXPECT_EQ(add(vs, "ef"), 0);
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "3\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJj", 0, false));
    sync([] {});
    EXPECT_EQ(log_.space, 1);
    EXPECT_EQ(add(vs, "ef", 1), 2);
    p->send_msg("C\0s\0Streams\0read\0\""s + id_ + "\"\0" "9\0"s);
    EXPECT_EQ(p->next(), read_reply("s", "ZGVm", 0, true));
    EXPECT_EQ(add(vs, "more"), -1);
    sync([&] { virtual_stream_delete(vs); });
}

// A connected reader that stops asking for data stops holding back a
// writer that cannot wait; a recent read keeps the back-pressure.
TEST_F(Streams, AReaderThatStopsReadingIsTreatedAsGone)
{
    VirtualStream *vs = create(4);
    auto p = peer();
    connect_to(p, id_);
    EXPECT_EQ(add(vs, "abcdef"), 4);
    EXPECT_EQ(overflow(vs, "ef"), 0);
    // Half a second of silence, the service's own limit.
    silent_after(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A writer that can wait still waits.
    EXPECT_EQ(add(vs, "ef"), 0);
    EXPECT_EQ(overflow(vs, "ef"), 2);
    silent_after(kNeverSilent);
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 0, false));
    // Having just read, the reader holds the writer back again.
    EXPECT_EQ(overflow(vs, "abcdef"), 4);
    EXPECT_EQ(overflow(vs, "ef"), 0);
    // The bytes lost come before the data read after them.
    p->send_msg("C\0s\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("s", "YWJjZA==", 2, false));
    sync([&] { virtual_stream_delete(vs); });
}

TEST_F(Streams, WithoutReaderOverflowIsCountedAsLost)
{
    VirtualStream *vs = create(4);
    EXPECT_EQ(add(vs, "abcdef"), 6);
    auto p = peer();
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 0, false));
    // The loss follows what was kept.
    p->send_msg("C\0s\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("s", "", 2, false));
    EXPECT_EQ(add(vs, "gh"), 2);
    p->send_msg("C\0t\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("t", "Z2g=", 0, false));
    sync([&] { virtual_stream_delete(vs); });
}

TEST_F(Streams, DisconnectAnswersPendingReads)
{
    VirtualStream *vs = create(16);
    auto p = peer();
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    p->send_msg("C\0d\0Streams\0disconnect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "", 0, true));
    EXPECT_EQ(p->next(), "R\0d\0null\0"s);
    sync([&] { virtual_stream_delete(vs); });
}

TEST_F(Streams, DeletedStreamLingersUntilItsEndIsRead)
{
    VirtualStream *vs = create(16);
    auto p = peer();
    connect_to(p, id_);
    add(vs, "xyz");
    sync([&] { virtual_stream_delete(vs); });
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "eHl6", 0, true));
    // Its end read, the stream is gone: a read after it fails in full form.
    p->send_msg("C\0q\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_TRUE(is_read_error(p->next(), "q", 16, true));
}

TEST_F(Streams, TailPastTheBufferReachesAConnectedReaderWhole)
{
    VirtualStream *vs = create(4);
    auto p = peer();
    connect_to(p, id_);
    EXPECT_EQ(add(vs, "abcdef"), 4);
    int r = -2;
    sync([&] {
        r = virtual_stream_add_tail(vs, "ef", 2);
        virtual_stream_add_tail(vs, "ghij", 4);
        virtual_stream_add_data(vs, nullptr, 0, 1);
        virtual_stream_delete(vs);
    });
    EXPECT_EQ(r, 0);
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZGVmZ2hpag==", 0, true));
}

TEST_F(Streams, TailWithoutReaderKeepsWhatFitsAndCountsTheRest)
{
    VirtualStream *vs = create(4);
    EXPECT_EQ(add(vs, "ab"), 2);
    int r = -2;
    sync([&] { r = virtual_stream_add_tail(vs, "cdef", 4); });
    EXPECT_EQ(r, 0);
    auto p = peer();
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 0, false));
    p->send_msg("C\0s\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("s", "", 2, false));
    sync([&] {
        virtual_stream_delete(vs);
        r = virtual_stream_add_tail(vs, "x", 1);
    });
    EXPECT_EQ(r, -1);
}

TEST_F(Streams, ADeletedTailNobodyReadsGoesWithItsReadersChannel)
{
    VirtualStream *vs = create(4);
    {
        auto p = peer();
        connect_to(p, id_);
        std::string big(1 << 16, 'z');
        sync([&] {
            virtual_stream_add_tail(vs, big.data(), big.size());
            virtual_stream_add_data(vs, nullptr, 0, 1);
            virtual_stream_delete(vs);
        });
    }
    tcftest::wait_channels_gone();
    auto q = peer();
    q->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_TRUE(is_read_error(q->next(), "r", 16, true));
}

TEST_F(Streams, ClosingTheReadersChannelReleasesADeletedStream)
{
    VirtualStream *vs = create(16);
    {
        auto p = peer();
        p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
        // Commands of a channel run in order: this reply means the read waits.
        p->send_msg("C\0s\0Streams\0subscribe\0\"none\"\0"s);
        EXPECT_EQ(p->next(), "R\0s\0null\0"s);
        sync([&] { virtual_stream_delete(vs); });
        // The pending read is told the end.
        EXPECT_EQ(p->next(), read_reply("r", "", 0, true));
    }
    // Nothing left: ASan would report a leak of the stream otherwise.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sync([] {});
}

TEST_F(Streams, BadRequestsGetErrorReports)
{
    VirtualStream *vs = create(16);
    auto p = peer();
    std::string readable = id_;
    VirtualStream *wo = create(16, VS_ENABLE_REMOTE_WRITE);
    std::string write_only = id_;
    id_ = readable;
    // Failed reads carry all four fields; the other commands answer with
    // the error report alone.
    struct Case {
        std::string msg;
        std::string code;
        bool read, eos;
    } cases[] = {
        {"C\0a\0Streams\0read\0\"VS999\"\0" "1\0"s, "16", true, true},
        {"C\0b\0Streams\0connect\0\"nosuch\"\0"s, "16", false, false},
        {"C\0c\0Streams\0read\0\""s + id_ + "\"\0" "0\0"s, "15", true, false},
        {"C\0g\0Streams\0read\0\""s + id_ + "\"\0" "-5\0"s, "15", true, false},
        {"C\0h\0Streams\0read\0\""s + write_only + "\"\0" "10\0"s, "23", true, true},
        {"C\0d\0Streams\0write\0\""s + id_ + "\"\0" "1\0\"eA==\"\0"s, "23", false, false},
        {"C\0e\0Streams\0eos\0\""s + id_ + "\"\0"s, "23", false, false},
    };
    for (const Case &c : cases) {
        p->send_msg(c.msg);
        std::string r = p->next();
        std::string tok = c.msg.substr(2, 1);
        if (c.read)
            EXPECT_TRUE(is_read_error(r, tok, std::stoi(c.code), c.eos));
        else
            EXPECT_EQ(r.substr(0, 12 + c.code.size()), "R\0"s + tok + "\0{\"Code\":"s + c.code) << r;
    }
    // A good read after a bad one goes on with the stream.
    EXPECT_EQ(add(vs, "ok"), 2);
    p->send_msg("C\0i\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("i", "b2s=", 0, false));
    sync([&] { virtual_stream_delete(wo); });
    // Malformed arguments end the channel.
    p->send_msg("C\0f\0Streams\0read\0\""s + id_ + "\"\0\"x\"\0"s);
    EXPECT_TRUE(p->closed_by_peer());
    sync([&] { virtual_stream_delete(vs); });
}

TEST_F(Streams, RemoteWritesReachTheLocalSide)
{
    VirtualStream *vs = create(8, VS_ENABLE_REMOTE_WRITE);
    auto p = peer();
    p->send_msg("C\0w\0Streams\0write\0\""s + id_ + "\"\0" "3\0\"YWJj\"\0"s);
    EXPECT_EQ(p->next(), "R\0w\0null\0"s);
    p->send_msg("C\0x\0Streams\0write\0\""s + id_ + "\"\0" "9\0\"YWJjZGVmZ2hp\"\0"s);
    EXPECT_EQ(p->next().substr(0, 13), "R\0x\0{\"Code\":4"s);
    p->send_msg("C\0e\0Streams\0eos\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0e\0null\0"s);
    char buf[16];
    size_t n = 0;
    int eos = 0;
    sync([&] { virtual_stream_get_data(vs, buf, 2, &n, &eos); });
    EXPECT_EQ(std::string(buf, n), "ab");
    EXPECT_EQ(eos, 0);
    sync([&] { virtual_stream_get_data(vs, buf, sizeof buf, &n, &eos); });
    EXPECT_EQ(std::string(buf, n), "c");
    EXPECT_EQ(eos, 1);
    EXPECT_EQ(log_.data, 2);
    sync([&] { virtual_stream_delete(vs); });
}

// Each connected reader reads the whole stream at its own position; the
// buffer is freed as the slowest one reads.
TEST_F(Streams, EveryReaderReadsTheWholeStream)
{
    VirtualStream *vs = create(8);
    auto a = peer();
    auto b = peer();
    for (auto *p : {a.get(), b.get()}) {
        connect_to(p, id_);
    }
    EXPECT_EQ(add(vs, "abcdefgh"), 8);
    a->send_msg("C\0" "1\0Streams\0read\0\""s + id_ + "\"\0" "3\0"s);
    EXPECT_EQ(a->next(), read_reply("1", "YWJj", 0, false));
    // b has read nothing: no room yet.
    EXPECT_EQ(add(vs, "ijk"), 0);
    b->send_msg("C\0" "1\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    EXPECT_EQ(b->next(), read_reply("1", "YWJjZGVmZ2g=", 0, false));
    // Now a is the slowest: the three bytes it has read are free.
    sync([] {});
    EXPECT_GE(log_.space, 1);
    EXPECT_EQ(add(vs, "ijkl", 1), 3);
    EXPECT_EQ(add(vs, "l", 1), 0);
    a->send_msg("C\0" "2\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    EXPECT_EQ(a->next(), read_reply("2", "ZGVmZ2hpams=", 0, false));
    EXPECT_EQ(add(vs, "l", 1), 1);
    a->send_msg("C\0" "3\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    EXPECT_EQ(a->next(), read_reply("3", "bA==", 0, true));
    b->send_msg("C\0" "2\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    EXPECT_EQ(b->next(), read_reply("2", "aWprbA==", 0, true));
    // After its end, a reader hears the end again.
    a->send_msg("C\0" "4\0Streams\0read\0\""s + id_ + "\"\0" "100\0"s);
    EXPECT_EQ(a->next(), read_reply("4", "", 0, true));
    sync([&] { virtual_stream_delete(vs); });
}

// A reader that does not read holds back only itself: while another
// reader waits for data, the silent one loses its oldest unread bytes and
// is told how many before the data it reads next.
TEST_F(Streams, AReaderThatDoesNotReadHoldsBackOnlyItself)
{
    VirtualStream *vs = create(4);
    auto active = peer();
    auto silent = peer();
    for (auto *p : {active.get(), silent.get()}) {
        connect_to(p, id_);
    }
    EXPECT_EQ(add(vs, "abcd"), 4);
    active->send_msg("C\0" "1\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(active->next(), read_reply("1", "YWJjZA==", 0, false));
    // Until it has been silent for a while, the silent reader holds.
    EXPECT_EQ(add(vs, "ef"), 0);
    silent_after(0);
    // The active reader waits for more: it gets the data at once.
    active->send_msg("C\0" "2\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    // Commands of a channel run in order: this reply means the read waits.
    active->send_msg("C\0s\0Streams\0subscribe\0\"none\"\0"s);
    EXPECT_EQ(active->next(), "R\0s\0null\0"s);
    EXPECT_EQ(add(vs, "efgh"), 4);
    EXPECT_EQ(active->next(), read_reply("2", "ZWZnaA==", 0, false));
    silent->send_msg("C\0" "1\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(silent->next(), read_reply("1", "ZWZnaA==", 4, false));
    sync([&] { virtual_stream_delete(vs); });
    for (auto *p : {active.get(), silent.get()}) {
        p->send_msg("C\0e\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
        EXPECT_EQ(p->next(), read_reply("e", "", 0, true));
    }
}

// A channel subscribed to a stream's type reads that stream from its
// first byte, as a connected reader: it holds the writer back.
TEST_F(Streams, SubscribersReadANewStreamFromItsStart)
{
    auto p = peer();
    p->send_msg("C\0s\0Streams\0subscribe\0\"Zarn event stream\"\0"s);
    EXPECT_EQ(p->next(), "R\0s\0null\0"s);
    VirtualStream *vs = create(4);
    EXPECT_EQ(p->next(), "E\0Streams\0created\0\"Zarn event stream\"\0\""s + id_ + "\"\0null\0"s);
    EXPECT_EQ(add(vs, "abcdef"), 4);
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 0, false));
    // Disconnecting, it no longer holds the writer back.
    p->send_msg("C\0d\0Streams\0disconnect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0d\0null\0"s);
    EXPECT_EQ(add(vs, "abcdef"), 6);
    sync([&] { virtual_stream_delete(vs); });
    EXPECT_EQ(p->next(), "E\0Streams\0disposed\0\"Zarn event stream\"\0\""s + id_ + "\"\0"s);
}

// Subscriptions go with their channel, whatever the number of types.
TEST_F(Streams, SubscriptionsGoWithTheirChannel)
{
    size_t before = 0;
    sync([&] { before = streams_subscribed_type_count(); });
    {
        auto p = peer();
        for (int i = 0; i < 500; i++) {
            p->send_msg("C\0s\0Streams\0subscribe\0\"type "s + std::to_string(i) + "\"\0"s);
            EXPECT_EQ(p->next(), "R\0s\0null\0"s);
        }
        p->send_msg("C\0u\0Streams\0unsubscribe\0\"type 7\"\0"s);
        EXPECT_EQ(p->next(), "R\0u\0null\0"s);
        size_t during = 0;
        sync([&] { during = streams_subscribed_type_count(); });
        EXPECT_EQ(during, before + 499);
    }
    tcftest::wait_channels_gone();
    size_t after = 0;
    sync([&] { after = streams_subscribed_type_count(); });
    EXPECT_EQ(after, before);
}

TEST_F(Streams, SubscribersHearOfCreatedAndDisposedStreams)
{
    auto p = peer();
    p->send_msg("C\0s\0Streams\0subscribe\0\"Zarn event stream\"\0"s);
    EXPECT_EQ(p->next(), "R\0s\0null\0"s);
    VirtualStream *vs = create(8);
    EXPECT_EQ(p->next(), "E\0Streams\0created\0\"Zarn event stream\"\0\""s + id_ + "\"\0null\0"s);
    sync([&] { virtual_stream_delete(vs); });
    EXPECT_EQ(p->next(), "E\0Streams\0disposed\0\"Zarn event stream\"\0\""s + id_ + "\"\0"s);
}

// Reads waiting on silent streams are parked: the channel goes on reading
// and answering its other commands, whatever the number of reads.
TEST_F(Streams, ParkedReadsDoNotHoldTheirChannel)
{
    std::vector<VirtualStream *> streams;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; i++) {
        streams.push_back(create(64));
        ids.push_back(id_);
    }
    auto p = peer();
    auto token = [](int i, int k) { return "r"s + std::to_string(i) + "." + std::to_string(k); };
    auto reads = [](int i) { return i == 0 ? 200 : 8; };
    std::string all;
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < reads(i); k++)
            all += "C\0"s + token(i, k) + "\0Streams\0read\0\""s + ids[i] + "\"\0" "1\0"s + tcftest::EOM;
    p->send_raw(all);
    p->send_msg("C\0s\0Streams\0subscribe\0\"none\"\0"s);
    EXPECT_EQ(p->next(), "R\0s\0null\0"s);
    p->send_msg("C\0y\0Locator\0sync\0"s);
    EXPECT_EQ(p->next(), "R\0y\0\0"s);
    // Data wakes the reads, in the order they came, one byte each.
    for (int i = 0; i < 8; i++) {
        std::string data(static_cast<size_t>(reads(i)), 'M');
        EXPECT_EQ(add(streams[i], data), std::min(reads(i), 64));
        for (int k = 0; k < std::min(reads(i), 64); k++)
            EXPECT_EQ(p->next(), read_reply(token(i, k), "TQ==", 0, false));
    }
    for (VirtualStream *vs : streams)
        sync([&] { virtual_stream_delete(vs); });
    for (int k = 64; k < 200; k++)
        EXPECT_EQ(p->next(), read_reply(token(0, k), "", 0, true));
}

// A bound on the reads one channel parks: past it a read is answered at
// once with an error, and the channel goes on.
TEST_F(Streams, ReadsPastTheParkedBoundGetAnErrorAtOnce)
{
    VirtualStream *vs = create(64);
    auto p = peer();
    const int bound = 4096;
    std::string all;
    for (int k = 0; k <= bound; k++)
        all += "C\0"s + std::to_string(k) + "\0Streams\0read\0\""s + id_ + "\"\0" "1\0"s + tcftest::EOM;
    p->send_raw(all);
    EXPECT_TRUE(is_read_error(p->next(), std::to_string(bound), 4, false));
    p->send_msg("C\0y\0Locator\0sync\0"s);
    EXPECT_EQ(p->next(), "R\0y\0\0"s);
    EXPECT_EQ(add(vs, "a"), 1);
    EXPECT_EQ(p->next(), read_reply("0", "YQ==", 0, false));
    sync([&] { virtual_stream_delete(vs); });
    for (int k = 1; k < bound; k++)
        ASSERT_EQ(p->next(), read_reply(std::to_string(k), "", 0, true));
}

// Base64 text's decoded size.
size_t decoded_size(const std::string &b64)
{
    size_t pad = b64.size() >= 2 && b64[b64.size() - 2] == '=' ? 2 : !b64.empty() && b64.back() == '=' ? 1 : 0;
    return b64.size() / 4 * 3 - pad;
}

// A reader on a slow socket that sends its next read as each reply
// arrives is not silent while it takes a reply, however long that takes:
// a writer that cannot wait is held back and nothing is lost, whether it
// tries again at once or, as a writer backing off does, after longer than
// the stall time.  The stall time is four seconds, so that a reader
// thread a busy or emulated machine leaves waiting a while does not look
// silent.
TEST_F(Streams, AReaderOnASlowSocketLosesNothing)
{
    // The two cases run side by side, each on its own stream and channel.
    silent_after(kSlowStallMs);
    std::vector<std::thread> cases;
    for (unsigned pause_ms : {1u, kSlowStallMs + 200})
        cases.emplace_back([this, pause_ms] {
            SCOPED_TRACE("writer's pause " + std::to_string(pause_ms) + " ms");
            slow_reader_loses_nothing(pause_ms);
        });
    for (std::thread &t : cases)
        t.join();
    silent_after(kNeverSilent);
}

void Streams::slow_reader_loses_nothing(unsigned pause_ms)
{
    const size_t total = 96u << 10, chunk = 4096;
    VirtualStream *vs = nullptr;
    sync([&] {
        EXPECT_EQ(virtual_stream_create("Zarn event stream", nullptr, 64u << 10, VS_ENABLE_REMOTE_READ, on_stream,
                                        &log_, &vs), 0);
    });
    ASSERT_NE(vs, nullptr);
    char id_buf[64];
    virtual_stream_get_id(vs, id_buf, sizeof id_buf);
    const std::string id = id_buf;
    auto p = peer(false, 4096);
    connect_to(p, id);
    // Each reply of 64 KiB takes the reader over the stall time.
    p->recv_max = 128;
    p->recv_pause_ms = 10;
    size_t got = 0;
    uint64_t lost = 0;
    std::thread reader([&] {
        for (int tok = 0; got + lost < total; tok++) {
            p->send_msg("C\0"s + std::to_string(tok) + "\0Streams\0read\0\""s + id + "\"\0" "65536\0"s);
            std::string r = p->next();
            std::vector<std::string> f;
            for (size_t start = 0, end; (end = r.find('\0', start)) != std::string::npos; start = end + 1)
                f.push_back(r.substr(start, end - start));
            if (f.size() != 6)
                return;
            if (f[2] != "null")
                got += decoded_size(f[2].substr(1, f[2].size() - 2));
            lost += std::stoull(f[4]);
        }
    });
    std::string block(chunk, 'z');
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (size_t sent = 0; sent < total && std::chrono::steady_clock::now() < limit;) {
        int n = overflow(vs, block.substr(0, std::min(chunk, total - sent)));
        ASSERT_GE(n, 0);
        sent += static_cast<size_t>(n);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    reader.join();
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(got, total);
    sync([&] { virtual_stream_delete(vs); });
    p->recv_pause_ms = 0;
    p->send_msg("C\0e\0Streams\0read\0\""s + id + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("e", "", 0, true));
}

// A reader that takes nothing of a reply on its way to it is silent all
// the same: it cannot hold a writer back for good.
TEST_F(Streams, AReaderThatTakesNothingIsSilentWithAReplyOnItsWay)
{
    VirtualStream *vs = create(64u << 10);
    auto p = peer(false, 4096);
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "65536\0"s);
    p->send_msg("C\0y\0Locator\0sync\0"s);
    ASSERT_EQ(p->next(), "R\0y\0\0"s);
    // The read takes the first block; the second waits behind its reply.
    std::string block(64u << 10, 'z');
    EXPECT_EQ(add(vs, block), static_cast<int>(block.size()));
    EXPECT_EQ(add(vs, block), static_cast<int>(block.size()));
    EXPECT_EQ(overflow(vs, "abc"), 0);
    // Its kernel may take a little more at first; then it takes nothing.
    silent_after(200);
    int n = 0;
    eventually([&] { return (n = overflow(vs, "abc")) != 0; });
    EXPECT_EQ(n, 3);
    silent_after(kNeverSilent);
    sync([&] { virtual_stream_delete(vs); });
}

// Every byte value, 0x03 and 0 among them.
std::string all_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

// The data field of a read reply as a peer without "ZeroCopy" gets it.
std::string base64_field(const std::string &data)
{
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    json_write_binary(out, data.data(), data.size());
    char *mem;
    size_t n;
    get_byte_array_output_stream_data(&buf, &mem, &n);
    std::string s(mem, n);
    loc_free(mem);
    return s;
}

TEST_F(Streams, ZeroCopyPeersGetRawBlocksOthersBase64)
{
    VirtualStream *vs = create(4096);
    auto zc = peer(true);
    auto plain = peer();
    std::string data = all_bytes(1000);
    for (RawPeer *p : {zc.get(), plain.get()}) {
        connect_to(p, id_);
    }
    EXPECT_EQ(add(vs, data), 1000);
    for (RawPeer *p : {zc.get(), plain.get()})
        p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "4096\0"s);
    EXPECT_EQ(zc->next(), "R\0r\0(1000)"s + data + "\0null\0" "0\0false\0"s);
    EXPECT_EQ(zc->blocks_seen, 1);
    EXPECT_EQ(plain->next(), "R\0r\0"s + base64_field(data) + "\0null\0" "0\0false\0"s);
    EXPECT_EQ(plain->blocks_seen, 0);
    sync([&] { virtual_stream_delete(vs); });
    for (RawPeer *p : {zc.get(), plain.get()}) {
        p->send_msg("C\0e\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
        EXPECT_EQ(p->next(), read_reply("e", "", 0, true));
    }
}

// Large replies and many small ones queued behind each other arrive whole
// and in the order of the reads, in either encoding.
TEST_F(Streams, LargeAndManySmallRepliesArriveWholeAndInOrder)
{
    for (bool zero_copy : {true, false}) {
        SCOPED_TRACE(zero_copy ? "zero copy" : "base64");
        const size_t big = 3u << 20;
        VirtualStream *vs = create(4u << 20);
        auto p = peer(zero_copy);
        std::string data = all_bytes(300 * 5 + big);
        const int small = 300;
        for (int i = 0; i < small; i++)
            p->send_msg("C\0s"s + std::to_string(i) + "\0Streams\0read\0\""s + id_ + "\"\0" "5\0"s);
        p->send_msg("C\0big\0Streams\0read\0\""s + id_ + "\"\0"s + std::to_string(big) + "\0"s);
        p->send_msg("C\0y\0Locator\0sync\0"s);
        ASSERT_EQ(p->next(), "R\0y\0\0"s);
        EXPECT_EQ(add(vs, data), static_cast<int>(data.size()));
        for (int i = 0; i < small; i++) {
            std::string part = data.substr(static_cast<size_t>(i) * 5, 5);
            std::string field = zero_copy ? "(5)"s + part : base64_field(part);
            ASSERT_EQ(p->next(), "R\0s"s + std::to_string(i) + "\0"s + field + "\0null\0" "0\0false\0"s) << i;
        }
        std::string rest = data.substr(small * 5);
        std::string field = zero_copy ? "(" + std::to_string(big) + ")" + rest : base64_field(rest);
        EXPECT_TRUE(p->next() == "R\0big\0"s + field + "\0null\0" "0\0false\0"s);
        EXPECT_EQ(p->blocks_seen, zero_copy ? small + 1 : 0);
        sync([&] { virtual_stream_delete(vs); });
        p->send_msg("C\0e\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
        EXPECT_EQ(p->next(), read_reply("e", "", 0, true));
    }
}

// A stream that is gone leaves its buffers to the next one, but not while
// a reply still on its way to a slow reader holds them: that reader gets
// the first stream's bytes, the next stream's reader its own.
TEST_F(Streams, ANewStreamDoesNotTakeBuffersARepliesStillHolds)
{
    // More than the socket takes at once, so that the last chunks are
    // still held by the reply when the stream goes.
    const size_t size = 8u << 20, n = 6u << 20;
    std::string first = all_bytes(n), second(n, 'q');
    size_t before = 0;
    sync([&] { before = tcf::streams_count(); });
    VirtualStream *vs = create(size);
    std::string id1 = id_;
    auto slow = peer(true, 4096);
    connect_to(slow, id1);
    ASSERT_EQ(add(vs, first), static_cast<int>(n));
    // Its reply waits in the socket; reading the end frees the stream.
    slow->send_msg("C\0r\0Streams\0read\0\""s + id1 + "\"\0"s + std::to_string(n) + "\0"s);
    // Answered, its bytes no longer held by the stream: the writer hears.
    ASSERT_TRUE(eventually([&] {
        int space = 0;
        sync([&] { space = log_.space; });
        return space > 0;
    }));
    sync([&] { virtual_stream_delete(vs); });
    slow->send_msg("C\0e\0Streams\0read\0\""s + id1 + "\"\0" "10\0"s);
    ASSERT_TRUE(eventually([&] {
        size_t count = 0;
        sync([&] { count = tcf::streams_count(); });
        return count == before;
    }));
    VirtualStream *vs2 = create(size);
    auto p = peer(true);
    connect_to(p, id_);
    ASSERT_EQ(add(vs2, second), static_cast<int>(n));
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0"s + std::to_string(n) + "\0"s);
    EXPECT_TRUE(p->next() == "R\0r\0("s + std::to_string(n) + ")" + second + "\0null\0" "0\0false\0"s);
    EXPECT_TRUE(slow->next() == "R\0r\0("s + std::to_string(n) + ")" + first + "\0null\0" "0\0false\0"s);
    EXPECT_EQ(slow->next(), read_reply("e", "", 0, true));
    sync([&] { virtual_stream_delete(vs2); });
    p->send_msg("C\0e\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("e", "", 0, true));
}

// Data added in pieces of many sizes, read as it comes by one reader and
// in one read at the end by another: both get every byte in order, in
// either encoding.
TEST_F(Streams, ReadsOfDataAddedInPiecesGetItWhole)
{
    for (bool zero_copy : {true, false}) {
        SCOPED_TRACE(zero_copy ? "zero copy" : "base64");
        VirtualStream *vs = create(1u << 20);
        std::unique_ptr<RawPeer> peers[2];
        for (auto &p : peers) {
            p = peer(zero_copy);
            connect_to(p, id_);
        }
        auto field = [&](const std::string &d) {
            return zero_copy ? "(" + std::to_string(d.size()) + ")" + d : base64_field(d);
        };
        std::string all;
        int n = 0;
        for (size_t size : {1u, 5000u, 70000u, 3u, 200000u, 4096u, 65536u, 7u}) {
            std::string piece = all_bytes(size + n).substr(n);
            all += piece;
            EXPECT_EQ(add(vs, piece), static_cast<int>(size));
            std::string tok = "r" + std::to_string(n++);
            peers[0]->send_msg("C\0"s + tok + "\0Streams\0read\0\""s + id_ + "\"\0" "1048576\0"s);
            ASSERT_TRUE(peers[0]->next() == "R\0"s + tok + "\0"s + field(piece) + "\0null\0" "0\0false\0"s) << size;
        }
        peers[1]->send_msg("C\0all\0Streams\0read\0\""s + id_ + "\"\0" "1048576\0"s);
        EXPECT_TRUE(peers[1]->next() == "R\0all\0"s + field(all) + "\0null\0" "0\0false\0"s);
        sync([&] { virtual_stream_delete(vs); });
        for (auto &p : peers) {
            p->send_msg("C\0e\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
            EXPECT_EQ(p->next(), read_reply("e", "", 0, true));
        }
    }
}

TEST_F(Streams, ZeroCopyWritesTakeRawBlocks)
{
    VirtualStream *vs = create(4096, VS_ENABLE_REMOTE_WRITE);
    auto p = peer(true);
    std::string data = all_bytes(600);
    // The block goes on the wire as it is, not escaped.
    p->send_raw("C\0w\0Streams\0write\0\""s + id_ + "\"\0" "600\0(600)"s + RawPeer::block(data) + "\0"s +
                tcftest::EOM);
    EXPECT_EQ(p->next(), "R\0w\0null\0"s);
    std::string got(1000, '\0');
    size_t n = 0;
    int eos = 0;
    sync([&] { virtual_stream_get_data(vs, &got[0], got.size(), &n, &eos); });
    EXPECT_EQ(got.substr(0, n), data);
    sync([&] { virtual_stream_delete(vs); });
}

// Bad blocks end the channel with an error at once, never a wait for
// bytes that cannot come or a crash.
TEST_F(Streams, BadBlocksCloseTheChannel)
{
    VirtualStream *vs = create(4096, VS_ENABLE_REMOTE_WRITE);
    const std::string write_head = "C\0w\0Streams\0write\0\""s + id_ + "\"\0" "5\0"s;
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"size of more than five groups", write_head + "\x03\x03\xff\xff\xff\xff\xff\x01"s},
        {"size beyond the message bound", write_head + "\x03\x03\x81\x80\x80\x08"s},
        {"fewer bytes than the text says", write_head + "(5)"s + RawPeer::block("abc") + "\0"s + tcftest::EOM},
        {"no size text", write_head + RawPeer::block("abcde") + "\0"s + tcftest::EOM},
    };
    for (const Case &c : cases) {
        auto p = peer(true);
        p->send_raw(c.bytes);
        EXPECT_TRUE(p->closed_by_peer()) << c.name;
    }
    // Without "ZeroCopy" in the peer's Hello, a block is an error as well.
    auto p = peer();
    p->send_raw(write_head + "(5)"s + RawPeer::block("abcde") + "\0"s + tcftest::EOM);
    EXPECT_TRUE(p->closed_by_peer());
    sync([&] { virtual_stream_delete(vs); });
}

// A reader that asks for more than its channel may hold and takes none of
// it is cut off in the middle of its answers: the stream goes on for the
// others, and the cut-off channel goes.
TEST_F(Streams, AReaderCutOffWhileItsReadsAreAnsweredLeavesTheStreamWhole)
{
    const size_t read_size = 24u << 20, reads = 4;
    VirtualStream *vs = create(static_cast<unsigned>(read_size * reads));
    auto p = peer(true, 4096);
    std::string all;
    for (size_t k = 0; k < reads; k++)
        all += "C\0"s + std::to_string(k) + "\0Streams\0read\0\""s + id_ + "\"\0"s + std::to_string(read_size) +
               "\0"s + tcftest::EOM;
    p->send_raw(all);
    p->send_msg("C\0y\0Locator\0sync\0"s);
    ASSERT_EQ(p->next(), "R\0y\0\0"s);
    auto other = peer();
    connect_to(other, id_);
    // Together the answers pass what a channel may have waiting to go out.
    EXPECT_EQ(add(vs, std::string(read_size * reads, 'x')), static_cast<int>(read_size * reads));
    // What was queued before the cut may still arrive; then the end.
    std::string m;
    for (size_t k = 0; k <= reads && m != "<EOS>" && m != "<EOF>"; k++)
        m = p->next();
    EXPECT_TRUE(m == "<EOS>" || m == "<EOF>") << m.substr(0, 40);
    sync([&] { virtual_stream_delete(vs); });
    other->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "3\0"s);
    EXPECT_EQ(other->next(), read_reply("r", "eHh4", 0, false));
    other->send_msg("C\0d\0Streams\0disconnect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(other->next(), "R\0d\0null\0"s);
    EXPECT_TRUE(eventually([] {
        size_t n = 0;
        sync([&] { n = tcf::streams_count(); });
        return n == 0;
    }));
}

// A "created" event that a subscriber's channel cannot take closes that
// channel, which unsubscribes it: every other subscriber still gets the
// event once.
TEST_F(Streams, ASubscriberCutOffByAnEventLeavesTheOthersTheirEvent)
{
    // The channel's writer takes one answer and stalls on the socket; the
    // next two wait in the channel's queue, close to what it may hold.
    const size_t first = 8u << 20, rest = 28u << 20;
    VirtualStream *backlog = create(static_cast<unsigned>(first + 2 * rest));
    auto full = peer(true, 4096);
    connect_to(full, id_);
    full->send_msg("C\0s\0Streams\0subscribe\0\"T\"\0"s);
    EXPECT_EQ(full->next(), "R\0s\0null\0"s);
    std::string all;
    for (size_t size : {first, rest, rest})
        all += "C\0r"s + std::to_string(size) + "\0Streams\0read\0\""s + id_ + "\"\0"s + std::to_string(size) + "\0"s +
               tcftest::EOM;
    full->send_raw(all);
    full->send_msg("C\0y\0Locator\0sync\0"s);
    ASSERT_EQ(full->next(), "R\0y\0\0"s);
    EXPECT_EQ(add(backlog, std::string(first, 'x')), static_cast<int>(first));
    ASSERT_TRUE(eventually([&] { return full->unread() > 0; }));
    EXPECT_EQ(add(backlog, std::string(2 * rest, 'x')), static_cast<int>(2 * rest));
    std::vector<std::unique_ptr<RawPeer>> others;
    for (int i = 0; i < 2; i++) {
        others.push_back(peer());
        others.back()->send_msg("C\0s\0Streams\0subscribe\0\"T\"\0"s);
        EXPECT_EQ(others.back()->next(), "R\0s\0null\0"s);
    }
    const std::string context(16u << 20, 'c');
    VirtualStream *vs = nullptr;
    sync([&] { EXPECT_EQ(virtual_stream_create("T", context.c_str(), 16, 0, on_stream, &log_, &vs), 0); });
    ASSERT_NE(vs, nullptr);
    char id[64];
    virtual_stream_get_id(vs, id, sizeof id);
    const std::string created = "E\0Streams\0created\0\"T\"\0\""s + id + "\"\0\""s + context + "\"\0"s;
    for (auto &o : others) {
        std::string got = o->next();
        EXPECT_TRUE(got == created) << got.substr(0, 60);
        o->send_msg("C\0y\0Locator\0sync\0"s);
        EXPECT_EQ(o->next(), "R\0y\0\0"s);
    }
    std::string m;
    for (int k = 0; k < 4 && m != "<EOS>" && m != "<EOF>"; k++)
        m = full->next();
    EXPECT_TRUE(m == "<EOS>" || m == "<EOF>") << m.substr(0, 40);
    sync([&] {
        virtual_stream_delete(vs);
        virtual_stream_delete(backlog);
    });
    for (auto &o : others)
        EXPECT_EQ(o->next(), "E\0Streams\0disposed\0\"T\"\0\""s + id + "\"\0"s);
}

}  // namespace
