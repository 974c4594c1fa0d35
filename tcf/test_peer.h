// Test helpers: a raw socket peer that speaks the wire format by hand, a
// collector of what handlers saw, and running code on the dispatch thread.
#ifndef TCF_TEST_PEER_H
#define TCF_TEST_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tcf_events.h"
#include "tcf_protocol.h"
#include "test_dispatch.h"

namespace tcftest {

using namespace std::string_literals;

const std::string EOM = "\x03\x01"s;
const std::string EOS = "\x03\x02"s;

// A peer that speaks the wire format by hand.
class RawPeer {
public:
    // rcvbuf: the socket's receive buffer, set before connecting (0: the
    // system's).
    explicit RawPeer(int port, int rcvbuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~RawPeer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    // Bytes in the socket not yet taken by next().
    int unread() const
    {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }
    void send_raw(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t r = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (r <= 0)
                return;
            off += static_cast<size_t>(r);
        }
    }
    // Fields joined by 0 bytes, escaped, with the end-of-message mark.
    void send_msg(const std::string &unescaped)
    {
        std::string s;
        for (char ch : unescaped) {
            s.push_back(ch);
            if (ch == 3)
                s.push_back(0);
        }
        send_raw(s + EOM);
    }
    void send_hello() { send_msg("E\0Locator\0Hello\0[\"Locator\",\"Raw\"]\0"s); }
    // A Hello that names "ZeroCopy": binary data may then come to it, and
    // go from it, as raw blocks.
    void send_hello_zero_copy() { send_msg("E\0Locator\0Hello\0[\"Locator\",\"Raw\",\"ZeroCopy\"]\0"s); }
    // A raw block of data as it goes on the wire.
    static std::string block(const std::string &data)
    {
        std::string s = "\x03\x03"s;
        size_t n = data.size();
        do {
            unsigned char b = n & 0x7f;
            n >>= 7;
            s.push_back(static_cast<char>(n ? b | 0x80 : b));
        } while (n);
        return s + data;
    }
    // Raw blocks seen in the messages that next() returned.
    int blocks_seen = 0;
    // The next message unescaped, or "<EOS>", "<EOF>", "<TIMEOUT>".
    std::string next()
    {
        std::string msg;
        for (;;) {
            // Bytes up to the next escape are taken as one run.
            if (pos_ < len_) {
                const void *esc = memchr(buf_ + pos_, 3, len_ - pos_);
                size_t run = esc ? static_cast<size_t>(static_cast<const unsigned char *>(esc) - buf_) - pos_
                                 : len_ - pos_;
                msg.append(reinterpret_cast<const char *>(buf_ + pos_), run);
                pos_ += run;
            }
            int ch = byte();
            if (ch < 0)
                return ch == -2 ? "<TIMEOUT>" : "<EOF>";
            if (ch != 3) {
                msg.push_back(static_cast<char>(ch));
                continue;
            }
            int e = byte();
            if (e == 3) {
                // The block's bytes go into the message as they are.
                size_t n = 0;
                int shift = 0, b;
                do {
                    b = byte();
                    if (b < 0 || shift > 28)
                        return "<BAD>";
                    n |= static_cast<size_t>(b & 0x7f) << shift;
                    shift += 7;
                } while (b & 0x80);
                while (n > 0) {
                    if (pos_ == len_ && byte() >= 0)
                        pos_--;
                    if (pos_ == len_)
                        return "<EOF>";
                    size_t run = len_ - pos_ < n ? len_ - pos_ : n;
                    msg.append(reinterpret_cast<const char *>(buf_ + pos_), run);
                    pos_ += run;
                    n -= run;
                }
                blocks_seen++;
                continue;
            }
            if (e == 0)
                msg.push_back(3);
            else if (e == 1)
                return msg;
            else if (e == 2)
                return "<EOS>";
            else
                return "<BAD>";
        }
    }
    // True when the peer ends the stream: EOS then EOF.
    bool closed_by_peer()
    {
        std::string m = next();
        if (m != "<EOS>" && m != "<EOF>")
            return false;
        return m == "<EOF>" || next() == "<EOF>";
    }
    std::string raw_hello;
    // A slow reader: each receive takes at most this many bytes, after
    // this long a pause (0: as fast as it comes).
    size_t recv_max = sizeof buf_;
    int recv_pause_ms = 0;

private:
    int byte()
    {
        if (pos_ == len_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return -2;
            if (recv_pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(recv_pause_ms));
            ssize_t r = recv(fd_, buf_, recv_max < sizeof buf_ ? recv_max : sizeof buf_, 0);
            if (r <= 0)
                return -1;
            len_ = static_cast<size_t>(r);
            pos_ = 0;
        }
        return buf_[pos_++];
    }
    int fd_ = -1;
    bool ok_ = false;
    unsigned char buf_[65536];
    size_t pos_ = 0, len_ = 0;
};

struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(s);
        cv.notify_all();
    }
    bool wait_for(const std::string &s, int seconds = 10)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] {
            for (auto &e : events)
                if (e == s)
                    return true;
            return false;
        });
    }
    // Until s has been seen at least n times.
    bool wait_for_count(const std::string &s, int n, int seconds = 10)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] {
            int k = 0;
            for (auto &e : events)
                k += e == s;
            return k >= n;
        });
    }
    int count(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto &e : events)
            n += e == s;
        return n;
    }
};

// Channels that announced themselves and have not closed yet. A test waits
// for them to go, so no close spills into the next test and nothing is left
// queued when the loop stops.
inline std::mutex live_mutex;
inline std::set<Channel *> live;

inline void track_open(Channel *c)
{
    std::lock_guard<std::mutex> g(live_mutex);
    live.insert(c);
}

// True when c was being tracked.
inline bool track_close(Channel *c)
{
    std::lock_guard<std::mutex> g(live_mutex);
    return live.erase(c) != 0;
}

inline void wait_channels_gone()
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        {
            std::lock_guard<std::mutex> g(live_mutex);
            if (live.empty())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tcftest

#endif
