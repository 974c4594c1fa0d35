// The Streams service and its virtual streams.
//
// A stream is multicast: every connected reader (a channel that connected,
// read, or was subscribed to the stream's type when it was created) reads
// the whole stream from where it joined, at its own position. The buffer
// keeps the bytes from the slowest reader's position on; a reader that
// stops asking for data holds the writer back only while no other reader
// reads, and otherwise loses the oldest bytes it has not read, which it is
// told as the lost size of its next read. A reader is silent when it has
// no read waiting and, for the stall time, has neither asked for data nor
// taken any of the output on its way to it: a slow link is not silence.
//
// A read that waits for data is parked: its channel goes on reading
// commands, and a "sync" after it is answered at once.
#include "tcf_vstreams.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_events.h"
#include "tcf_internal.h"
#include "tcf_json.h"
#include "tcf_trace.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PendingRead {
    std::string token;
    size_t size;
};

// Bytes dropped from the stream right before the byte at offset `at`;
// `seq` numbers the gaps in order.
struct Gap {
    uint64_t at;
    uint64_t size;
    uint64_t seq;
};

struct Reader {
    Channel *c = nullptr;
    uint64_t pos = 0;        // offset of the next byte it reads
    uint64_t lost = 0;       // dropped before pos, not yet reported
    uint64_t next_gap = 0;   // seq of the first gap not yet counted in lost
    std::deque<PendingRead> reads;
    Clock::time_point last_asked;  // last read asked for or answered
    // What the channel's peer had taken when last looked at, when that
    // was, and when it last took something.
    uint64_t taken = 0;
    Clock::time_point last_look;
    Clock::time_point last_taking;
    Clock::time_point last_reply;  // last read answered with data
    bool eos_read = false;
    // Dropped while the stream was being served (its channel closed on an
    // answer it could not queue): taken out once the serving is done.
    bool gone = false;
};

}  // namespace

namespace {
// New chunks hold at least this much (or the stream's buffer size), so
// that small additions gather, and at most this much; their sizes are
// powers of two, so that the buffers of one serve the next.
constexpr size_t kChunkMin = 64 * 1024;
constexpr size_t kChunkMax = 1024 * 1024;
constexpr size_t kReleasedMax = 4 * kChunkMax;
constexpr size_t kReleasedCount = 8;
}  // namespace

struct VirtualStream {
    std::string id;
    std::string type;
    std::string context;
    unsigned access = 0;
    size_t buf_len = 0;
    VirtualStreamCallBack callback = nullptr;
    void *args = nullptr;

    // Local data for remote readers: offsets base .. end_, held in chunks
    // (the first may begin before base). A chunk that a reply being sent
    // still refers to is never changed; one nobody refers to any more is
    // kept as a spare, so its memory serves again.
    struct Chunk {
        std::shared_ptr<std::string> buf;
        uint64_t start;
    };
    std::deque<Chunk> chunks;
    std::vector<std::shared_ptr<std::string>> spares;
    uint64_t base = 0;
    uint64_t end_ = 0;
    std::deque<Gap> gaps;
    uint64_t next_gap_seq = 0;
    bool eos_added = false;
    std::vector<std::unique_ptr<Reader>> readers;

    std::string in;           // data remote writers sent
    bool in_eos = false;

    bool deleted = false;
    bool serving = false;
    bool serve_later = false;  // a deferred serve is posted

    size_t buffered() const { return static_cast<size_t>(end_ - base); }
    size_t chunk_cap(size_t n) const;
    std::shared_ptr<std::string> take_spare(size_t cap);
    // Buffers no stream uses any more, kept (up to kReleasedMax bytes) so
    // that new chunks, of this stream or the next, need no fresh pages;
    // dispatch thread only, as every stream.
    static std::vector<std::shared_ptr<std::string>> released_buffers;
    static size_t released_bytes;
    void keep_buffers();
    void release_buffer(std::shared_ptr<std::string> b);
    uint64_t end() const { return end_; }
    void append(const char *data, size_t n);
    void release_to(uint64_t offset);
    const Chunk &chunk_at(uint64_t offset) const;
};

namespace {

constexpr size_t kMaxSpares = 2;

// Only this stream holds it: no reply being sent refers to it. The fence
// orders the sender's last reads of it before what follows.
bool unshared(const std::shared_ptr<std::string> &b)
{
    if (b.use_count() != 1)
        return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

}  // namespace

void VirtualStream::append(const char *data, size_t n)
{
    end_ += n;
    while (n > 0) {
        if (!chunks.empty()) {
            std::string &last = *chunks.back().buf;
            size_t room = last.capacity() - last.size();
            if (room > 0 && unshared(chunks.back().buf)) {
                size_t k = std::min(n, room);
                last.append(data, k);
                data += k;
                n -= k;
                continue;
            }
        }
        size_t cap = chunk_cap(n);
        std::shared_ptr<std::string> buf = take_spare(cap);
        size_t k = std::min(n, cap);
        buf->append(data, k);
        chunks.push_back(Chunk{std::move(buf), end_ - n});
        data += k;
        n -= k;
    }
}

// The room of a new chunk for n more bytes.
size_t VirtualStream::chunk_cap(size_t n) const
{
    size_t want = std::max(std::min(n, kChunkMax), std::min(kChunkMin, buf_len));
    size_t cap = 1;
    while (cap < want)
        cap <<= 1;
    return cap;
}

// A buffer of at least cap bytes' room (and not far more): one of the
// stream's spares, else one no stream uses, else new.
std::shared_ptr<std::string> VirtualStream::take_spare(size_t cap)
{
    for (auto *list : {&spares, &released_buffers})
        for (auto it = list->begin(); it != list->end(); ++it)
            if ((*it)->capacity() >= cap && (*it)->capacity() / 4 <= cap && unshared(*it)) {
                std::shared_ptr<std::string> buf = std::move(*it);
                list->erase(it);
                if (list == &released_buffers)
                    released_bytes -= buf->capacity();
                buf->clear();
                return buf;
            }
    auto buf = std::make_shared<std::string>();
    buf->reserve(cap);
    return buf;
}

// Drops the chunks wholly before offset; base moves there.
void VirtualStream::release_to(uint64_t offset)
{
    base = offset;
    while (!chunks.empty() && chunks.front().start + chunks.front().buf->size() <= base) {
        if (spares.size() < kMaxSpares && chunks.front().buf->capacity() <= std::max(kChunkMin, buf_len))
            spares.push_back(std::move(chunks.front().buf));
        else
            release_buffer(std::move(chunks.front().buf));
        chunks.pop_front();
    }
}

std::vector<std::shared_ptr<std::string>> VirtualStream::released_buffers;
size_t VirtualStream::released_bytes = 0;

// Hands the stream's buffers on to the streams that come after it: a
// buffer a reply being sent still holds is taken once that reply is out.
void VirtualStream::keep_buffers()
{
    for (Chunk &c : chunks)
        release_buffer(std::move(c.buf));
    chunks.clear();
    for (auto &b : spares)
        release_buffer(std::move(b));
    spares.clear();
}

// Kept for any stream while there is room for it; freed otherwise.
void VirtualStream::release_buffer(std::shared_ptr<std::string> b)
{
    if (b->capacity() > kChunkMax || released_bytes + b->capacity() > kReleasedMax ||
        released_buffers.size() >= kReleasedCount)
        return;
    released_bytes += b->capacity();
    released_buffers.push_back(std::move(b));
}

const VirtualStream::Chunk &VirtualStream::chunk_at(uint64_t offset) const
{
    size_t i = 0;
    while (offset >= chunks[i].start + chunks[i].buf->size())
        i++;
    return chunks[i];
}

namespace {

const char kService[] = "Streams";

std::map<std::string, VirtualStream *> streams;
std::map<std::string, std::vector<Channel *>> subscribers;
// Reads parked per channel, over all streams; beyond the bound a read is
// answered with an error at once.
std::map<Channel *, size_t> parked;
constexpr size_t kMaxParkedReads = 4096;
unsigned long next_id = 1;
bool listener_added = false;

// A reader that has had no read waiting for this long no longer holds the
// writer back.  Dispatch thread only, as the rest of the service.
std::chrono::milliseconds stalled_reader(500);

void unpark(Channel *c)
{
    auto it = parked.find(c);
    if (it != parked.end() && --it->second == 0)
        parked.erase(it);
    channel_unlock(c);
}

void serve_deferred(void *arg);

void free_stream(VirtualStream *vs)
{
    if (vs->serve_later)
        cancel_event(serve_deferred, vs, 0);
    streams.erase(vs->id);
    trace(LOG_STREAMS, "stream %s freed", vs->id.c_str());
    for (auto &r : vs->readers) {
        for (size_t i = 0; i < r->reads.size(); i++)
            unpark(r->c);
        channel_unlock(r->c);
    }
    vs->keep_buffers();
    delete vs;
}

bool all_ends_read(VirtualStream *vs)
{
    for (auto &r : vs->readers)
        if (!r->eos_read || !r->reads.empty())
            return false;
    return true;
}

// A deleted stream goes once every reader has read its end or gone.
bool maybe_free(VirtualStream *vs)
{
    if (vs->deleted && !vs->serving && all_ends_read(vs)) {
        free_stream(vs);
        return true;
    }
    return false;
}

// Whether r still takes part in the stream (see the top of the file). The
// peer's taking is looked at only here: when it has taken more since the
// last look, it did so at its latest acknowledgement, or, where the socket
// does not say when that was, at the last look, unless more of the output
// is still on its way to it: then it is taking now.  Looks may lie far
// apart (a writer that backs off waits up to a second between them), and
// a reader in the middle of a reply on a slow link is not silent for that.
bool waits(Reader &r, Clock::time_point now)
{
    if (!r.reads.empty())
        return true;
    uint64_t unsent, taken;
    long since_ack;
    tcf::channel_output_state(r.c, &unsent, &taken, &since_ack);
    if (taken != r.taken) {
        r.taken = taken;
        if (since_ack >= 0)
            r.last_taking = std::max(r.last_look, now - std::chrono::milliseconds(since_ack));
        else
            r.last_taking = unsent ? now : r.last_look;
    }
    r.last_look = now;
    return now - r.last_asked < stalled_reader || now - r.last_taking < stalled_reader;
}

Reader *find_reader(VirtualStream *vs, Channel *c)
{
    for (auto &r : vs->readers)
        if (r->c == c)
            return r.get();
    return nullptr;
}

// The first gap r has not counted, or null.
const Gap *next_gap(VirtualStream *vs, const Reader &r)
{
    if (vs->gaps.empty() || r.next_gap > vs->gaps.back().seq)
        return nullptr;
    uint64_t first = vs->gaps.front().seq;
    return &vs->gaps[r.next_gap > first ? r.next_gap - first : 0];
}

// Counts into r.lost the gaps before offset `upto` (and at it, when
// `inclusive`).
void count_gaps(VirtualStream *vs, Reader &r, uint64_t upto, bool inclusive)
{
    for (const Gap *g; (g = next_gap(vs, r)) && (g->at < upto || (inclusive && g->at == upto));) {
        r.lost += g->size;
        r.next_gap = g->seq + 1;
    }
}

// A new reader starts at the oldest byte still held; gaps before it (or
// right at it) are history it did not see.
Reader *add_reader(VirtualStream *vs, Channel *c)
{
    Reader *r = find_reader(vs, c);
    if (r) {
        r->last_asked = Clock::now();
        return r;
    }
    channel_lock(c);
    vs->readers.emplace_back(new Reader);
    r = vs->readers.back().get();
    r->c = c;
    r->pos = vs->base;
    r->next_gap = vs->next_gap_seq;
    for (const Gap &g : vs->gaps)
        if (g.at > vs->base) {
            r->next_gap = g.seq;
            break;
        }
    r->last_asked = Clock::now();
    r->last_taking = r->last_asked;
    r->last_look = r->last_asked;
    uint64_t unsent;
    long since_ack;
    tcf::channel_output_state(c, &unsent, &r->taken, &since_ack);
    return r;
}

// Drops bytes lost after the last buffered one.
void add_gap(VirtualStream *vs, uint64_t size)
{
    if (size == 0)
        return;
    if (!vs->gaps.empty() && vs->gaps.back().at == vs->end()) {
        vs->gaps.back().size += size;
        return;
    }
    vs->gaps.push_back(Gap{vs->end(), size, vs->next_gap_seq++});
}

// Frees what every reader has read: the buffer then starts at the slowest
// reader. Returns whether room was made.
bool release_read(VirtualStream *vs)
{
    if (vs->readers.empty())
        return false;
    uint64_t low = vs->end();
    for (auto &r : vs->readers)
        low = std::min(low, r->pos);
    bool freed = low > vs->base;
    vs->release_to(low);
    while (!vs->gaps.empty()) {
        const Gap &g = vs->gaps.front();
        bool counted_by_all = true;
        for (auto &r : vs->readers)
            counted_by_all = counted_by_all && r->next_gap > g.seq;
        if (g.at < vs->base || (g.at == vs->base && counted_by_all))
            vs->gaps.pop_front();
        else
            break;
    }
    return freed;
}

// The n bytes of vs from offset pos as binary data: between peers that
// named "ZeroCopy" the chunks go to the socket as they are, with no copy;
// otherwise as base64 of one contiguous run.
void write_data(Channel *c, VirtualStream *vs, uint64_t pos, size_t n)
{
    if (c->out.supports_zero_copy) {
        char head[32];
        snprintf(head, sizeof head, "(%zu)", n);
        write_string(&c->out, head);
        tcf::channel_write_raw_block_head(&c->out, n);
        while (n > 0) {
            const VirtualStream::Chunk &ch = vs->chunk_at(pos);
            size_t off = static_cast<size_t>(pos - ch.start);
            size_t k = std::min(n, ch.buf->size() - off);
            tcf::channel_write_shared(&c->out, ch.buf, off, k);
            pos += k;
            n -= k;
        }
        return;
    }
    const VirtualStream::Chunk &ch = vs->chunk_at(pos);
    size_t off = static_cast<size_t>(pos - ch.start);
    if (ch.buf->size() - off >= n) {
        json_write_binary(&c->out, ch.buf->data() + off, n);
        return;
    }
    std::string run;
    run.reserve(n);
    while (run.size() < n) {
        const VirtualStream::Chunk &k = vs->chunk_at(pos);
        size_t o = static_cast<size_t>(pos - k.start);
        size_t m = std::min(n - run.size(), k.buf->size() - o);
        run.append(k.buf->data() + o, m);
        pos += m;
    }
    json_write_binary(&c->out, run.data(), n);
}

void reply_read(Channel *c, const std::string &token, VirtualStream *vs, uint64_t pos, size_t n,
                unsigned long long lost, bool eos, int err = 0)
{
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token.c_str());
    if (n)
        write_data(c, vs, pos, n);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_errno(&c->out, err);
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

// While a reader's answers follow one another, a read that would get only
// a little of what it asks for waits a moment for more: a writer adding
// data in small pieces then costs both sides a few large replies instead
// of many small ones. The first answer after a quiet spell, a loss and
// the end of the stream go at once.
std::chrono::microseconds gather_wait(4000);
constexpr size_t kGatherMax = 256 * 1024;

size_t gather_min(const VirtualStream *vs)
{
    return std::min(kGatherMax, vs->buf_len / 4);
}

void defer_serve(VirtualStream *vs, Clock::duration after)
{
    if (vs->serve_later)
        return;
    vs->serve_later = true;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(after).count();
    post_event_with_delay(serve_deferred, vs, us > 0 ? static_cast<unsigned long>(us) : 0);
}

// Answers r's pending reads while there is something to say: data, a loss
// or the end of the stream. Lost bytes come before the data of a reply.
void serve_reader(VirtualStream *vs, Reader &r)
{
    while (!r.reads.empty()) {
        count_gaps(vs, r, r.pos, true);
        const Gap *g = next_gap(vs, r);
        uint64_t limit = g ? std::min<uint64_t>(g->at, vs->end()) : vs->end();
        PendingRead &req = r.reads.front();
        size_t n = static_cast<size_t>(std::min<uint64_t>(req.size, limit - r.pos));
        bool eos = vs->eos_added && !g && r.pos + n == vs->end();
        if (n == 0 && r.lost == 0 && !eos)
            break;
        Clock::time_point now = Clock::now();
        if (n < req.size && n < gather_min(vs) && r.lost == 0 && !eos && !g && !vs->deleted &&
            now - r.last_reply < gather_wait) {
            defer_serve(vs, r.last_reply + gather_wait - now);
            break;
        }
        reply_read(r.c, req.token, vs, r.pos, n, r.lost, eos);
        // The answer closed the channel: its reads are already let go.
        if (r.gone)
            return;
        r.lost = 0;
        r.pos += n;
        if (eos)
            r.eos_read = true;
        r.reads.pop_front();
        unpark(r.c);
        // It had a read waiting until now: its silence starts here, or once
        // it has taken this reply.
        r.last_asked = now;
        if (n)
            r.last_reply = now;
    }
}

// Serves every reader and frees what all have read; the writer hears of
// the room.
void serve_reads(VirtualStream *vs)
{
    if (vs->serving)
        return;
    vs->serving = true;
    for (auto &r : vs->readers)
        serve_reader(vs, *r);
    for (auto it = vs->readers.begin(); it != vs->readers.end();)
        if ((*it)->gone) {
            channel_unlock((*it)->c);
            it = vs->readers.erase(it);
        } else {
            ++it;
        }
    bool freed = release_read(vs);
    vs->serving = false;
    if (maybe_free(vs))
        return;
    if (freed && !vs->deleted && !vs->eos_added && vs->callback)
        vs->callback(vs, VS_EVENT_SPACE_AVAILABLE, vs->args);
}

void serve_deferred(void *arg)
{
    auto *vs = static_cast<VirtualStream *>(arg);
    vs->serve_later = false;
    serve_reads(vs);
}

// Takes data for the readers. Beyond the buffer: with no reader the rest
// is lost after what is held; while some reader waits, the readers that
// have stopped reading lose their oldest unread bytes to make room up to
// what the waiting ones allow; when every reader has stopped, a writer
// that can wait waits and one that cannot loses the rest.
size_t take_data(VirtualStream *vs, const char *data, size_t size, bool can_wait)
{
    size_t space = vs->buf_len > vs->buffered() ? vs->buf_len - vs->buffered() : 0;
    size_t take = std::min(size, space);
    if (take)
        vs->append(data, take);
    if (take == size)
        return size;
    if (vs->readers.empty()) {
        add_gap(vs, size - take);
        return size;
    }
    Clock::time_point now = Clock::now();
    bool any_waits = false;
    uint64_t low = vs->end();
    for (auto &r : vs->readers)
        if (waits(*r, now)) {
            any_waits = true;
            low = std::min(low, r->pos);
        }
    if (!any_waits) {
        if (can_wait)
            return take;
        add_gap(vs, size - take);
        return size;
    }
    uint64_t used = vs->end() - low;
    size_t room = vs->buf_len > used ? static_cast<size_t>(vs->buf_len - used) : 0;
    size_t more = std::min(size - take, room);
    if (more)
        vs->append(data + take, more);
    take += more;
    if (vs->end() - vs->base > vs->buf_len) {
        uint64_t keep_from = vs->end() - vs->buf_len;
        for (auto &r : vs->readers)
            if (r->pos < keep_from) {
                count_gaps(vs, *r, keep_from, false);
                r->lost += keep_from - r->pos;
                r->pos = keep_from;
            }
        release_read(vs);
    }
    return take;
}

void send_event(const char *name, VirtualStream *vs, bool created)
{
    auto it = subscribers.find(vs->type);
    if (it == subscribers.end())
        return;
    // An event a channel cannot take closes it, which unsubscribes it.
    const std::vector<Channel *> to = it->second;
    for (Channel *c : to) {
        it = subscribers.find(vs->type);
        if (it == subscribers.end())
            return;
        if (std::find(it->second.begin(), it->second.end(), c) == it->second.end())
            continue;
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

void unsubscribe(const std::string &type, Channel *c)
{
    auto it = subscribers.find(type);
    if (it == subscribers.end())
        return;
    auto &v = it->second;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (v.empty())
        subscribers.erase(it);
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
    unsubscribe(type, c);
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

// Every read is answered with data, error report, lost size and end of
// stream. A stream that is not there (or not readable) has nothing more
// for this reader, so its failure also says end of stream; a bad size
// does not end a stream that a good read could go on with.
void command_read(char *token, Channel *c, void *)
{
    char id[256];
    read_id(c, id, sizeof id);
    int64_t size = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    end_of_args(c);
    VirtualStream *vs = find_stream(id);
    if (!vs || !(vs->access & VS_ENABLE_REMOTE_READ)) {
        reply_read(c, token, nullptr, 0, 0, 0, true, vs ? set_errno(ERR_UNSUPPORTED, "Stream is not readable") : no_stream());
        return;
    }
    if (size <= 0) {
        reply_read(c, token, nullptr, 0, 0, 0, false, set_errno(ERR_INV_DATA_SIZE, "Invalid read size"));
        return;
    }
    Reader *r = add_reader(vs, c);
    if (r->eos_read) {
        reply_read(c, token, nullptr, 0, 0, 0, true);
        return;
    }
    size_t &n = parked[c];
    if (n >= kMaxParkedReads) {
        reply_read(c, token, nullptr, 0, 0, 0, false, set_errno(ERR_BUFFER_OVERFLOW, "Too many reads waiting"));
        return;
    }
    n++;
    channel_lock(c);
    tcf::channel_command_parked(c);
    r->reads.push_back(PendingRead{token, static_cast<size_t>(size)});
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
// stream when it is still there to hear it. The bytes only it held are
// freed. An answer may close the channel, which drops it again: that
// finds it gone. While the stream is being served, the serving takes it
// out.
void drop_reader(VirtualStream *vs, Channel *c, bool answer)
{
    Reader *r = find_reader(vs, c);
    if (!r || r->gone)
        return;
    r->gone = true;
    std::deque<PendingRead> reads;
    reads.swap(r->reads);
    for (const PendingRead &p : reads) {
        if (answer)
            reply_read(c, p.token, nullptr, 0, 0, 0, true);
        unpark(c);
    }
    if (vs->serving)
        return;
    vs->readers.erase(std::find_if(vs->readers.begin(), vs->readers.end(),
                                   [r](const std::unique_ptr<Reader> &x) { return x.get() == r; }));
    channel_unlock(c);
    // Leaving, a slow reader may make room for the others.
    serve_reads(vs);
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
}

void channel_closed(Channel *c)
{
    std::vector<std::string> types;
    for (auto &kv : subscribers)
        types.push_back(kv.first);
    for (const std::string &t : types)
        unsubscribe(t, c);
    std::vector<VirtualStream *> list;
    for (auto &kv : streams)
        list.push_back(kv.second);
    for (VirtualStream *vs : list)
        drop_reader(vs, c, false);
}

}  // namespace

namespace tcf {
void streams_set_stalled_reader_ms(unsigned ms) { stalled_reader = std::chrono::milliseconds(ms); }
size_t streams_count() { return streams.size(); }
unsigned streams_set_gather_us(unsigned us)
{
    unsigned was = static_cast<unsigned>(gather_wait.count());
    gather_wait = std::chrono::microseconds(us);
    return was;
}
}  // namespace tcf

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

extern "C" size_t streams_subscribed_type_count(void)
{
    return subscribers.size();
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
    // Subscribers of the type read the stream from its start.
    auto it = subscribers.find(vs->type);
    if (it != subscribers.end() && (access & VS_ENABLE_REMOTE_READ))
        for (Channel *c : it->second)
            add_reader(vs, c);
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
    size_t result = take_data(vs, data, size, true);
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
    size_t result = take_data(vs, data, size, false);
    serve_reads(vs);
    return static_cast<int>(result);
}

extern "C" int virtual_stream_add_tail(VirtualStream *vs, const char *data, size_t size)
{
    if (vs->eos_added || vs->deleted) {
        errno = EPIPE;
        return -1;
    }
    if (vs->readers.empty()) {
        size_t space = vs->buf_len > vs->buffered() ? vs->buf_len - vs->buffered() : 0;
        size_t take = std::min(size, space);
        if (take)
            vs->append(data, take);
        add_gap(vs, size - take);
    } else if (size) {
        vs->append(data, size);
    }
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
    // Readers still waiting learn of the end once they have read the rest.
    vs->eos_added = true;
    serve_reads(vs);
    return 0;
}
