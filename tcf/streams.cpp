// The Streams service and its virtual streams.
#include "tcf_vstreams.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_json.h"
#include "tcf_trace.h"

namespace {

struct PendingRead {
    Channel *c;
    std::string token;
    size_t size;
};

}  // namespace

struct VirtualStream {
    std::string id;
    std::string type;
    std::string context;
    unsigned access = 0;
    size_t buf_len = 0;
    VirtualStreamCallBack callback = nullptr;
    void *args = nullptr;

    std::string out;          // local data waiting for remote readers
    bool eos_added = false;
    bool eos_read = false;
    unsigned long long lost = 0;
    std::vector<Channel *> readers;
    std::deque<PendingRead> reads;
    std::chrono::steady_clock::time_point last_asked;   // last connect or read

    std::string in;           // data remote writers sent
    bool in_eos = false;

    bool deleted = false;
    bool serving = false;
};

namespace {

const char kService[] = "Streams";

std::map<std::string, VirtualStream *> streams;
std::map<std::string, std::vector<Channel *>> subscribers;
unsigned long next_id = 1;
bool listener_added = false;

void free_stream(VirtualStream *vs)
{
    streams.erase(vs->id);
    trace(LOG_STREAMS, "stream %s freed", vs->id.c_str());
    for (const PendingRead &r : vs->reads)
        channel_unlock(r.c);
    for (Channel *c : vs->readers)
        channel_unlock(c);
    delete vs;
}

// A deleted stream goes once its end has been read or nobody reads it.
bool maybe_free(VirtualStream *vs)
{
    if (vs->deleted && !vs->serving && (vs->eos_read || vs->readers.empty()) && vs->reads.empty()) {
        free_stream(vs);
        return true;
    }
    return false;
}

// A reader that has not asked for data for this long, with no read
// waiting, no longer holds the writer back.
const std::chrono::milliseconds kStalledReader(500);

// Whether the writer waits for a reader to make room.
bool reader_waits(VirtualStream *vs)
{
    if (vs->readers.empty())
        return false;
    return !vs->reads.empty() || std::chrono::steady_clock::now() - vs->last_asked < kStalledReader;
}

bool is_reader(VirtualStream *vs, Channel *c)
{
    return std::find(vs->readers.begin(), vs->readers.end(), c) != vs->readers.end();
}

void add_reader(VirtualStream *vs, Channel *c)
{
    vs->last_asked = std::chrono::steady_clock::now();
    if (!is_reader(vs, c)) {
        channel_lock(c);
        vs->readers.push_back(c);
    }
}

void reply_read(Channel *c, const std::string &token, const char *data, size_t n, unsigned long long lost, bool eos)
{
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token.c_str());
    if (n)
        json_write_binary(&c->out, data, n);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_errno(&c->out, 0);
    json_write_uint64(&c->out, lost);
    write_stream(&c->out, 0);
    json_write_boolean(&c->out, eos);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void reply_error(Channel *c, const char *token, int err)
{
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, err);
    write_stream(&c->out, MARKER_EOM);
}

// Answers pending reads while there is something to say: data, a loss or
// the end of the stream.
void serve_reads(VirtualStream *vs)
{
    if (vs->serving)
        return;
    vs->serving = true;
    bool freed = false;
    while (!vs->reads.empty()) {
        bool end = vs->eos_added && vs->out.empty();
        if (vs->out.empty() && vs->lost == 0 && !end)
            break;
        PendingRead r = vs->reads.front();
        vs->reads.pop_front();
        size_t n = std::min(r.size, vs->out.size());
        bool eos = vs->eos_added && n == vs->out.size();
        reply_read(r.c, r.token, vs->out.data(), n, vs->lost, eos);
        vs->lost = 0;
        vs->out.erase(0, n);
        freed = freed || n > 0;
        if (eos)
            vs->eos_read = true;
        channel_unlock(r.c);
    }
    vs->serving = false;
    if (maybe_free(vs))
        return;
    if (freed && !vs->deleted && !vs->eos_added && vs->callback)
        vs->callback(vs, VS_EVENT_SPACE_AVAILABLE, vs->args);
}

void send_event(const char *name, VirtualStream *vs, bool created)
{
    auto it = subscribers.find(vs->type);
    if (it == subscribers.end())
        return;
    for (Channel *c : it->second) {
        write_stringz(&c->out, "E");
        write_stringz(&c->out, kService);
        write_stringz(&c->out, name);
        json_write_string(&c->out, vs->type.c_str());
        write_stream(&c->out, 0);
        json_write_string(&c->out, vs->id.c_str());
        write_stream(&c->out, 0);
        if (created) {
            json_write_string(&c->out, vs->context.empty() ? nullptr : vs->context.c_str());
            write_stream(&c->out, 0);
        }
        write_stream(&c->out, MARKER_EOM);
    }
}

VirtualStream *find_stream(const char *id)
{
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
}

int no_stream()
{
    return set_errno(ERR_INV_CONTEXT, "Invalid stream ID");
}

// Reads "id"\0 and, for commands with nothing more, the end of message.
void read_id(Channel *c, char *id, size_t size)
{
    json_read_string(&c->inp, id, size);
    json_test_char(&c->inp, 0);
}

void end_of_args(Channel *c)
{
    json_test_char(&c->inp, MARKER_EOM);
}

void command_subscribe(char *token, Channel *c, void *)
{
    char type[256];
    read_id(c, type, sizeof type);
    end_of_args(c);
    auto &v = subscribers[type];
    if (std::find(v.begin(), v.end(), c) == v.end())
        v.push_back(c);
    reply_error(c, token, 0);
}

void command_unsubscribe(char *token, Channel *c, void *)
{
    char type[256];
    read_id(c, type, sizeof type);
    end_of_args(c);
    auto it = subscribers.find(type);
    if (it != subscribers.end()) {
        auto &v = it->second;
        v.erase(std::remove(v.begin(), v.end(), c), v.end());
    }
    reply_error(c, token, 0);
}

void command_connect(char *token, Channel *c, void *)
{
    char id[256];
    read_id(c, id, sizeof id);
    end_of_args(c);
    VirtualStream *vs = find_stream(id);
    if (!vs || vs->deleted) {
        reply_error(c, token, no_stream());
        return;
    }
    add_reader(vs, c);
    reply_error(c, token, 0);
}

void command_read(char *token, Channel *c, void *)
{
    char id[256];
    read_id(c, id, sizeof id);
    int64_t size = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    end_of_args(c);
    VirtualStream *vs = find_stream(id);
    if (!vs || !(vs->access & VS_ENABLE_REMOTE_READ)) {
        reply_error(c, token, vs ? set_errno(ERR_UNSUPPORTED, "Stream is not readable") : no_stream());
        return;
    }
    if (size <= 0) {
        reply_error(c, token, set_errno(ERR_INV_DATA_SIZE, "Invalid read size"));
        return;
    }
    if (vs->eos_read && vs->out.empty()) {
        reply_read(c, token, nullptr, 0, vs->lost, true);
        vs->lost = 0;
        return;
    }
    if (!vs->deleted)
        add_reader(vs, c);
    vs->last_asked = std::chrono::steady_clock::now();
    channel_lock(c);
    vs->reads.push_back(PendingRead{c, token, static_cast<size_t>(size)});
    serve_reads(vs);
}

void command_write(char *token, Channel *c, void *)
{
    char id[256];
    read_id(c, id, sizeof id);
    // Length of the data, then the data itself.
    int64_t size = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    char *data = nullptr;
    size_t n = 0;
    json_read_binary(&c->inp, &data, &n);
    json_test_char(&c->inp, 0);
    if (peek_stream(&c->inp) != MARKER_EOM) {
        loc_free(data);
        exception(ERR_JSON_SYNTAX);
    }
    VirtualStream *vs = find_stream(id);
    int err = 0;
    if (!vs || vs->deleted)
        err = no_stream();
    else if (!(vs->access & VS_ENABLE_REMOTE_WRITE))
        err = set_errno(ERR_UNSUPPORTED, "Stream is not writable");
    else if (vs->in_eos)
        err = set_errno(ERR_EOF, "Stream is closed");
    else if (size < 0 || static_cast<uint64_t>(size) != n)
        err = set_errno(ERR_INV_DATA_SIZE, "Data size does not match");
    else if (vs->in.size() + n > vs->buf_len)
        err = set_errno(ERR_BUFFER_OVERFLOW, "Stream buffer is full");
    if (!err)
        vs->in.append(data ? data : "", n);
    loc_free(data);
    reply_error(c, token, err);
    if (!err && n && vs->callback)
        vs->callback(vs, VS_EVENT_DATA_AVAILABLE, vs->args);
}

void command_eos(char *token, Channel *c, void *)
{
    char id[256];
    read_id(c, id, sizeof id);
    end_of_args(c);
    VirtualStream *vs = find_stream(id);
    int err = 0;
    if (!vs || vs->deleted)
        err = no_stream();
    else if (!(vs->access & VS_ENABLE_REMOTE_WRITE))
        err = set_errno(ERR_UNSUPPORTED, "Stream is not writable");
    else
        vs->in_eos = true;
    reply_error(c, token, err);
    if (!err && vs->callback)
        vs->callback(vs, VS_EVENT_DATA_AVAILABLE, vs->args);
}

// Drops c as a reader; its pending reads are answered with the end of
// stream when it is still there to hear it.
void drop_reader(VirtualStream *vs, Channel *c, bool answer)
{
    for (auto it = vs->reads.begin(); it != vs->reads.end();) {
        if (it->c == c) {
            if (answer)
                reply_read(c, it->token, nullptr, 0, 0, true);
            channel_unlock(c);
            it = vs->reads.erase(it);
        } else {
            ++it;
        }
    }
    auto r = std::find(vs->readers.begin(), vs->readers.end(), c);
    if (r != vs->readers.end()) {
        vs->readers.erase(r);
        channel_unlock(c);
    }
}

void command_disconnect(char *token, Channel *c, void *)
{
    char id[256];
    read_id(c, id, sizeof id);
    end_of_args(c);
    VirtualStream *vs = find_stream(id);
    if (!vs) {
        reply_error(c, token, no_stream());
        return;
    }
    drop_reader(vs, c, true);
    reply_error(c, token, 0);
    maybe_free(vs);
}

void channel_closed(Channel *c)
{
    for (auto &kv : subscribers) {
        auto &v = kv.second;
        v.erase(std::remove(v.begin(), v.end(), c), v.end());
    }
    std::vector<VirtualStream *> list;
    for (auto &kv : streams)
        list.push_back(kv.second);
    for (VirtualStream *vs : list) {
        drop_reader(vs, c, false);
        maybe_free(vs);
    }
}

}  // namespace

extern "C" void ini_streams_service(Protocol *proto)
{
    add_command_handler2(proto, kService, "subscribe", command_subscribe, nullptr);
    add_command_handler2(proto, kService, "unsubscribe", command_unsubscribe, nullptr);
    add_command_handler2(proto, kService, "read", command_read, nullptr);
    add_command_handler2(proto, kService, "write", command_write, nullptr);
    add_command_handler2(proto, kService, "eos", command_eos, nullptr);
    add_command_handler2(proto, kService, "connect", command_connect, nullptr);
    add_command_handler2(proto, kService, "disconnect", command_disconnect, nullptr);
    if (!listener_added) {
        listener_added = true;
        add_channel_close_listener(channel_closed);
    }
}

extern "C" int virtual_stream_create(const char *type, const char *context_id, unsigned buf_len, unsigned access,
                                     VirtualStreamCallBack callback, void *callback_args, VirtualStream **res)
{
    if (!type || buf_len == 0 || !res)
        return set_errno(ERR_OTHER, "Invalid virtual stream arguments");
    if (!listener_added) {
        listener_added = true;
        add_channel_close_listener(channel_closed);
    }
    VirtualStream *vs = new VirtualStream;
    char id[32];
    snprintf(id, sizeof id, "VS%lu", next_id++);
    vs->id = id;
    vs->type = type;
    vs->context = context_id ? context_id : "";
    vs->buf_len = buf_len;
    vs->access = access;
    vs->callback = callback;
    vs->args = callback_args;
    streams[vs->id] = vs;
    trace(LOG_STREAMS, "stream %s created, type %s, size %u", id, type, buf_len);
    send_event("created", vs, true);
    *res = vs;
    return 0;
}

extern "C" void virtual_stream_get_id(VirtualStream *stream, char *id_buf, size_t buf_size)
{
    if (buf_size == 0)
        return;
    snprintf(id_buf, buf_size, "%s", stream->id.c_str());
}

extern "C" int virtual_stream_add_data(VirtualStream *vs, const char *data, size_t size, int eos)
{
    if (vs->eos_added || vs->deleted) {
        errno = EPIPE;
        return -1;
    }
    size_t space = vs->buf_len > vs->out.size() ? vs->buf_len - vs->out.size() : 0;
    size_t take = std::min(size, space);
    if (take)
        vs->out.append(data, take);
    size_t result = take;
    if (take < size && vs->readers.empty()) {
        // Nobody to wait for: keep the stream moving and report the gap.
        vs->lost += size - take;
        result = size;
    }
    if (eos && result == size)
        vs->eos_added = true;
    serve_reads(vs);
    return static_cast<int>(result);
}

extern "C" int virtual_stream_add_overflow(VirtualStream *vs, const char *data, size_t size)
{
    if (vs->eos_added || vs->deleted) {
        errno = EPIPE;
        return -1;
    }
    size_t space = vs->buf_len > vs->out.size() ? vs->buf_len - vs->out.size() : 0;
    size_t take = std::min(size, space);
    if (take)
        vs->out.append(data, take);
    size_t result = take;
    if (take < size && !reader_waits(vs)) {
        vs->lost += size - take;
        result = size;
    }
    serve_reads(vs);
    return static_cast<int>(result);
}

extern "C" int virtual_stream_add_tail(VirtualStream *vs, const char *data, size_t size)
{
    if (vs->eos_added || vs->deleted) {
        errno = EPIPE;
        return -1;
    }
    size_t take = size;
    if (vs->readers.empty()) {
        size_t space = vs->buf_len > vs->out.size() ? vs->buf_len - vs->out.size() : 0;
        take = std::min(size, space);
        vs->lost += size - take;
    }
    if (take)
        vs->out.append(data, take);
    serve_reads(vs);
    return 0;
}

extern "C" int virtual_stream_get_data(VirtualStream *vs, char *buf, size_t size, size_t *data_size, int *eos)
{
    size_t n = std::min(size, vs->in.size());
    if (n)
        memcpy(buf, vs->in.data(), n);
    vs->in.erase(0, n);
    *data_size = n;
    *eos = vs->in_eos && vs->in.empty();
    return 0;
}

extern "C" int virtual_stream_delete(VirtualStream *vs)
{
    if (vs->deleted) {
        errno = EINVAL;
        return -1;
    }
    send_event("disposed", vs, false);
    vs->deleted = true;
    vs->callback = nullptr;
    // Readers still waiting learn of the end once the buffer is drained.
    if (!vs->eos_added)
        vs->eos_added = true;
    serve_reads(vs);
    return 0;
}
