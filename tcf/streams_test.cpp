// The Streams service over loopback TCP with a raw peer.
#include "tcf_vstreams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tcf_channel_tcp.h"
#include "tcf_errors.h"
#include "tcf_events.h"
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

void on_close(Channel *c)
{
    tcftest::track_close(c);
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
        });
        ASSERT_NE(server_, nullptr);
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
    std::unique_ptr<RawPeer> peer()
    {
        auto p = std::make_unique<RawPeer>(channel_server_port(server_));
        EXPECT_EQ(p->next().substr(0, 16), "E\0Locator\0Hello\0"s);
        p->send_hello();
        return p;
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

TEST_F(Streams, ConnectedReaderGetsBackPressure)
{
    VirtualStream *vs = create(4);
    auto p = peer();
    p->send_msg("C\0c\0Streams\0connect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0c\0null\0"s);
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
    p->send_msg("C\0c\0Streams\0connect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0c\0null\0"s);
    EXPECT_EQ(add(vs, "abcdef"), 4);
    EXPECT_EQ(overflow(vs, "ef"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A writer that can wait still waits.
    EXPECT_EQ(add(vs, "ef"), 0);
    EXPECT_EQ(overflow(vs, "ef"), 2);
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 2, false));
    // Having just read, the reader holds the writer back again.
    EXPECT_EQ(overflow(vs, "abcdef"), 4);
    EXPECT_EQ(overflow(vs, "ef"), 0);
    sync([&] { virtual_stream_delete(vs); });
}

TEST_F(Streams, WithoutReaderOverflowIsCountedAsLost)
{
    VirtualStream *vs = create(4);
    EXPECT_EQ(add(vs, "abcdef"), 6);
    auto p = peer();
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 2, false));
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
    p->send_msg("C\0c\0Streams\0connect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0c\0null\0"s);
    add(vs, "xyz");
    sync([&] { virtual_stream_delete(vs); });
    p->send_msg("C\0r\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    EXPECT_EQ(p->next(), read_reply("r", "eHl6", 0, true));
    p->send_msg("C\0q\0Streams\0read\0\""s + id_ + "\"\0" "10\0"s);
    std::string r = p->next();
    EXPECT_EQ(r.substr(0, 14), "R\0q\0{\"Code\":16"s) << r;
}

TEST_F(Streams, TailPastTheBufferReachesAConnectedReaderWhole)
{
    VirtualStream *vs = create(4);
    auto p = peer();
    p->send_msg("C\0c\0Streams\0connect\0\""s + id_ + "\"\0"s);
    EXPECT_EQ(p->next(), "R\0c\0null\0"s);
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
    EXPECT_EQ(p->next(), read_reply("r", "YWJjZA==", 2, false));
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
        p->send_msg("C\0c\0Streams\0connect\0\""s + id_ + "\"\0"s);
        EXPECT_EQ(p->next(), "R\0c\0null\0"s);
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
    std::string r = q->next();
    EXPECT_EQ(r.substr(0, 14), "R\0r\0{\"Code\":16"s) << r.substr(0, 40);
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
    struct Case {
        std::string msg;
        std::string code;
    } cases[] = {
        {"C\0a\0Streams\0read\0\"VS999\"\0" "1\0"s, "16"},
        {"C\0b\0Streams\0connect\0\"nosuch\"\0"s, "16"},
        {"C\0c\0Streams\0read\0\""s + id_ + "\"\0" "0\0"s, "15"},
        {"C\0d\0Streams\0write\0\""s + id_ + "\"\0" "1\0\"eA==\"\0"s, "23"},
        {"C\0e\0Streams\0eos\0\""s + id_ + "\"\0"s, "23"},
    };
    for (const Case &c : cases) {
        p->send_msg(c.msg);
        std::string r = p->next();
        std::string tok = c.msg.substr(2, 1);
        EXPECT_EQ(r.substr(0, 12 + c.code.size()), "R\0"s + tok + "\0{\"Code\":"s + c.code) << r;
    }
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

}  // namespace
