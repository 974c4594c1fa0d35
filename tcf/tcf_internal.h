// Pieces shared by the layer's own files; not for users of the layer.
#ifndef TCF_INTERNAL_H
#define TCF_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tcf_protocol.h"

namespace tcf {

// Limits on what a peer may send.
constexpr size_t kMaxMessageSize = 16u << 20;
constexpr size_t kMaxFieldSize = 256;
// Output a peer has not taken yet; beyond it the channel is closed.
constexpr size_t kMaxPendingOutput = 64u << 20;
// A channel's reader takes no more of its socket while this many of its
// messages are unsettled (commands unanswered, others unhandled) or while
// this much of its output waits: a flooding peer is held in its own
// socket, and another peer's command waits behind a few of its commands.
// A command parked until something happens (a Streams read) is settled.
constexpr size_t kMaxUnsettledInput = 64;
constexpr size_t kMaxQueuedOutput = 1u << 20;

constexpr uint8_t kEsc = 3;

// How long a Streams reader with no read waiting still holds a writer back
// (500 ms).  Tests change it on the dispatch thread, so that a busy machine
// cannot make a reader look silent.
void streams_set_stalled_reader_ms(unsigned ms);
// How long a read that follows its reader's last answer closely waits for
// more than a little data (4 ms); returns the time it replaces.  Dispatch
// thread only.
unsigned streams_set_gather_us(unsigned us);
// How many virtual streams there are, deleted ones still being read
// included.  Dispatch thread only.
size_t streams_count();

// Splits the byte stream of a channel into messages: 0x03 0x01 ends a
// message, 0x03 0x02 ends the stream, 0x03 0x00 stands for 0x03. Once
// blocks are allowed (the peer's Hello named "ZeroCopy"), 0x03 0x03 starts
// a raw block: its size in 7-bit groups, low group first, the high bit set
// on all but the last, then that many bytes taken as they are. Anything
// else after 0x03, a block while blocks are not allowed, or a message
// beyond kMaxMessageSize is an error.
class FrameParser {
public:
    enum Kind { kNeedMore, kMessage, kEndOfStream, kError };
    // Consumes bytes from data[*pos] up to n and stops after the first
    // complete message, end of stream or error. With kMessage, message()
    // holds the message's bytes until the next call.
    Kind feed(const uint8_t *data, size_t n, size_t *pos);
    const std::vector<uint8_t> &message() const { return msg_; }
    bool in_message() const { return !msg_.empty() || esc_ || block_ != kNoBlock; }
    void allow_blocks(bool on) { blocks_ = on; }

private:
    enum { kNoBlock, kBlockSize, kBlockData };
    std::vector<uint8_t> msg_;
    bool esc_ = false;
    bool done_ = false;
    bool blocks_ = false;
    int block_ = kNoBlock;
    uint64_t block_left_ = 0;
    unsigned block_shift_ = 0;
};

// Whether an unescaped message is a Hello whose list names "ZeroCopy".
bool hello_offers_zero_copy(const uint8_t *msg, size_t n);

// The header of a raw block of size bytes (0x03 0x03 and the size), into
// buf of at least kBlockHeaderMax bytes; returns its length.
constexpr size_t kBlockHeaderMax = 2 + 10;
size_t block_header(uint8_t *buf, size_t size);

// Appends the escaped form of byte to out.
inline void frame_put(std::string &out, uint8_t byte)
{
    out.push_back(static_cast<char>(byte));
    if (byte == kEsc)
        out.push_back(0);
}

struct MessageHeader {
    char type;
    std::string token;
    std::string service;
    std::string name;
    size_t args;  // offset of what follows the header fields
};

// Reads the header fields of one unescaped message. False for a message
// that is malformed (unknown type, missing or oversized fields).
bool parse_message_header(const uint8_t *msg, size_t n, MessageHeader *h);

// Channel internals used across files.
void channel_deliver_message(Channel *c, const uint8_t *msg, size_t n);
void channel_fail_pending_replies(Channel *c);
// The command being handled (token) is open until its reply is written.
void channel_command_opened(Channel *c, const std::string &token);
// The command being handled has been processed although its reply comes
// later (a read waiting for data): it no longer counts against the
// channel's bound of unsettled input, and a later "sync" does not wait
// for it.
void channel_command_parked(Channel *c);
// What the peer has not taken yet of the output sent towards it (queued
// here, or in the socket and not acknowledged), what it has taken in all,
// and how long ago it last acknowledged anything in milliseconds (-1 where
// the socket does not say); 0, 0 and -1 once the channel has closed.
void channel_output_state(Channel *c, uint64_t *unsent, uint64_t *taken, long *ms_since_ack);
// Answers the command being handled with an empty reply once every earlier
// command of the channel has been processed: answered, or parked (the
// Locator's "sync").
void channel_reply_after_earlier(Channel *c, const char *token);
void protocol_send_hello(Channel *c);
// Appends size bytes to the message being written on a channel's stream
// (supports_zero_copy set) as one raw block.
void channel_write_raw_block(OutputStream *out, const char *bytes, size_t size);
// The same in parts: the header of a raw block of size bytes, then its
// bytes in one or more pieces of shared buffers. A large piece goes to the
// socket from the buffer itself, which must not change while the channel
// holds it (until it is sent or the channel closes).
void channel_write_raw_block_head(OutputStream *out, size_t size);
void channel_write_shared(OutputStream *out, const std::shared_ptr<std::string> &buf, size_t off, size_t len);
void locator_add_commands(Protocol *p);
void protocol_dispatch(Channel *c, const uint8_t *msg, size_t n);
void broadcast_group_remove(BroadcastGroup *bcg, Channel *c);
void broadcast_group_add(BroadcastGroup *bcg, Channel *c);

}  // namespace tcf

#endif

namespace tcf {
// Makes a channel over a connected stream socket (taken over), sends the
// Hello and starts reading. Dispatch thread only.
Channel *channel_create_fd(int fd, const char *peer_name, Protocol *proto, BroadcastGroup *bcg);
// Runs the open listeners once the peer's Hello has arrived.
void channel_notify_open(Channel *c);
}
