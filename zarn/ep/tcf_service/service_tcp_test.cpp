// The service over loopback TCP, driven by a raw peer: order of replies
// and events, owners per channel and the cleanup when one closes.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_leb128.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

#include "tcf.h"
#include "test_peer.h"

namespace {

using namespace std::string_literals;
using tcftest::RawPeer;

// A file of this process's own, so that runs testing at once never share one.
std::string scratch(const char *name)
{
    return testing::TempDir() + name + "." + std::to_string(getpid());
}

int port;
Protocol *protocol;
// The server's side of the newest raw peer (its Hello names "Raw").
std::atomic<Channel *> raw_channel{nullptr};

void note_raw(Channel *c)
{
    for (int i = 0; i < c->peer_service_cnt; i++)
        if (strcmp(c->peer_service_list[i], "Raw") == 0)
            raw_channel = c;
}

// Fields of a message split at the 0 bytes.
std::vector<std::string> fields(const std::string &m)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i = 0; i < m.size(); i++) {
        if (m[i] == 0) {
            f.push_back(m.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < m.size())
        f.push_back(m.substr(start));
    return f;
}

struct Peer {
    Peer() : raw(port)
    {
        raw.next();
        raw.send_hello();
        // Once the server has its Hello, the peer's channel is known.
        cmd("listEps");
        channel = raw_channel;
    }
    // Sends a command and gives the fields of its reply; events met on the
    // way are kept.
    std::vector<std::string> cmd(const std::string &name, std::vector<std::string> args = {})
    {
        std::string tok = std::to_string(++token);
        std::string m = "C\0"s + tok + "\0Zarn\0"s + name + "\0"s;
        for (auto &a : args)
            m += a + "\0"s;
        raw.send_msg(m);
        for (;;) {
            std::string r = raw.next();
            if (r.rfind("E\0"s, 0) == 0) {
                events.push_back(r);
                continue;
            }
            auto f = fields(r);
            if (f.size() >= 2 && f[1] == tok)
                return f;
            if (r[0] == '<')
                return {r};
        }
    }
    std::string create()
    {
        auto r = cmd("configCreate", {"null"});
        return r.size() > 3 ? r[3] : "";
    }
    // The next event named name, from those met so far or still to come.
    std::string wait_event(const std::string &name)
    {
        for (;;) {
            for (size_t i = 0; i < events.size(); i++) {
                auto f = fields(events[i]);
                if (f.size() > 2 && f[2] == name) {
                    std::string e = events[i];
                    events.erase(events.begin() + (long)i);
                    return e;
                }
            }
            std::string m = raw.next();
            if (m.empty() || m[0] == '<')
                return m;
            events.push_back(m);
        }
    }
    RawPeer raw;
    Channel *channel = nullptr;
    int token = 0;
    std::vector<std::string> events;
};

class Service : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        add_channel_open_listener(tcftest::track_open);
        add_channel_open_listener(note_raw);
        add_channel_close_listener([](Channel *c) { tcftest::track_close(c); });
        ini_events_queue();
        dispatch = std::thread([] { run_event_loop(); });
        tcftest::sync([] {
            Protocol *proto = protocol_alloc();
            protocol = proto;
            ini_streams_service(proto);
            ini_zarn_config_service(proto);
            register_common_EPs();
            group = broadcast_group_alloc();
            server = channel_server("TCP:127.0.0.1:0", proto, group);
            port = server ? channel_server_port(server) : 0;
        });
        ASSERT_NE(port, 0);
    }
    // The loop ends only once every peer's close has been handled, so no
    // channel outlives the test program's own objects.
    static void TearDownTestSuite();
    static std::thread dispatch;
    static ChannelServer *server;
    static BroadcastGroup *group;
};

std::thread Service::dispatch;
ChannelServer *Service::server;
BroadcastGroup *Service::group;

size_t count_configs(Peer &p)
{
    auto r = p.cmd("listConfigs");
    if (r.size() < 4 || r[3] == "[]")
        return 0;
    size_t n = 1;
    for (char c : r[3])
        n += c == ',';
    return n;
}

// Polls until the cleanup after a close has run.
bool wait_configs(Peer &p, size_t n)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        if (count_configs(p) == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count_configs(p) == n;
}

void Service::TearDownTestSuite()
{
    {
        Peer p;
        wait_configs(p, 0);
    }
    tcftest::wait_channels_gone();
    tcftest::sync([] {
        channel_server_close(server);
        broadcast_group_free(group);
    });
    post_event([](void *) { cancel_event_loop(); }, nullptr);
    dispatch.join();
}

TEST_F(Service, ReplyComesBeforeTheEventsOfItsCommand)
{
    Peer p;
    std::string h = p.create();
    auto timer = p.cmd("epCreate", {h, "\"zarn_timer\"", "null"});
    ASSERT_EQ(timer.size(), 5u);
    auto print = p.cmd("epCreate", {h, "\"print\"", "null"});
    ASSERT_EQ(print.size(), 5u);
    EXPECT_EQ(print[4], "[]");
    ASSERT_EQ(p.cmd("epConnect", {h, timer[3], print[3]})[2], "null");
    p.events.clear();
    ASSERT_EQ(p.cmd("configStart", {h})[2], "null");
    EXPECT_TRUE(p.events.empty());
    std::string e = p.raw.next();
    EXPECT_EQ(fields(e)[2], "epStarted");
    // A started instance cannot be deleted: the library's status.
    auto del = p.cmd("epDelete", {h, timer[3]});
    EXPECT_NE(del[2].find("\"AltCode\":8"), std::string::npos) << del[2];
    EXPECT_EQ(p.cmd("configDelete", {h})[2], "null");
}

TEST_F(Service, HandlesAndArgumentErrors)
{
    Peer p;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string code;
        std::string format;
    } cases[] = {
        {"configDelete", {"\"AC1\""}, "\"Code\":22", "Unable to find requested Configuration"},
        {"configDelete", {"\"BC1\""}, "\"Code\":1", "Incorrectly formatted Config handle"},
        {"configDelete", {"\"AC123456789012345678901\""}, "\"Code\":1", "Incorrectly formatted Config handle"},
        {"describeConfig", {"\"AC1\""}, "\"Code\":22", "Requested instrument not found"},
        {"configStart", {"[\"AC1\"]"}, "\"Code\":2", ""},
        {"describeEp", {"\"nosuch\""}, "\"Code\":22", "Unable to find requested EP specification"},
        {"epDelete", {"\"AC1\"", "\"XP1\""}, "\"Code\":1", "Incorrectly formatted victim EP handle"},
        {"epConnect", {"\"AC1\"", "\"EP1\"", "\"XP1\""}, "\"Code\":1", "Incorrectly formatted sink handle"},
    };
    for (const Case &c : cases) {
        auto r = p.cmd(c.name, c.args);
        ASSERT_GE(r.size(), 3u) << c.name;
        EXPECT_NE(r[2].find(c.code), std::string::npos) << c.name << " " << r[2];
        EXPECT_NE(r[2].find("\"Format\":\"" + c.format), std::string::npos) << c.name << " " << r[2];
    }
    // A missing 0 byte after the argument.
    p.raw.send_msg("C\0x\0Zarn\0configDelete\0\"AC1\""s);
    auto r = fields(p.raw.next());
    EXPECT_NE(r[2].find("\"Code\":2"), std::string::npos);
}

// A failure found under the library lock replies with its error chain:
// each message newest first, then the code's text, then the system's text
// when there is one, each piece after ", due to\n\t" (as it travels in
// JSON).
TEST_F(Service, ErrorRepliesCarryTheWholeChain)
{
    Peer p;
    std::string h = p.create();
    const std::string due = ", due to\\u000a\\u0009";
    struct Case {
        std::string spec;
        std::string settings;
        std::string format;
    } cases[] = {
        {"file_stream_reader", "[[\"filename\",\"/nonexistent/f\"]]",
         "Unable to create EP 'file_stream_reader'" + due + "Unable to open file \\\"/nonexistent/f\\\"" + due +
             "logic error" + due + "No such file or directory"},
        {"zarn_aggregator", "[[\"add_actions\",[[\"ev\",\"\",\"\",\"snapshot\"]]]]",
         "Unable to create EP 'zarn_aggregator'" + due + "add_actions.length = 4" + due + "logic error"},
        {"zarn_aggregator", "[[\"add_actions\",[[\"zarn.stop\",\"\",\"\",\"nosuch\",\"\"]]]]",
         "Unable to create EP 'zarn_aggregator'" + due + "Action add failed: <zarn.stop> <> <> <nosuch> <>" + due +
             "Unknown action operation \\\"nosuch\\\"" + due + "syntax error"},
    };
    for (const Case &c : cases) {
        auto r = p.cmd("epCreate", {h, "\"" + c.spec + "\"", c.settings});
        ASSERT_GE(r.size(), 3u) << c.spec;
        EXPECT_NE(r[2].find("\"Format\":\"" + c.format + "\""), std::string::npos) << c.format << "\n" << r[2];
    }
    p.cmd("configDelete", {h});
}

TEST_F(Service, UnknownSettingCreatesNothing)
{
    Peer p;
    std::string h = p.create();
    auto r = p.cmd("epCreate", {h, "\"print\"", "[[\"nosuch\",1]]"});
    EXPECT_NE(r[2].find("\"Code\":2"), std::string::npos);
    // A bad byte after the settings: refused before anything is made.
    p.raw.send_msg("C\0t\0Zarn\0epCreate\0"s + h + "\0\"print\"\0null x"s);
    EXPECT_NE(fields(p.raw.next())[2].find("\"Code\":2"), std::string::npos);
    EXPECT_EQ(p.cmd("describeConfig", {h})[3], "{\"name\":\"\",\"ep_instances\":[],\"state\":\"RUNNING\"}");
    p.cmd("configDelete", {h});
}

TEST_F(Service, CloseDeletesExactlyThatChannelsConfigurations)
{
    Peer b;
    size_t before = count_configs(b);
    std::string kept = b.create();
    {
        Peer a;
        a.create();
        a.create();
        EXPECT_EQ(count_configs(b), before + 3);
    }
    EXPECT_TRUE(wait_configs(b, before + 1));
    EXPECT_EQ(b.cmd("describeConfig", {kept})[2], "null");
    b.cmd("configDelete", {kept});
}

TEST_F(Service, CreateRacingACloseLeavesNothingBehind)
{
    Peer b;
    size_t before = count_configs(b);
    for (int i = 0; i < 100; i++) {
        RawPeer a(port);
        a.next();
        a.send_hello();
        a.send_msg("C\0" "1\0Zarn\0configCreate\0null\0"s);
    }
    EXPECT_TRUE(wait_configs(b, before));
}

TEST_F(Service, LocalConfigurationIsListedButNotChanged)
{
    zarn_instrument *local;
    zarn_lock();
    ASSERT_EQ(zarn_instrument_create("local", &local), 0);
    zarn_unlock();
    std::string h = "\"AC" + std::to_string((unsigned long)(uintptr_t)local) + "\"";
    Peer p;
    EXPECT_NE(p.cmd("listConfigs")[3].find(h), std::string::npos);
    EXPECT_NE(p.cmd("describeConfig", {h})[3].find("\"local\""), std::string::npos);
    for (const char *c : {"configDelete", "configStart", "configStop"})
        EXPECT_NE(p.cmd(c, {h})[2].find("\"Code\":22"), std::string::npos) << c;
    zarn_lock();
    EXPECT_EQ(zarn_instrument_delete(local), 0);
    zarn_unlock();
}

bool has(const std::vector<std::string> &r, const std::string &text)
{
    return r.size() > 2 && r[2].find(text) != std::string::npos;
}

TEST_F(Service, SettingsEventsAndInjection)
{
    Peer p;
    std::string h = p.create();
    // A workarea field that is no setting cannot be written at creation.
    EXPECT_TRUE(has(p.cmd("epCreate", {h, "\"file_stream_writer\"", "[[\"out\", 1]]"}), "\"Code\":2"));
    auto timer = p.cmd("epCreate", {h, "\"zarn_timer\"", "[ [ \"interval\" , 10 ] ]"});
    ASSERT_EQ(timer.size(), 5u);
    std::string file = scratch("service_tcp_test.zlog");
    auto fsw = p.cmd("epCreate", {h, "\"file_stream_writer\"", "[[\"filename\",\"" + file + "\"]]"});
    ASSERT_EQ(fsw.size(), 5u) << fsw[2];
    EXPECT_TRUE(has(p.cmd("epSettingSet", {h, fsw[3], "[[\"out\",1]]"}), "attempting to set a non-parameter"));
    EXPECT_TRUE(has(p.cmd("epSettingSet", {h, "\"XP1\"", "null"}), "Incorrectly formatted EP handle"));
    auto set = p.cmd("epSettingSet", {h, timer[3], "[[\"interval\",5]]"});
    ASSERT_EQ(set.size(), 4u);
    EXPECT_EQ(set[2], "null");
    EXPECT_EQ(set[3], "[]");

    auto bad = p.cmd("eventEnable", {h, timer[3], "[\"t[zarn.wildcard]\"]"});
    EXPECT_TRUE(has(bad, "Unable to enable event")) << bad[2];
    EXPECT_TRUE(has(p.cmd("eventEnable", {h, timer[3], "[\"S[\"]"}), "Unable to parse type"));
    EXPECT_EQ(p.cmd("eventEnable", {h, timer[3], "[\"t[zarn_timer.interval_changed]\"]"})[2], "null");
    EXPECT_EQ(p.cmd("eventDisable", {h, timer[3], "[\"t[zarn_timer.interval_changed]\"]"})[2], "null");

    std::string type = "\"t[zarn_timer.interval_changed]\"";
    EXPECT_TRUE(has(p.cmd("epInjectEvent", {h, timer[3], type, "{\"interval\": 5}"}), "error injecting event"));
    EXPECT_TRUE(has(p.cmd("epInjectEvent", {h, timer[3], type, "{\"nosuch\":[1,{\"a\":2}],\"interval\":5}"}),
                    "error parsing parameters"));
    EXPECT_TRUE(has(p.cmd("epInjectEvent", {h, timer[3], type, "{\"interval\":\"x\"}"}), "error parsing parameters"));
    // JSON that is no object is the reader's code, without a message.
    for (const char *data : {"5", "[1]", "{\"interval\":1"}) {
        auto r = p.cmd("epInjectEvent", {h, timer[3], type, data});
        EXPECT_TRUE(has(r, "\"Code\":2,")) << data << " " << r[2];
        EXPECT_FALSE(has(r, "error parsing parameters")) << data;
    }
    EXPECT_TRUE(has(p.cmd("epInjectEvent", {h, timer[3], "\"t[zarn_timer.timer]\"", "{}"}),
                    "error dispatching event type"));
    // The channel still reads commands after the refused objects.
    EXPECT_EQ(p.cmd("describeConfig", {h})[2], "null");
    EXPECT_EQ(p.cmd("configDelete", {h})[2], "null");
    unlink(file.c_str());
}

// A command of the Streams service; events met on the way are skipped.
std::vector<std::string> streams_cmd(Peer &p, const std::string &name, const std::string &arg)
{
    std::string tok = std::to_string(++p.token);
    p.raw.send_msg("C\0"s + tok + "\0Streams\0"s + name + "\0"s + arg + "\0"s);
    for (;;) {
        auto f = fields(p.raw.next());
        if (f.size() >= 2 && f[0] != "E" && f[1] == tok)
            return f;
        if (f.empty() || f[0][0] == '<')
            return f;
    }
}

// Reads the stream up to its end; false when a reply is not a read's.
bool read_to_eos(Peer &p, const std::string &id, std::string &bytes, uint64_t &lost)
{
    for (int i = 0; i < 10000; i++) {
        auto f = streams_cmd(p, "read", id + "\0"s + "4096");
        if (f.size() < 6)
            return false;
        ByteArrayInputStream b;
        InputStream *inp = create_byte_array_input_stream(&b, f[2].data(), f[2].size());
        char *data;
        size_t n;
        json_read_binary(inp, &data, &n);
        bytes.append(data ? data : "", n);
        loc_free(data);
        lost += std::stoull(f[4]);
        if (f[5] == "true")
            return true;
    }
    return false;
}

// The object a handle names, in this same process.
template <typename T>
T *object_of(const std::string &handle)
{
    return reinterpret_cast<T *>((uintptr_t)std::stoull(handle.substr(3, handle.size() - 4)));
}

// The records of an event stream: data records per id; false unless the
// header comes first, every record is whole and every id is described
// before its first data record.
bool stream_records(const std::string &bytes, std::map<uint64_t, size_t> &per_id)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const uint8_t *end = p + bytes.size();
    if (bytes.size() < 8 || bytes.compare(0, 5, "\x7f" "Zarn") != 0)
        return false;
    p += 8;
    std::set<uint64_t> described;
    while (p < end) {
        uint64_t id, len;
        p = zarn_leb128_mread_ull(p, end, &id);
        if (p)
            p = zarn_leb128_mread_ull(p, end, &len);
        if (!p || len > (uint64_t)(end - p))
            return false;
        if (id == 0) {
            // A metadata record starts with the id it describes.
            uint64_t eid;
            if (!zarn_leb128_mread_ull(p, p + len, &eid))
                return false;
            described.insert(eid);
        } else {
            if (!described.count(id))
                return false;
            per_id[id]++;
        }
        p += len;
    }
    return true;
}

// Two threads emitting into one upload at once (a source emitting on the
// configuring thread beside one with its own thread): the stream holds
// every record whole, each id described before its use.
TEST_F(Service, TwoThreadsFeedOneUploadWithWholeRecords)
{
    Peer p;
    std::string h = p.create();
    auto up = p.cmd("epCreate", {h, "\"tcf_upload\"", "[[\"buffer_size\",1048576]]"});
    ASSERT_EQ(up.size(), 5u);
    std::string id = up[4].substr(10, up[4].size() - 12);
    auto info = p.cmd("epCreate", {h, "\"system_info\"", "null"});
    ASSERT_EQ(p.cmd("epConnect", {h, info[3], up[3]})[2], "null");
    ASSERT_EQ(streams_cmd(p, "connect", id)[2], "null");
    zarn_ep_inst *src = object_of<zarn_ep_inst>(info[3]);
    const char *types[2] = {"S[race.first,v[n,i]]", "S[race.second,v[n,q]]"};
    zarn_event_action_list_handle lists[2] = {0, 0};
    zarn_lock();
    for (int t = 0; t < 2; t++) {
        zarn_event *e = nullptr;
        EXPECT_EQ(zarn_type_list_parse(src->instrument, types[t], &e), 0);
        EXPECT_EQ(zarn_ep_inst_rebuild_output(src, e, &lists[t]), 0);
    }
    zarn_unlock();
    const int n = 3000;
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
    for (auto &l : lists)
        zarn_event_action_list_release(&l);
    zarn_unlock();
    ASSERT_EQ(p.cmd("configDelete", {h})[2], "null");
    std::string bytes;
    uint64_t lost = 0;
    ASSERT_TRUE(read_to_eos(p, id, bytes, lost));
    EXPECT_EQ(lost, 0u);
    std::map<uint64_t, size_t> per_id;
    EXPECT_TRUE(stream_records(bytes, per_id));
    EXPECT_EQ(per_id.size(), 2u);
    for (auto &kv : per_id)
        EXPECT_EQ(kv.second, (size_t)n) << kv.first;
}

TEST_F(Service, UploadServesTheWholeStreamUpToItsEnd)
{
    Peer p;
    std::string h = p.create();
    auto up = p.cmd("epCreate", {h, "\"tcf_upload\"", "null"});
    ASSERT_EQ(up.size(), 5u);
    ASSERT_EQ(up[4].rfind("[[\"vs_id\",\"", 0), 0u) << up[4];
    std::string id = up[4].substr(10, up[4].size() - 12);
    // The same events into a file, for comparison.
    std::string file = scratch("service_upload_test.zlog");
    auto fsw = p.cmd("epCreate", {h, "\"file_stream_writer\"", "[[\"filename\",\"" + file + "\"]]"});
    auto info = p.cmd("epCreate", {h, "\"system_info\"", "null"});
    ASSERT_EQ(p.cmd("epConnect", {h, info[3], up[3]})[2], "null");
    ASSERT_EQ(p.cmd("epConnect", {h, info[3], fsw[3]})[2], "null");
    ASSERT_EQ(p.cmd("eventEnable", {h, info[3], "[\"t[system_info.workarea]\"]"})[2], "null");
    ASSERT_EQ(streams_cmd(p, "connect", id)[2], "null");
    ASSERT_EQ(p.cmd("configStart", {h})[2], "null");
    ASSERT_EQ(p.cmd("configDelete", {h})[2], "null");
    std::string bytes;
    uint64_t lost = 0;
    ASSERT_TRUE(read_to_eos(p, id, bytes, lost));
    EXPECT_EQ(lost, 0u);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 5), "\x7f" "Zarn");
    // The header, the metadata and the events of the run, none cut off.
    FILE *f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string written;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        written.append(buf, n);
    fclose(f);
    unlink(file.c_str());
    EXPECT_GT(written.size(), 8u);
    EXPECT_EQ(bytes, written);
}

std::string file_bytes(const std::string &name)
{
    std::string bytes;
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return "<none>";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    fclose(f);
    return bytes;
}

TEST_F(Service, DownloadCopiesARemoteStreamThroughTheProxyTarget)
{
    Peer p;
    std::string written = scratch("service_download_src.zlog");
    std::string copied = scratch("service_download_copy.zlog");
    std::string up_cfg = p.create();
    auto up = p.cmd("epCreate", {up_cfg, "\"tcf_upload\"", "null"});
    ASSERT_EQ(up.size(), 5u);
    std::string id = up[4].substr(10, up[4].size() - 12);
    auto fsw = p.cmd("epCreate", {up_cfg, "\"file_stream_writer\"", "[[\"filename\",\"" + written + "\"]]"});
    auto info = p.cmd("epCreate", {up_cfg, "\"system_info\"", "null"});
    p.cmd("epConnect", {up_cfg, info[3], up[3]});
    p.cmd("epConnect", {up_cfg, info[3], fsw[3]});
    p.cmd("eventEnable", {up_cfg, info[3], "[\"t[system_info.workarea]\"]"});

    // Without a proxy target there is no remote side to read from.
    std::string dl_cfg = p.create();
    std::string settings = "[[\"stream_id\"," + id + "],[\"filename\",\"" + copied + "\"]]";
    EXPECT_TRUE(has(p.cmd("epCreate", {dl_cfg, "\"tcf_download\"", settings}), "\"Code\":1"));

    // The target is a second connection to this same host.
    Channel *target = nullptr;
    Channel *mine = p.channel;
    ASSERT_NE(mine, nullptr);
    tcftest::sync([&] {
        target = channel_connect(("TCP:127.0.0.1:" + std::to_string(port)).c_str(), protocol, nullptr);
        if (target)
            channel_set_proxy_target(mine, target);
    });
    ASSERT_NE(target, nullptr);
    auto dl = p.cmd("epCreate", {dl_cfg, "\"tcf_download\"", settings});
    ASSERT_EQ(dl.size(), 5u) << dl[2];
    ASSERT_EQ(p.cmd("configStart", {dl_cfg})[2], "null");
    ASSERT_EQ(p.cmd("configStart", {up_cfg})[2], "null");
    ASSERT_EQ(p.cmd("configDelete", {up_cfg})[2], "null");
    // At the end of the stream the download stops by itself.
    std::string stopped;
    do
        stopped = p.wait_event("epStopped");
    while (stopped[0] != '<' && fields(stopped)[4] != dl[3]);
    ASSERT_NE(stopped[0], '<');
    ASSERT_EQ(p.cmd("configDelete", {dl_cfg})[2], "null");
    std::string src = file_bytes(written);
    EXPECT_GT(src.size(), 8u);
    EXPECT_EQ(file_bytes(copied), src);
    unlink(written.c_str());
    unlink(copied.c_str());
    tcftest::sync([&] {
        channel_set_proxy_target(mine, nullptr);
        channel_close(target);
    });
}

// A setting of a sink whose source has ended pauses nothing, so the
// source is not started again; once its source is gone, nothing at all.
TEST_F(Service, SettingAfterTheSourceEndedStartsNothing)
{
    Peer p;
    std::string feed = scratch("service_setting_feed.txt");
    FILE *f = fopen(feed.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("type t S[zarn_test.tick,v[n,i]]\nevent t [1]\n", f);
    fclose(f);
    std::string h = p.create();
    auto tf = p.cmd("epCreate", {h, "\"text_file_provider\"", "[[\"filename\",\"" + feed + "\"]]"});
    ASSERT_EQ(tf.size(), 5u) << tf[2];
    auto pr = p.cmd("epCreate", {h, "\"print\"", "[]"});
    ASSERT_EQ(pr.size(), 5u) << pr[2];
    ASSERT_EQ(p.cmd("epConnect", {h, tf[3], pr[3]})[2], "null");
    ASSERT_EQ(p.cmd("configStart", {h})[2], "null");
    std::string stopped;
    do
        stopped = p.wait_event("epStopped");
    while (stopped[0] != '<' && fields(stopped)[4] != tf[3]);
    ASSERT_NE(stopped[0], '<');
    p.events.clear();
    EXPECT_EQ(p.cmd("epSettingSet", {h, pr[3], "[]"})[2], "null");
    EXPECT_EQ(p.cmd("describeConfig", {h})[2], "null");
    for (auto &e : p.events)
        EXPECT_NE(fields(e)[2], "epStarted") << e;
    // The source disconnected and deleted: the sink names no owner.
    ASSERT_EQ(p.cmd("epDisconnect", {h, tf[3], pr[3]})[2], "null");
    ASSERT_EQ(p.cmd("epDelete", {h, tf[3]})[2], "null");
    EXPECT_EQ(p.cmd("epSettingSet", {h, pr[3], "[]"})[2], "null");
    EXPECT_EQ(p.cmd("configDelete", {h})[2], "null");
    unlink(feed.c_str());
}

// The stream holds its buffer's worth unread and the ring the rest when the
// configuration goes: the reader still gets every byte the file got.
TEST_F(Service, DeleteHandsTheRingsTailToAConnectedReader)
{
    const size_t buffer = 1024;
    std::string feed = scratch("service_upload_feed.txt");
    std::string file = scratch("service_upload_tail.zlog");
    {
        FILE *f = fopen(feed.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("type rec S[zarn_test.rec,v[n,i]v[s,s]]\n", f);
        for (int i = 0; i < 64; i++)
            fprintf(f, "event rec [%d, \"%s\"]\n", i, "twenty characters...");
        fclose(f);
    }
    Peer p;
    std::string h = p.create();
    auto tf = p.cmd("epCreate", {h, "\"text_file_provider\"", "[[\"filename\",\"" + feed + "\"]]"});
    auto up = p.cmd("epCreate", {h, "\"tcf_upload\"", "[[\"buffer_size\"," + std::to_string(buffer) + "]]"});
    auto fsw = p.cmd("epCreate", {h, "\"file_stream_writer\"", "[[\"filename\",\"" + file + "\"]]"});
    ASSERT_EQ(up.size(), 5u);
    ASSERT_EQ(up[4].rfind("[[\"vs_id\",\"", 0), 0u) << up[4];
    std::string id = up[4].substr(10, up[4].size() - 12);
    ASSERT_EQ(p.cmd("epConnect", {h, tf[3], up[3]})[2], "null");
    ASSERT_EQ(p.cmd("epConnect", {h, tf[3], fsw[3]})[2], "null");
    ASSERT_EQ(streams_cmd(p, "connect", id)[2], "null");
    ASSERT_EQ(p.cmd("configStart", {h})[2], "null");
    std::string stopped;
    do
        stopped = p.wait_event("epStopped");
    while (stopped[0] != '<' && fields(stopped)[4] != tf[3]);
    ASSERT_NE(stopped[0], '<');
    ASSERT_EQ(p.cmd("configDelete", {h})[2], "null");
    std::string bytes;
    uint64_t lost = 0;
    ASSERT_TRUE(read_to_eos(p, id, bytes, lost));
    std::string written = file_bytes(file);
    unlink(feed.c_str());
    unlink(file.c_str());
    // More than the stream's buffer, less than buffer and ring together.
    ASSERT_GT(written.size(), buffer);
    ASSERT_LT(written.size(), 2 * buffer);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(bytes.size(), written.size());
    EXPECT_TRUE(bytes == written);
}

// A reader that connects and never reads holds nobody up for long: the
// source emitting on the worker at start, a source on its own thread and
// every command go through, and the reader learns of the loss when it reads.
TEST_F(Service, AReaderThatNeverReadsWedgesNothing)
{
    std::string feed = scratch("service_upload_stalled.txt");
    {
        FILE *f = fopen(feed.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("type rec S[zarn_test.rec,v[n,i]v[s,s]]\n", f);
        for (int i = 0; i < 200; i++)
            fprintf(f, "event rec [%d, \"%s\"]\n", i, "twenty characters...");
        fclose(f);
    }
    Peer p;
    std::string h = p.create();
    // Smaller than system_info's first record with its metadata.
    auto up = p.cmd("epCreate", {h, "\"tcf_upload\"", "[[\"buffer_size\",64]]"});
    ASSERT_EQ(up.size(), 5u);
    std::string id = up[4].substr(10, up[4].size() - 12);
    auto info = p.cmd("epCreate", {h, "\"system_info\"", "null"});
    auto tf = p.cmd("epCreate", {h, "\"text_file_provider\"", "[[\"filename\",\"" + feed + "\"]]"});
    ASSERT_EQ(p.cmd("epConnect", {h, info[3], up[3]})[2], "null");
    ASSERT_EQ(p.cmd("epConnect", {h, tf[3], up[3]})[2], "null");
    ASSERT_EQ(p.cmd("eventEnable", {h, info[3], "[\"t[system_info.workarea]\"]"})[2], "null");
    ASSERT_EQ(streams_cmd(p, "connect", id)[2], "null");
    ASSERT_EQ(p.cmd("configStart", {h})[2], "null");
    {
        Peer other;
        EXPECT_GE(count_configs(other), 1u);
    }
    std::string stopped;
    do
        stopped = p.wait_event("epStopped");
    while (stopped[0] != '<' && fields(stopped)[4] != tf[3]);
    ASSERT_NE(stopped[0], '<');
    EXPECT_EQ(p.cmd("configStop", {h})[2], "null");
    EXPECT_EQ(p.cmd("configStart", {h})[2], "null");
    EXPECT_EQ(p.cmd("configStop", {h})[2], "null");
    EXPECT_EQ(p.cmd("configDelete", {h})[2], "null");
    unlink(feed.c_str());
    std::string bytes;
    uint64_t lost = 0;
    ASSERT_TRUE(read_to_eos(p, id, bytes, lost));
    EXPECT_GT(lost, 0u);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 5), "\x7f" "Zarn");
}


// Reads parked on streams that have no data yet do not hold their channel:
// the configuration is started, stopped and deleted on the same channel,
// and every read is answered.
TEST_F(Service, ReadsWaitingOnStreamsLeaveTheirChannelServed)
{
    Peer p;
    std::string h = p.create();
    auto info = p.cmd("epCreate", {h, "\"system_info\"", "null"});
    ASSERT_EQ(p.cmd("eventEnable", {h, info[3], "[\"t[system_info.workarea]\"]"})[2], "null");
    std::vector<std::string> ids;
    for (int i = 0; i < 8; i++) {
        auto up = p.cmd("epCreate", {h, "\"tcf_upload\"", "null"});
        ASSERT_EQ(up.size(), 5u);
        ids.push_back(up[4].substr(10, up[4].size() - 12));
        ASSERT_EQ(p.cmd("epConnect", {h, info[3], up[3]})[2], "null");
    }
    std::map<std::string, size_t> stream_of;
    std::string all;
    for (size_t i = 0; i < ids.size(); i++)
        for (int k = 0; k < (i == 0 ? 200 : 8); k++) {
            std::string tok = "r" + std::to_string(i) + "." + std::to_string(k);
            stream_of[tok] = i;
            all += "C\0"s + tok + "\0Streams\0read\0"s + ids[i] + "\0" "4096\0"s + tcftest::EOM;
        }
    p.raw.send_raw(all);
    std::map<std::string, std::vector<std::string>> replies;
    // Sends a command and gathers every reply up to its own.
    auto command = [&](const std::string &name) {
        std::string tok = name;
        p.raw.send_msg("C\0"s + tok + "\0Zarn\0"s + name + "\0"s + h + "\0"s);
        for (;;) {
            std::string m = p.raw.next();
            if (m.empty() || m[0] == '<')
                return m;
            auto f = fields(m);
            if (f[0] == "R" && f.size() >= 2)
                replies[f[1]] = f;
            if (f[0] == "R" && f[1] == tok)
                return f.size() > 2 ? f[2] : "";
        }
    };
    EXPECT_EQ(command("configStart"), "null");
    EXPECT_EQ(command("configStop"), "null");
    EXPECT_EQ(command("configDelete"), "null");
    while (replies.size() < stream_of.size() + 3) {
        std::string m = p.raw.next();
        ASSERT_FALSE(m.empty() || m[0] == '<') << m << " after " << replies.size() << " replies";
        auto f = fields(m);
        if (f[0] == "R")
            replies[f[1]] = f;
    }
    // Each stream's first answer with data opens with the stream's header.
    std::vector<bool> opened(ids.size(), false);
    for (auto &kv : stream_of) {
        auto &f = replies[kv.first];
        ASSERT_EQ(f.size(), 6u) << kv.first;
        EXPECT_EQ(f[3], "null") << kv.first;
        EXPECT_EQ(f[4], "0") << kv.first;
        // "\x7fZarn" in base64.
        if (f[2].rfind("\"f1phcm4", 0) == 0)
            opened[kv.second] = true;
    }
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_TRUE(opened[i]) << ids[i];
}

// The ring was sized at creation: another buffer_size is refused, the same
// one accepted.
TEST_F(Service, UploadBufferSizeIsFixedAtCreation)
{
    Peer p;
    std::string h = p.create();
    auto up = p.cmd("epCreate", {h, "\"tcf_upload\"", "null"});
    ASSERT_EQ(up.size(), 5u);
    for (const char *size : {"4294967295", "16777217", "-1", "32000"}) {
        auto r = p.cmd("epSettingSet", {h, up[3], "[[\"buffer_size\","s + size + "]]"});
        ASSERT_GE(r.size(), 3u);
        EXPECT_NE(r[2].find("error committing parameters"), std::string::npos) << size << ": " << r[2];
        EXPECT_NE(r[2].find("fixed at creation"), std::string::npos) << size << ": " << r[2];
    }
    auto same = p.cmd("epSettingSet", {h, up[3], "[[\"buffer_size\",16000]]"});
    ASSERT_GE(same.size(), 4u);
    EXPECT_EQ(same[2], "null");
    EXPECT_EQ(same[3], up[4]);
    EXPECT_EQ(p.cmd("configDelete", {h})[2], "null");
}

TEST_F(Service, StatusNoticesNameTheirInstanceWithoutReadingIt)
{
    Peer p;
    std::string h = p.create();
    auto print = p.cmd("epCreate", {h, "\"print\"", "null"});
    ASSERT_EQ(print.size(), 5u);
    auto *inst = object_of<zarn_ep_inst>(print[3]);
    zarn_dispatch_status(inst, 1, "note \"1\"");
    std::string e = p.wait_event("status");
    auto f = fields(e);
    ASSERT_EQ(f.size(), 7u) << e;
    EXPECT_EQ(f[3], "1");
    EXPECT_EQ(f[4], h);
    EXPECT_EQ(f[5], print[3]);
    EXPECT_NE(f[6].find("\"Format\":\"note \\\"1\\\"\""), std::string::npos) << f[6];
    // A notice whose instance is deleted before it is sent.
    for (int i = 0; i < 20; i++) {
        auto q = p.cmd("epCreate", {h, "\"print\"", "null"});
        zarn_dispatch_status(object_of<zarn_ep_inst>(q[3]), 2, "gone");
        EXPECT_EQ(p.cmd("epDelete", {h, q[3]})[2], "null");
    }
    EXPECT_EQ(p.cmd("configDelete", {h})[2], "null");
}

TEST_F(Service, PathMapRuleFromAThreadHoldingTheLock)
{
    int before = 0;
    tcftest::sync([&] { before = path_map_rule_count(); });
    zarn_lock();
    // A dispatch-thread event that needs the lock runs first.
    post_event(
        [](void *) {
            zarn_lock();
            zarn_unlock();
        },
        nullptr);
    tcf_add_pathmap("/target/lib", "/host/\"lib\"");
    EXPECT_TRUE(zarn_islocked());
    zarn_unlock();
    tcf_add_pathmap("/a", "/b");
    tcftest::sync([&] {
        ASSERT_EQ(path_map_rule_count(), before + 2);
        PathMapRule *r = path_map_rule_at(before);
        char *dst = get_path_map_rule_string(r, PATH_MAP_DESTINATION);
        EXPECT_STREQ(dst, "/host/\"lib\"");
        loc_free(dst);
        EXPECT_STREQ(get_path_map_rule_attribute(r, PATH_MAP_SOURCE), "\"/target/lib\"");
        delete_path_mapping(path_map_rule_at(before + 1));
        delete_path_mapping(r);
    });
}

TEST_F(Service, ListsAndCapabilities)
{
    Peer p;
    auto eps = p.cmd("listEps");
    EXPECT_NE(eps[3].find("\"file_stream_reader\""), std::string::npos);
    EXPECT_EQ(eps[3].rfind("[\"zarn_aggregator\",\"tcf_download\",\"tcf_upload\",\"zarn_timestamp_normalizer\"", 0), 0u) << eps[3];
    auto caps = p.cmd("getCapabilities");
    EXPECT_EQ(caps[3].rfind("{\"SystemInfo\":{\"Name\":\"Linux\"", 0), 0u) << caps[3];
    auto d = p.cmd("describeEp", {"\"file_stream_reader\""});
    EXPECT_NE(d[3].find("\"output_event_od_set_map\":[1,1,1,2,0,0],\"od_sets\":[[],[0],[1]]"), std::string::npos)
        << d[3];
    EXPECT_EQ(p.cmd("describeEp", {"\"print\""})[3].find("od_sets"), std::string::npos);
    EXPECT_EQ(p.cmd("nosuch")[0], "N");
}

}  // namespace
