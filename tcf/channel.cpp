// Channel objects over a connected stream socket. Everything but the reader
// and writer threads runs on the dispatch thread; the reader hands complete
// messages over as posted events, the writer takes finished messages from a
// queue so a slow peer never blocks the dispatch thread.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_events.h"
#include "tcf_internal.h"
#include "tcf_trace.h"

// A run of output: bytes of its own, or a piece of a shared buffer that
// goes to the socket from where it is.
struct OutPiece {
    std::string bytes;
    std::shared_ptr<std::string> ref;
    size_t off = 0;
    size_t len = 0;
    size_t size() const { return ref ? len : bytes.size(); }
    const char *data() const { return ref ? ref->data() + off : bytes.data(); }
};

// Shared pieces smaller than this are copied into the message.
constexpr size_t kMinSharedPiece = 4096;
// Pieces taken by one sendmsg.
constexpr int kSendPieces = 64;

struct ChannelImpl {
    std::atomic<int> refs{1};
    int fd = -1;
    std::atomic<bool> closed{false};  // read by other threads (is_channel_closed)
    bool listeners_done = false;
    Channel *proxy_target = nullptr;

    // The message being written (dispatch thread): its shared pieces and
    // the bytes before each, then its escaped bytes since the last one.
    std::vector<OutPiece> out_parts;
    std::string out_msg;

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::deque<OutPiece> queue;  // finished messages waiting for the writer
    size_t queue_bytes = 0;
    // Bytes ever put in the queue (mutex) and handed to the socket (the
    // writer): with the socket's own unacknowledged bytes they say what
    // the peer has not taken yet.
    uint64_t queued_total = 0;
    std::atomic<uint64_t> sent_total{0};
    bool finish = false;   // writer: send what is queued, then shut down
    bool write_failed = false;
    bool overflow_reported = false;

    // Input admitted but not settled (mutex): a message counts from the
    // moment the reader hands it over until it has been handled, a command
    // until its reply has been written. The reader stops reading the
    // socket while this or the queued output is at its bound, so a peer
    // that floods waits in its own socket and others are served in turn.
    pthread_cond_t room = PTHREAD_COND_INITIALIZER;
    size_t unsettled = 0;
    bool reader_held = false;

    // Commands of the peer not answered yet, in arrival order, and the
    // "sync" commands waiting for those before them (dispatch thread).
    struct Open {
        unsigned long long seq;
        std::string token;
    };
    std::deque<Open> open_cmds;
    std::deque<Open> syncs;
    unsigned long long next_seq = 0;
    bool cur_opened = false;  // the message being handled opened a command
    unsigned long long cur_seq = 0;
    bool settling = false;

    pthread_t reader;
    pthread_t writer;
    bool have_reader = false;
    bool have_writer = false;

    // The message being handled (owned).
    std::vector<uint8_t> cur_msg;
};

namespace {

std::vector<ChannelListener> open_listeners;
std::vector<ChannelListener> close_listeners;

void channel_free(Channel *c)
{
    ChannelImpl *impl = c->impl;
    if (impl->have_reader)
        pthread_join(impl->reader, nullptr);
    if (impl->have_writer)
        pthread_join(impl->writer, nullptr);
    if (impl->fd >= 0)
        close(impl->fd);
    trace(LOG_CHANNEL, "channel %s freed", c->peer_name);
    protocol_release(c->protocol);
    for (int i = 0; i < c->peer_service_cnt; i++)
        loc_free(c->peer_service_list[i]);
    loc_free(c->peer_service_list);
    loc_free(c->peer_name);
    delete impl;
    loc_free(c);
}

void unref(Channel *c)
{
    if (c->impl->refs.fetch_sub(1) == 1)
        channel_free(c);
}

// Sends the pieces in order, several to a system call; false when the
// socket fails.
bool send_pieces(ChannelImpl *impl, const std::deque<OutPiece> &pieces)
{
    size_t next = 0, off = 0;
    while (next < pieces.size()) {
        struct iovec iov[kSendPieces];
        int k = 0;
        for (size_t i = next; i < pieces.size() && k < kSendPieces; i++) {
            size_t skip = i == next ? off : 0;
            if (pieces[i].size() == skip)
                continue;
            iov[k].iov_base = const_cast<char *>(pieces[i].data() + skip);
            iov[k].iov_len = pieces[i].size() - skip;
            k++;
        }
        if (k == 0)
            break;
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(k);
        ssize_t r = sendmsg(impl->fd, &mh, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        impl->sent_total.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        size_t left = static_cast<size_t>(r);
        while (left > 0 || (next < pieces.size() && pieces[next].size() == off)) {
            size_t rest = pieces[next].size() - off;
            if (left < rest) {
                off += left;
                break;
            }
            left -= rest;
            next++;
            off = 0;
        }
    }
    return true;
}

void *writer_main(void *arg)
{
    Channel *c = static_cast<Channel *>(arg);
    ChannelImpl *impl = c->impl;
    std::deque<OutPiece> batch;
    pthread_mutex_lock(&impl->mutex);
    for (;;) {
        while (impl->queue.empty() && !impl->finish)
            pthread_cond_wait(&impl->cond, &impl->mutex);
        if (impl->queue.empty() && impl->finish)
            break;
        batch.swap(impl->queue);
        impl->queue_bytes = 0;
        pthread_mutex_unlock(&impl->mutex);
        bool failed = !send_pieces(impl, batch);
        // Drops the shared buffers: their owners may use them again.
        batch.clear();
        pthread_mutex_lock(&impl->mutex);
        if (impl->reader_held && impl->queue_bytes <= tcf::kMaxQueuedOutput / 2)
            pthread_cond_signal(&impl->room);
        if (failed) {
            impl->write_failed = true;
            impl->queue.clear();
            impl->queue_bytes = 0;
            break;
        }
    }
    pthread_mutex_unlock(&impl->mutex);
    // Wakes the reader too, so both threads end.
    shutdown(impl->fd, SHUT_RDWR);
    return nullptr;
}

void release_input(Channel *c)
{
    ChannelImpl *impl = c->impl;
    pthread_mutex_lock(&impl->mutex);
    if (impl->unsettled > 0 && impl->unsettled-- == tcf::kMaxUnsettledInput / 2 && impl->reader_held)
        pthread_cond_signal(&impl->room);
    pthread_mutex_unlock(&impl->mutex);
}

bool open_before(ChannelImpl *impl, unsigned long long seq)
{
    return !impl->open_cmds.empty() && impl->open_cmds.front().seq < seq;
}

// An empty error field and its 0 byte: peers read the reply either as
// bare or as a success report.
void write_sync_reply(Channel *c, const std::string &token)
{
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token.c_str());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// A reply to token is being sent: its command is settled, and "sync"
// commands that waited only for it are answered.
void settle_reply(Channel *c, const char *token, size_t len)
{
    ChannelImpl *impl = c->impl;
    auto &open = impl->open_cmds;
    auto it = open.begin();
    while (it != open.end() && (it->token.size() != len || memcmp(it->token.data(), token, len) != 0))
        ++it;
    if (it == open.end())
        return;
    open.erase(it);
    release_input(c);
    if (impl->settling)
        return;
    impl->settling = true;
    while (!impl->syncs.empty() && !impl->closed) {
        ChannelImpl::Open s = impl->syncs.front();
        // The sync itself is still open: only older commands hold it.
        if (open_before(impl, s.seq))
            break;
        impl->syncs.pop_front();
        write_sync_reply(c, s.token);
    }
    impl->settling = false;
}

struct ReaderEvent {
    Channel *c;
    int kind;  // FrameParser::Kind
    std::vector<uint8_t> msg;
};

void reader_event(void *arg)
{
    ReaderEvent *ev = static_cast<ReaderEvent *>(arg);
    Channel *c = ev->c;
    if (!c->impl->closed) {
        switch (ev->kind) {
        case tcf::FrameParser::kMessage:
            c->impl->cur_msg.swap(ev->msg);
            c->impl->cur_opened = false;
            tcf::protocol_dispatch(c, c->impl->cur_msg.data(), c->impl->cur_msg.size());
            c->impl->cur_msg.clear();
            if (!c->impl->cur_opened)
                release_input(c);
            break;
        case tcf::FrameParser::kError:
            channel_terminate(c, set_errno(ERR_PROTOCOL, "Invalid message framing"));
            break;
        default:
            channel_close(c);
            break;
        }
    }
    delete ev;
    unref(c);
}

// Each message event holds a reference; the reader's last event takes over
// the reference the reader thread held, so the channel cannot be freed
// (and the reader joined) while the reader may still post.
void post_reader_event(Channel *c, int kind, std::vector<uint8_t> *msg)
{
    ReaderEvent *ev = new ReaderEvent;
    ev->c = c;
    ev->kind = kind;
    if (msg)
        ev->msg.swap(*msg);
    if (kind == tcf::FrameParser::kMessage)
        c->impl->refs.fetch_add(1);
    post_event(reader_event, ev);
}

// Takes one unit of input for the next message, waiting while the
// channel is at its bound; false once the channel has closed.
bool wait_for_room(Channel *c)
{
    ChannelImpl *impl = c->impl;
    pthread_mutex_lock(&impl->mutex);
    // Once at a bound, the reader waits until half of it is free again, so
    // it wakes once per batch of messages, not once per reply.
    if (impl->unsettled >= tcf::kMaxUnsettledInput || impl->queue_bytes >= tcf::kMaxQueuedOutput) {
        impl->reader_held = true;
        while (!impl->finish && !impl->write_failed &&
               (impl->unsettled > tcf::kMaxUnsettledInput / 2 || impl->queue_bytes > tcf::kMaxQueuedOutput / 2))
            pthread_cond_wait(&impl->room, &impl->mutex);
        impl->reader_held = false;
    }
    bool open = !impl->finish && !impl->write_failed;
    if (open)
        impl->unsettled++;
    pthread_mutex_unlock(&impl->mutex);
    return open;
}

void *reader_main(void *arg)
{
    Channel *c = static_cast<Channel *>(arg);
    tcf::FrameParser parser;
    uint8_t buf[8192];
    for (;;) {
        ssize_t r = recv(c->impl->fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // A cut-off message is dropped with the connection.
            post_reader_event(c, tcf::FrameParser::kEndOfStream, nullptr);
            return nullptr;
        }
        size_t pos = 0;
        while (pos < static_cast<size_t>(r)) {
            tcf::FrameParser::Kind k = parser.feed(buf, static_cast<size_t>(r), &pos);
            if (k == tcf::FrameParser::kNeedMore)
                break;
            if (k == tcf::FrameParser::kMessage) {
                if (!wait_for_room(c)) {
                    post_reader_event(c, tcf::FrameParser::kEndOfStream, nullptr);
                    return nullptr;
                }
                const std::vector<uint8_t> &m = parser.message();
                if (tcf::hello_offers_zero_copy(m.data(), m.size()))
                    parser.allow_blocks(true);
                std::vector<uint8_t> msg(m);
                post_reader_event(c, k, &msg);
                continue;
            }
            post_reader_event(c, k, nullptr);
            return nullptr;
        }
    }
}

// Queues the message being written (left empty): its shared pieces as
// they are; small messages gather in the last piece of their own bytes,
// a large one goes with its buffer.
void queue_output(Channel *c)
{
    ChannelImpl *impl = c->impl;
    size_t total = impl->out_msg.size();
    for (const OutPiece &p : impl->out_parts)
        total += p.size();
    bool overflow = false;
    pthread_mutex_lock(&impl->mutex);
    if (!impl->write_failed && !impl->finish) {
        // Counted until it is on the socket: the batch the writer is
        // sending has left the queue but not the channel.
        uint64_t unsent = impl->queued_total - impl->sent_total.load(std::memory_order_relaxed);
        if (unsent + total > tcf::kMaxPendingOutput) {
            overflow = !impl->overflow_reported;
            impl->overflow_reported = true;
        } else {
            impl->queued_total += total;
            impl->queue_bytes += total;
            for (OutPiece &p : impl->out_parts)
                impl->queue.push_back(std::move(p));
            std::string &m = impl->out_msg;
            if (!impl->queue.empty() && !impl->queue.back().ref && m.size() < kMinSharedPiece)
                impl->queue.back().bytes += m;
            else if (!m.empty()) {
                impl->queue.emplace_back();
                impl->queue.back().bytes.swap(m);
            }
            pthread_cond_signal(&impl->cond);
        }
    }
    pthread_mutex_unlock(&impl->mutex);
    impl->out_parts.clear();
    impl->out_msg.clear();
    if (overflow)
        channel_terminate(c, set_errno(ERR_BUFFER_OVERFLOW, "Peer does not read its messages"));
}

void channel_out_write(OutputStream *out, int byte)
{
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(out) - offsetof(Channel, out));
    ChannelImpl *impl = c->impl;
    if (impl->closed)
        return;
    if (byte == MARKER_EOM) {
        // "R" and "N" answer a command of the peer; the token follows the
        // type, escaped: 0x03 0x00 stands for 0x03, any other 0 ends it.
        const std::string &m = impl->out_parts.empty() ? impl->out_msg : impl->out_parts.front().bytes;
        bool reply = m.size() > 2 && (m[0] == 'R' || m[0] == 'N') && m[1] == 0;
        std::string token;
        for (size_t i = 2; reply && i < m.size() && m[i] != 0; i++) {
            token.push_back(m[i]);
            if (m[i] == static_cast<char>(tcf::kEsc))
                i++;
        }
        impl->out_msg.push_back(static_cast<char>(tcf::kEsc));
        impl->out_msg.push_back(1);
        queue_output(c);
        // Settled once the reply is queued: a "sync" answered now follows it.
        if (reply)
            settle_reply(c, token.data(), token.size());
        return;
    }
    if (byte < 0)
        return;
    tcf::frame_put(impl->out_msg, static_cast<uint8_t>(byte));
}

void channel_out_write_block(OutputStream *out, const char *bytes, size_t size)
{
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(out) - offsetof(Channel, out));
    if (c->impl->closed)
        return;
    // Runs without the escape byte are copied whole.
    std::string &msg = c->impl->out_msg;
    while (size > 0) {
        const char *esc = static_cast<const char *>(memchr(bytes, tcf::kEsc, size));
        size_t run = esc ? static_cast<size_t>(esc - bytes) : size;
        msg.append(bytes, run);
        if (!esc)
            break;
        tcf::frame_put(msg, static_cast<uint8_t>(*esc));
        bytes += run + 1;
        size -= run + 1;
    }
}

}  // namespace

void tcf::channel_write_raw_block(OutputStream *out, const char *bytes, size_t size)
{
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(out) - offsetof(Channel, out));
    if (c->impl->closed)
        return;
    uint8_t head[tcf::kBlockHeaderMax];
    size_t k = tcf::block_header(head, size);
    std::string &msg = c->impl->out_msg;
    msg.reserve(msg.size() + k + size + 64);
    msg.append(reinterpret_cast<const char *>(head), k);
    msg.append(bytes, size);
}

void tcf::channel_write_raw_block_head(OutputStream *out, size_t size)
{
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(out) - offsetof(Channel, out));
    if (c->impl->closed)
        return;
    uint8_t head[tcf::kBlockHeaderMax];
    size_t k = tcf::block_header(head, size);
    c->impl->out_msg.append(reinterpret_cast<const char *>(head), k);
}

void tcf::channel_write_shared(OutputStream *out, const std::shared_ptr<std::string> &buf, size_t off, size_t len)
{
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(out) - offsetof(Channel, out));
    ChannelImpl *impl = c->impl;
    if (impl->closed || len == 0)
        return;
    if (len < kMinSharedPiece) {
        impl->out_msg.append(buf->data() + off, len);
        return;
    }
    if (!impl->out_msg.empty()) {
        impl->out_parts.emplace_back();
        impl->out_parts.back().bytes.swap(impl->out_msg);
    }
    impl->out_parts.emplace_back();
    OutPiece &p = impl->out_parts.back();
    p.ref = buf;
    p.off = off;
    p.len = len;
}

namespace {

// c->inp reads the message being handled; past its end MARKER_EOM, or
// MARKER_EOS once the channel has closed.
int channel_inp_read(InputStream *inp)
{
    if (inp->cur < inp->end)
        return *inp->cur++;
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(inp) - offsetof(Channel, inp));
    return c->impl->closed ? MARKER_EOS : MARKER_EOM;
}

int channel_inp_peek(InputStream *inp)
{
    if (inp->cur < inp->end)
        return *inp->cur;
    Channel *c = reinterpret_cast<Channel *>(reinterpret_cast<char *>(inp) - offsetof(Channel, inp));
    return c->impl->closed ? MARKER_EOS : MARKER_EOM;
}

}  // namespace

namespace tcf {

Channel *channel_create_fd(int fd, const char *peer_name, Protocol *proto, BroadcastGroup *bcg)
{
    Channel *c = static_cast<Channel *>(loc_alloc_zero(sizeof(Channel)));
    c->impl = new ChannelImpl;
    c->impl->fd = fd;
    c->peer_name = loc_strdup(peer_name);
    c->protocol = proto;
    protocol_reference(proto);
    c->state = CHANNEL_STATE_STARTING;
    c->inp.read = channel_inp_read;
    c->inp.peek = channel_inp_peek;
    c->out.write = channel_out_write;
    c->out.write_block = channel_out_write_block;
    if (bcg)
        channel_set_broadcast_group(c, bcg);
    trace(LOG_CHANNEL, "channel %s created", c->peer_name);
    if (pthread_create(&c->impl->writer, nullptr, writer_main, c) == 0)
        c->impl->have_writer = true;
    protocol_send_hello(c);
    c->impl->refs.fetch_add(1);
    if (!c->impl->have_writer || pthread_create(&c->impl->reader, nullptr, reader_main, c) != 0) {
        c->impl->refs.fetch_sub(1);
        channel_terminate(c, set_errno(ERR_OTHER, "Cannot start channel threads"));
        errno = EAGAIN;
        return nullptr;
    }
    c->impl->have_reader = true;
    return c;
}

void channel_deliver_message(Channel *c, const uint8_t *msg, size_t n)
{
    c->inp.cur = msg;
    c->inp.end = msg + n;
}

void channel_command_opened(Channel *c, const std::string &token)
{
    ChannelImpl *impl = c->impl;
    impl->cur_opened = true;
    impl->cur_seq = impl->next_seq;
    impl->open_cmds.push_back(ChannelImpl::Open{impl->next_seq++, token});
}

void channel_command_parked(Channel *c)
{
    ChannelImpl *impl = c->impl;
    if (!impl->cur_opened)
        return;
    auto &open = impl->open_cmds;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (it->seq == impl->cur_seq) {
            open.erase(std::next(it).base());
            break;
        }
    }
    // Its unit of input is given back when the handler returns.
    impl->cur_opened = false;
}

void channel_output_state(Channel *c, uint64_t *unsent, uint64_t *taken, long *ms_since_ack)
{
    ChannelImpl *impl = c->impl;
    *unsent = 0;
    *taken = 0;
    *ms_since_ack = -1;
    if (impl->closed)
        return;
    pthread_mutex_lock(&impl->mutex);
    uint64_t queued = impl->queued_total;
    pthread_mutex_unlock(&impl->mutex);
    uint64_t sent = impl->sent_total.load(std::memory_order_relaxed);
    int in_socket = 0;
    if (ioctl(impl->fd, SIOCOUTQ, &in_socket) != 0 || in_socket < 0)
        in_socket = 0;
    uint64_t held = static_cast<uint64_t>(in_socket) < sent ? static_cast<uint64_t>(in_socket) : sent;
    *unsent = (queued > sent ? queued - sent : 0) + held;
    *taken = sent - held;
    struct tcp_info info;
    socklen_t len = sizeof info;
    memset(&info, 0, sizeof info);
    if (getsockopt(impl->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(struct tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        *ms_since_ack = static_cast<long>(info.tcpi_last_ack_recv);
}

void channel_reply_after_earlier(Channel *c, const char *token)
{
    ChannelImpl *impl = c->impl;
    auto &open = impl->open_cmds;
    // The command being handled is the newest open one.
    unsigned long long seq = open.empty() ? impl->next_seq : open.back().seq;
    if (!open_before(impl, seq) && impl->syncs.empty())
        write_sync_reply(c, token);
    else
        impl->syncs.push_back(ChannelImpl::Open{seq, token});
}

void channel_notify_open(Channel *c)
{
    for (ChannelListener l : open_listeners)
        l(c);
}

}  // namespace tcf

extern "C" void channel_lock(Channel *c)
{
    c->impl->refs.fetch_add(1);
}

extern "C" void channel_unlock(Channel *c)
{
    unref(c);
}

extern "C" int is_channel_closed(Channel *c)
{
    return c->impl->closed;
}

extern "C" void channel_close(Channel *c)
{
    ChannelImpl *impl = c->impl;
    if (impl->closed)
        return;
    trace(LOG_CHANNEL, "channel %s closing", c->peer_name);
    impl->closed = true;
    c->state = CHANNEL_STATE_DISCONNECTED;
    pthread_mutex_lock(&impl->mutex);
    // The end of stream leaves before the writer shuts the socket down.
    if (!impl->write_failed) {
        impl->queue.emplace_back();
        impl->queue.back().bytes = {static_cast<char>(tcf::kEsc), 2};
        impl->queue_bytes += 2;
    }
    impl->finish = true;
    pthread_cond_signal(&impl->cond);
    pthread_cond_signal(&impl->room);
    pthread_mutex_unlock(&impl->mutex);
    impl->open_cmds.clear();
    impl->syncs.clear();
    impl->out_parts.clear();
    if (!impl->have_writer)
        shutdown(impl->fd, SHUT_RDWR);
    c->inp.cur = c->inp.end;
    channel_lock(c);
    tcf::channel_fail_pending_replies(c);
    if (c->bcg)
        channel_clear_broadcast_group(c);
    for (ChannelListener l : close_listeners)
        l(c);
    impl->listeners_done = true;
    channel_unlock(c);
    // The reference the open connection held.
    unref(c);
}

extern "C" void channel_terminate(Channel *c, int err)
{
    if (c->impl->closed)
        return;
    trace(LOG_ALWAYS, "channel %s terminated: %s", c->peer_name, errno_to_str(err));
    channel_close(c);
}

extern "C" void add_channel_open_listener(ChannelListener listener)
{
    open_listeners.push_back(listener);
}

extern "C" void add_channel_close_listener(ChannelListener listener)
{
    close_listeners.push_back(listener);
}

extern "C" Channel *proxy_get_target_channel(Channel *c)
{
    return c->impl->proxy_target;
}

extern "C" void channel_set_proxy_target(Channel *c, Channel *target)
{
    c->impl->proxy_target = target;
}
