// Channels over loopback TCP, checked byte for byte with a raw socket peer.
#include "tcf_channel_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_events.h"
#include "tcf_json.h"
#include "tcf_pathmap.h"
#include "test_peer.h"

namespace {

using namespace std::string_literals;
using tcftest::EOM;
using tcftest::EOS;
using tcftest::RawPeer;
using tcftest::Seen;

Seen *seen;

// Replies with raw bytes written as one block, escape bytes among them.
void raw_block(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_block_stream(&c->out, "\x03" "ab\x03\x03" "c\x03", 7);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void echo(char *token, Channel *c, void *data)
{
    char buf[256];
    json_read_string(&c->inp, buf, sizeof buf);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    seen->add(std::string("echo ") + buf + " " + static_cast<const char *>(data));
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    json_write_string(&c->out, buf);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void fail(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, set_errno(ERR_INV_CONTEXT, "no such thing"));
    write_stream(&c->out, MARKER_EOM);
}

// Commands left unanswered until the test answers them.
struct Held {
    Channel *c;
    std::string token;
};
std::vector<Held> held;
std::vector<int> answers_when_held;  // answers given before each hold arrived
int answers;

void hold(char *token, Channel *c, void *)
{
    json_test_char(&c->inp, MARKER_EOM);
    channel_lock(c);
    held.push_back(Held{c, token});
    answers_when_held.push_back(answers);
    seen->add("hold");
}

void answer_held(size_t n)
{
    for (size_t i = 0; i < n && !held.empty(); i++) {
        Held h = held.front();
        held.erase(held.begin());
        answers++;
        write_stringz(&h.c->out, "R");
        write_stringz(&h.c->out, h.token.c_str());
        write_errno(&h.c->out, 0);
        write_stream(&h.c->out, MARKER_EOM);
        channel_unlock(h.c);
    }
}

void on_event(Channel *c, void *data)
{
    int64_t n = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    seen->add(std::string("event ") + static_cast<const char *>(data) + " " + std::to_string(n));
}

void on_open(Channel *c)
{
    tcftest::track_open(c);
    seen->add("open " + std::to_string(c->peer_service_cnt) + " " +
              (c->peer_service_cnt > 1 ? c->peer_service_list[1] : ""));
}

void on_close(Channel *c)
{
    if (!tcftest::track_close(c))
        return;
    seen->add("close");
}

Channel *last_channel;
void remember(Channel *c)
{
    last_channel = c;
}

class Channels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        add_channel_open_listener(on_open);
        add_channel_open_listener(remember);
        add_channel_close_listener(on_close);
    }
    void SetUp() override
    {
        seen = &seen_;
        ini_events_queue();
        thread_ = std::thread([] { run_event_loop(); });
        sync([this] {
            proto_ = protocol_alloc();
            add_command_handler2(proto_, "Test", "echo", echo, const_cast<char *>("data"));
            add_command_handler2(proto_, "Test", "fail", fail, nullptr);
            add_command_handler2(proto_, "Test", "raw", raw_block, nullptr);
            add_command_handler2(proto_, "Test", "hold", hold, nullptr);
            add_event_handler2(proto_, "Raw", "tick", on_event, const_cast<char *>("tick"));
            bcg_ = broadcast_group_alloc();
            ini_path_map_service(proto_, bcg_);
            server_ = channel_server("TCP:127.0.0.1:0", proto_, bcg_);
        });
        ASSERT_NE(server_, nullptr);
        port_ = channel_server_port(server_);
    }
    void TearDown() override
    {
        tcftest::wait_channels_gone();
        sync([this] {
            channel_server_close(server_);
            broadcast_group_free(bcg_);
            protocol_release(proto_);
        });
        post_event([](void *) { cancel_event_loop(); }, nullptr);
        thread_.join();
    }
    template <typename F>
    void sync(F f)
    {
        tcftest::sync(f);
    }
    // A raw peer past the Hello exchange, with the server's channel known.
    std::unique_ptr<RawPeer> open_peer()
    {
        // Count this peer's own open, not an earlier one: a channel the
        // server has not opened yet would close after the test is over.
        int opened = seen_.count("open 2 Raw");
        auto p = std::make_unique<RawPeer>(port_);
        EXPECT_TRUE(p->ok());
        p->raw_hello = p->next();
        p->send_hello();
        EXPECT_TRUE(seen_.wait_for_count("open 2 Raw", opened + 1));
        return p;
    }
    Seen seen_;
    std::thread thread_;
    Protocol *proto_ = nullptr;
    BroadcastGroup *bcg_ = nullptr;
    ChannelServer *server_ = nullptr;
    int port_ = 0;
};

TEST_F(Channels, HelloListsTheServicesServed)
{
    auto p = open_peer();
    EXPECT_EQ(p->raw_hello, "E\0Locator\0Hello\0[\"Locator\",\"Test\",\"PathMap\",\"ZeroCopy\"]\0"s);
}

TEST_F(Channels, CommandsReachTheirHandlerAndRepliesAreExact)
{
    auto p = open_peer();
    p->send_msg("C\0" "17\0Test\0echo\0\"hi \\\"x\\\"\"\0"s);
    EXPECT_EQ(p->next(), "R\0" "17\0null\0\"hi \\\"x\\\"\"\0"s);
    EXPECT_TRUE(seen_.wait_for("echo hi \"x\" data"));
    p->send_msg("C\0t2\0Test\0fail\0"s);
    std::string r = p->next();
    EXPECT_EQ(r.substr(0, 22), "R\0t2\0{\"Code\":16,\"Time\""s);
    EXPECT_NE(r.find("\"Format\":\"no such thing\"}\0"s), std::string::npos);
}

TEST_F(Channels, UnknownServiceOrCommandGetsN)
{
    auto p = open_peer();
    p->send_msg("C\0a\0Nosuch\0echo\0\"x\"\0"s);
    EXPECT_EQ(p->next(), "N\0a\0"s);
    p->send_msg("C\0b\0Test\0nosuch\0"s);
    EXPECT_EQ(p->next(), "N\0b\0"s);
    // The channel still works.
    p->send_msg("C\0c\0Test\0echo\0\"y\"\0"s);
    EXPECT_EQ(p->next(), "R\0c\0null\0\"y\"\0"s);
}

TEST_F(Channels, PeerEventsProgressAndFlowControl)
{
    auto p = open_peer();
    p->send_msg("E\0Raw\0tick\0" "42\0"s);
    p->send_msg("E\0Raw\0unknown\0" "1\0"s);
    p->send_msg("F\0" "5\0"s);
    p->send_msg("P\0" "9\0" "1\0"s);
    p->send_msg("C\0z\0Test\0echo\0\"after\"\0"s);
    EXPECT_EQ(p->next(), "R\0z\0null\0\"after\"\0"s);
    EXPECT_TRUE(seen_.wait_for("event tick 42"));
    // The Hello is not given to the application's handlers.
    EXPECT_EQ(seen_.count("close"), 0);
}

TEST_F(Channels, EscapeByteTravelsBothWays)
{
    auto p = open_peer();
    // next() and send_msg() escape, so compare the unescaped forms.
    p->send_msg("C\0e\0Test\0echo\0\"a\x03" "b\"\0"s);
    EXPECT_EQ(p->next(), "R\0e\0null\0\"a\\u0003b\"\0"s);
    EXPECT_TRUE(seen_.wait_for("echo a\x03" "b data"));
    p->send_msg("C\0r\0Test\0raw\0"s);
    EXPECT_EQ(p->next(), "R\0r\0\x03" "ab\x03\x03" "c\x03\0"s);
}

TEST_F(Channels, CommandsBeforeTheHelloAreServed)
{
    RawPeer p(port_);
    ASSERT_TRUE(p.ok());
    p.send_msg("C\0" "1\0Test\0echo\0\"early\"\0"s);
    EXPECT_EQ(p.next().substr(0, 16), "E\0Locator\0Hello\0"s);
    EXPECT_EQ(p.next(), "R\0" "1\0null\0\"early\"\0"s);
}

TEST_F(Channels, EventsGoToEveryChannelOfTheGroup)
{
    auto a = open_peer();
    auto b = open_peer();
    sync([this] {
        write_stringz(&bcg_->out, "E");
        write_stringz(&bcg_->out, "Test");
        write_stringz(&bcg_->out, "happened");
        json_write_long(&bcg_->out, 5);
        write_stream(&bcg_->out, 0);
        write_stream(&bcg_->out, MARKER_EOM);
    });
    EXPECT_EQ(a->next(), "E\0Test\0happened\0" "5\0"s);
    EXPECT_EQ(b->next(), "E\0Test\0happened\0" "5\0"s);
}

TEST_F(Channels, MalformedInputClosesTheChannelOnly)
{
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"bad escape", "C\0x\0Test\0echo\0\x03\x07"s},
        {"raw block", "\x03\x03"s},
        {"unknown type", "X\0foo\0"s + EOM},
        {"no type separator", "CC"s + EOM},
        {"empty message", EOM},
        {"command without name", "C\0x\0Test\0"s + EOM},
        {"token too long", "C\0"s + std::string(300, 't') + "\0Test\0echo\0\"x\"\0"s + EOM},
        {"reply to nothing", "R\0" "99\0null\0"s + EOM},
        {"handler gets bad JSON", "C\0j\0Test\0echo\0{\0"s + EOM},
        {"bad hello", "E\0Locator\0Hello\0[1]\0"s + EOM},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(seen_.m);
            seen_.events.clear();
        }
        auto p = open_peer();
        p->send_raw(c.bytes);
        EXPECT_TRUE(p->closed_by_peer()) << c.name;
        EXPECT_TRUE(seen_.wait_for("close")) << c.name;
        EXPECT_EQ(seen_.count("close"), 1) << c.name;
    }
    // The server goes on.
    auto p = open_peer();
    p->send_msg("C\0ok\0Test\0echo\0\"z\"\0"s);
    EXPECT_EQ(p->next(), "R\0ok\0null\0\"z\"\0"s);
}

TEST_F(Channels, TruncatedMessageIsDroppedWithTheConnection)
{
    {
        auto p = open_peer();
        p->send_raw("C\0t\0Test\0echo\0\"never"s);
    }
    EXPECT_TRUE(seen_.wait_for("close"));
    sync([] {});
    EXPECT_EQ(seen_.count("echo never data"), 0);
}

TEST_F(Channels, OversizedMessageClosesTheChannel)
{
    auto p = open_peer();
    std::string huge(1 << 20, 'a');
    std::thread writer([&] {
        for (int i = 0; i < 17; i++)
            p->send_raw(huge);
    });
    EXPECT_TRUE(seen_.wait_for("close", 60));
    writer.join();
}

TEST_F(Channels, PeerEndOfStreamClosesOnce)
{
    auto p = open_peer();
    p->send_raw(EOS);
    EXPECT_TRUE(seen_.wait_for("close"));
    EXPECT_TRUE(p->closed_by_peer());
    sync([] {});
    EXPECT_EQ(seen_.count("close"), 1);
}

TEST_F(Channels, LockedChannelOutlivesCloseAndDropsWrites)
{
    auto p = open_peer();
    Channel *c = nullptr;
    sync([&] {
        c = last_channel;
        channel_lock(c);
    });
    p.reset();
    EXPECT_TRUE(seen_.wait_for("close"));
    sync([&] {
        EXPECT_TRUE(is_channel_closed(c));
        EXPECT_EQ(c->state, CHANNEL_STATE_DISCONNECTED);
        write_stringz(&c->out, "R");
        write_stringz(&c->out, "1");
        write_stream(&c->out, MARKER_EOM);
        channel_unlock(c);
    });
}

struct ReplyLog {
    std::vector<std::string> got;
};

void on_reply(Channel *c, void *arg, int error)
{
    std::string s = "err " + std::to_string(get_error_code(error));
    if (!error) {
        int err = read_errno(&c->inp);
        json_test_char(&c->inp, 0);
        char buf[64];
        json_read_string(&c->inp, buf, sizeof buf);
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
        s += " report " + std::to_string(get_error_code(err)) + " data " + buf;
    }
    seen->add(s);
}

TEST_F(Channels, OutgoingCommandsGetExactlyOneAnswer)
{
    auto p = open_peer();
    Channel *c = nullptr;
    sync([&] {
        c = last_channel;
        protocol_send_command(c, "Raw", "do", on_reply, nullptr);
        json_write_string(&c->out, "arg");
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
        protocol_send_command(c, "Raw", "nosuch", on_reply, nullptr);
        write_stream(&c->out, MARKER_EOM);
        protocol_send_command(c, "Raw", "pending", on_reply, nullptr);
        write_stream(&c->out, MARKER_EOM);
    });
    std::string c1 = p->next(), c2 = p->next(), c3 = p->next();
    ASSERT_EQ(c1.substr(0, 2), "C\0"s);
    std::string tok1 = c1.substr(2, c1.find('\0', 2) - 2);
    EXPECT_EQ(c1, "C\0"s + tok1 + "\0Raw\0do\0\"arg\"\0"s);
    std::string tok2 = c2.substr(2, c2.find('\0', 2) - 2);
    EXPECT_EQ(c2, "C\0"s + tok2 + "\0Raw\0nosuch\0"s);
    p->send_msg("R\0"s + tok1 + "\0null\0\"result\"\0"s);
    p->send_msg("N\0"s + tok2 + "\0"s);
    EXPECT_TRUE(seen_.wait_for("err 0 report 0 data result"));
    EXPECT_TRUE(seen_.wait_for("err " + std::to_string(ERR_INV_COMMAND)));
    // The third is answered by the close.
    p.reset();
    EXPECT_TRUE(seen_.wait_for("err " + std::to_string(ERR_CHANNEL_CLOSED)));
    sync([] {});
    EXPECT_EQ(seen_.count("err " + std::to_string(ERR_CHANNEL_CLOSED)), 1);
    (void)c3;
}

TEST_F(Channels, CommandOnAClosedChannelFailsLater)
{
    auto p = open_peer();
    Channel *c = nullptr;
    sync([&] {
        c = last_channel;
        channel_lock(c);
        channel_close(c);
        protocol_send_command(c, "Raw", "late", on_reply, nullptr);
        write_stream(&c->out, MARKER_EOM);
        // Not from inside the call.
        EXPECT_EQ(seen->count("err " + std::to_string(ERR_CHANNEL_CLOSED)), 0);
    });
    EXPECT_TRUE(seen_.wait_for("err " + std::to_string(ERR_CHANNEL_CLOSED)));
    sync([&] { channel_unlock(c); });
}

TEST_F(Channels, TwoLayerChannelsTalk)
{
    Channel *client = nullptr;
    Protocol *cp = nullptr;
    sync([&] {
        cp = protocol_alloc();
        client = channel_connect(("TCP:127.0.0.1:" + std::to_string(port_)).c_str(), cp, nullptr);
    });
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(seen_.wait_for("open 4 Test"));
    EXPECT_TRUE(seen_.wait_for("open 2 ZeroCopy"));
    sync([&] {
        protocol_send_command(client, "Test", "echo", on_reply, nullptr);
        json_write_string(&client->out, "ping");
        write_stream(&client->out, 0);
        write_stream(&client->out, MARKER_EOM);
    });
    EXPECT_TRUE(seen_.wait_for("err 0 report 0 data ping"));
    sync([&] {
        channel_close(client);
        protocol_release(cp);
    });
    EXPECT_TRUE(seen_.wait_for("close"));
}

TEST_F(Channels, ConnectFailureIsReported)
{
    Channel *c = reinterpret_cast<Channel *>(1);
    sync([&] {
        Protocol *p = protocol_alloc();
        c = channel_connect("TCP:127.0.0.1:1", p, nullptr);
        protocol_release(p);
    });
    EXPECT_EQ(c, nullptr);
    sync([&] { EXPECT_EQ(channel_server("UDP:1", proto_, nullptr), nullptr); });
}

// A port number past 65535 names no port: it must not wrap round to
// another peer's (ours, here).
TEST_F(Channels, PortsBeyondTheRangeAreRefused)
{
    for (unsigned long long extra : {65536ull, 65536ull * 65536ull}) {
        std::string url = "TCP:127.0.0.1:" + std::to_string(port_ + extra);
        Channel *c = nullptr;
        int err = 0;
        ChannelServer *s = nullptr;
        sync([&] {
            errno = 0;
            c = channel_connect(url.c_str(), proto_, nullptr);
            err = errno;
            if (c)
                channel_close(c);
            s = channel_server(("TCP:127.0.0.1:" + std::to_string(65536 + extra)).c_str(), proto_, nullptr);
            if (s)
                channel_server_close(s);
        });
        EXPECT_EQ(c, nullptr) << url;
        EXPECT_EQ(err, EINVAL) << url;
        EXPECT_EQ(s, nullptr) << url;
    }
}

int open_fds()
{
    int n = 0;
    for (int fd = 0; fd < 4096; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

TEST_F(Channels, ManyPeersComeAndGoWithoutLeakingDescriptors)
{
    int before = open_fds();
    for (int round = 0; round < 3; round++) {
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < 8; i++)
            peers.push_back(open_peer());
        for (auto &p : peers) {
            p->send_msg("C\0m\0Test\0echo\0\"m\"\0"s);
            EXPECT_EQ(p->next(), "R\0m\0null\0\"m\"\0"s);
        }
    }
    tcftest::wait_channels_gone();
    sync([] {});
    EXPECT_EQ(open_fds(), before);
}

// A peer's get lists its channel's own map; the host's rules are the
// host's.
TEST_F(Channels, PathMapGetListsTheChannelsRules)
{
    auto *src = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    auto *dst = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    src->name = loc_strdup("Source");
    src->value = loc_strdup("\"a;b\"");
    src->next = dst;
    dst->name = loc_strdup("Destination");
    dst->value = loc_strdup("\"c\"");
    PathMapRule *r = nullptr;
    sync([&] { r = create_path_mapping(src); });
    auto p = open_peer();
    p->send_msg("C\0g\0PathMap\0get\0"s);
    EXPECT_EQ(p->next(), "R\0g\0null\0[]\0"s);
    p->send_msg("C\0s\0PathMap\0set\0[{\"Source\":\"a;b\",\"Destination\":\"c\"}]\0"s);
    EXPECT_EQ(p->next(), "R\0s\0null\0"s);
    EXPECT_EQ(p->next(), "E\0PathMap\0changed\0"s);
    p->send_msg("C\0g\0PathMap\0get\0"s);
    EXPECT_EQ(p->next(), "R\0g\0null\0[{\"Source\":\"a;b\",\"Destination\":\"c\"}]\0"s);
    int host_rules = 0;
    sync([&] {
        host_rules = path_map_rule_count();
        delete_path_mapping(r);
    });
    EXPECT_EQ(host_rules, 1);
}

TEST_F(Channels, SyncIsAnsweredAfterEveryEarlierCommand)
{
    auto p = open_peer();
    // The error field is there, empty, with its 0 byte.
    p->send_msg("C\0s0\0Locator\0sync\0"s);
    EXPECT_EQ(p->next(), "R\0s0\0\0"s);
    p->send_msg("C\0h1\0Test\0hold\0"s);
    p->send_msg("C\0s1\0Locator\0sync\0"s);
    p->send_msg("C\0e1\0Test\0echo\0\"x\"\0"s);
    p->send_msg("C\0s2\0Locator\0sync\0"s);
    // The echo does not wait for the held command; the syncs do.
    EXPECT_EQ(p->next(), "R\0e1\0null\0\"x\"\0"s);
    sync([] { answer_held(1); });
    EXPECT_EQ(p->next(), "R\0h1\0null\0"s);
    EXPECT_EQ(p->next(), "R\0s1\0\0"s);
    EXPECT_EQ(p->next(), "R\0s2\0\0"s);
}

TEST_F(Channels, ATokenWithTheEscapeByteIsSettledByItsReply)
{
    auto p = open_peer();
    struct Case {
        const char *what;
        std::string command, reply;
    } cases[] = {
        {"result", "C\0t\x03" "k\0Test\0echo\0\"x\"\0"s, "R\0t\x03" "k\0null\0\"x\"\0"s},
        {"unknown command", "C\0\x03" "u\x03\0Nosuch\0x\0"s, "N\0\x03" "u\x03\0"s},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        p->send_msg(k.command);
        EXPECT_EQ(p->next(), k.reply);
        // A sync waits only for commands still open.
        p->send_msg("C\0s\0Locator\0sync\0"s);
        EXPECT_EQ(p->next(), "R\0s\0\0"s);
    }
}

TEST_F(Channels, AgentIdAndRedirect)
{
    auto p = open_peer();
    p->send_msg("C\0a\0Locator\0getAgentID\0"s);
    std::string id = "\""s + locator_agent_id() + "\""s;
    EXPECT_EQ(p->next(), "R\0a\0null\0"s + id + "\0"s);
    EXPECT_EQ(id.size(), 38u);
    std::string me = "\"TCP:127.0.0.1:" + std::to_string(port_) + "\"";
    const std::string ok[] = {me, "{\"ID\":" + me + "}", "{\"Name\":\"x\",\"AgentID\":" + id + "}"};
    for (const std::string &peer : ok) {
        p->send_msg("C\0r\0Locator\0redirect\0"s + peer + "\0"s);
        EXPECT_EQ(p->next(), "R\0r\0null\0"s) << peer;
    }
    for (const std::string &peer : {"\"TCP:192.0.2.1:1\""s, "{}"s, "null"s}) {
        p->send_msg("C\0u\0Locator\0redirect\0"s + peer + "\0"s);
        std::string r = p->next();
        EXPECT_EQ(r.substr(0, 14), "R\0u\0{\"Code\":7,"s) << peer << ": " << r;
    }
}

// Each channel has its own map, beside the host's rules: a set replaces
// only the setter's, and the map goes with its channel.
TEST_F(Channels, PathMapSetReplacesTheChannelsRulesAndTellsTheGroup)
{
    const std::string rule = "{\"Source\":\"/a\",\"Destination\":\"/b\",\"N\":[1,{\"x\":null}]}";
    auto *src = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    src->name = loc_strdup("Source");
    src->value = loc_strdup("\"/host\"");
    PathMapRule *own = nullptr;
    sync([&] { own = create_path_mapping(src); });
    auto p = open_peer();
    auto q = open_peer();
    // Looked at after the map's own close listener, which came first.
    static Channel *watched;
    static int rules_at_close;
    // Read on the dispatch thread, after q's open listeners have all run.
    sync([] { watched = last_channel; });
    rules_at_close = -1;
    add_channel_close_listener([](Channel *c) {
        if (c == watched)
            rules_at_close = path_map_channel_rule_count(c);
    });
    q->send_msg("C\0s\0PathMap\0set\0[{\"Source\":\"/q\"}]\0"s);
    EXPECT_EQ(q->next(), "R\0s\0null\0"s);
    EXPECT_EQ(q->next(), "E\0PathMap\0changed\0"s);
    EXPECT_EQ(p->next(), "E\0PathMap\0changed\0"s);
    p->send_msg("C\0s\0PathMap\0set\0[{\"Source\":\"/a\", \"Destination\":\"/b\",\"N\":[1,{\"x\":null}]},null]\0"s);
    EXPECT_EQ(p->next(), "R\0s\0null\0"s);
    EXPECT_EQ(p->next(), "E\0PathMap\0changed\0"s);
    EXPECT_EQ(q->next(), "E\0PathMap\0changed\0"s);
    p->send_msg("C\0g\0PathMap\0get\0"s);
    EXPECT_EQ(p->next(), "R\0g\0null\0["s + rule + "]\0"s);
    q->send_msg("C\0g\0PathMap\0get\0"s);
    EXPECT_EQ(q->next(), "R\0g\0null\0[{\"Source\":\"/q\"}]\0"s);
    int host = 0, of_q = 0;
    std::string source;
    sync([&] {
        host = path_map_rule_count();
        of_q = path_map_channel_rule_count(watched);
        source = get_path_map_rule_attribute(path_map_channel_rule_at(watched, 0), "Source");
    });
    EXPECT_EQ(host, 1);
    EXPECT_EQ(of_q, 1);
    EXPECT_EQ(source, "\"/q\"");
    p->send_msg("C\0e\0PathMap\0set\0[]\0"s);
    EXPECT_EQ(p->next(), "R\0e\0null\0"s);
    p->send_msg("C\0g\0PathMap\0get\0"s);
    EXPECT_EQ(p->next().substr(0, 4), "E\0Pa"s);
    EXPECT_EQ(p->next(), "R\0g\0null\0[]\0"s);
    q->send_msg("C\0g\0PathMap\0get\0"s);
    EXPECT_EQ(q->next().substr(0, 4), "E\0Pa"s);
    EXPECT_EQ(q->next(), "R\0g\0null\0[{\"Source\":\"/q\"}]\0"s);
    // q's map goes with its channel; the host's rule stays.
    q.reset();
    p.reset();
    tcftest::wait_channels_gone();
    sync([&] {
        host = path_map_rule_count();
        delete_path_mapping(own);
    });
    EXPECT_EQ(host, 1);
    EXPECT_EQ(rules_at_close, 0);
}

TEST_F(Channels, AFloodingPeerIsHeldInItsOwnSocket)
{
    auto p = open_peer();
    sync([] {
        held.clear();
        answers_when_held.clear();
        answers = 0;
    });
    const int flood = 200;
    std::string all;
    for (int i = 0; i < flood; i++) {
        std::string m = "C\0"s + std::to_string(i) + "\0Test\0hold\0"s;
        all += m + EOM;
    }
    p->send_raw(all);
    // No more commands are taken than the bound lets in.
    ASSERT_TRUE(seen_.wait_for_count("hold", 64)) << seen_.count("hold");
    // Another peer is served meanwhile.
    auto q = open_peer();
    q->send_msg("C\0q\0Test\0echo\0\"q\"\0"s);
    EXPECT_EQ(q->next(), "R\0q\0null\0\"q\"\0"s);
    for (int answered = 0; answered < flood;) {
        size_t n = 0;
        sync([&] {
            n = held.size();
            answer_held(n);
        });
        answered += static_cast<int>(n);
        for (size_t i = 0; i < n; i++)
            EXPECT_NE(p->next().substr(0, 2), "<T"s);
        if (n == 0) {
            ASSERT_TRUE(seen_.wait_for_count("hold", answered + 1));
        }
    }
    sync([&] {
        ASSERT_EQ(answers_when_held.size(), static_cast<size_t>(flood));
        // Every command past the bound arrived only after earlier ones were answered.
        for (int i = 64; i < flood; i++)
            EXPECT_GE(answers_when_held[i], i - 63) << i;
    });
}

}  // namespace
