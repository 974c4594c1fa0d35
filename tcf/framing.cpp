#include "tcf_internal.h"

#include <string.h>

namespace tcf {

FrameParser::Kind FrameParser::feed(const uint8_t *data, size_t n, size_t *pos)
{
    if (done_) {
        msg_.clear();
        done_ = false;
    }
    while (*pos < n) {
        uint8_t b = data[(*pos)++];
        if (esc_) {
            esc_ = false;
            switch (b) {
            case 0:
                msg_.push_back(kEsc);
                break;
            case 1:
                done_ = true;
                return kMessage;
            case 2:
                return kEndOfStream;
            default:
                return kError;
            }
        } else if (b == kEsc) {
            esc_ = true;
            continue;
        } else {
            // Plain bytes up to the next escape go in one run.
            const uint8_t *run = data + *pos - 1;
            const void *e = memchr(run, kEsc, n - (*pos - 1));
            size_t len = e ? static_cast<size_t>(static_cast<const uint8_t *>(e) - run) : n - (*pos - 1);
            if (msg_.size() + len > kMaxMessageSize)
                return kError;
            msg_.insert(msg_.end(), run, run + len);
            *pos += len - 1;
        }
        if (msg_.size() > kMaxMessageSize)
            return kError;
    }
    return kNeedMore;
}

// A field ends at its 0 byte; at most kMaxFieldSize bytes, none empty.
static bool read_field(const uint8_t *msg, size_t n, size_t *pos, std::string *out, bool may_end)
{
    size_t start = *pos;
    size_t i = start;
    while (i < n && msg[i] != 0) {
        if (i - start >= kMaxFieldSize)
            return false;
        i++;
    }
    if (i >= n && !may_end)
        return false;
    if (i == start)
        return false;
    out->assign(reinterpret_cast<const char *>(msg + start), i - start);
    *pos = i < n ? i + 1 : i;
    return true;
}

bool parse_message_header(const uint8_t *msg, size_t n, MessageHeader *h)
{
    if (n < 2 || msg[1] != 0)
        return false;
    h->type = static_cast<char>(msg[0]);
    h->token.clear();
    h->service.clear();
    h->name.clear();
    size_t pos = 2;
    switch (h->type) {
    case 'C':
        if (!read_field(msg, n, &pos, &h->token, false) || !read_field(msg, n, &pos, &h->service, false) ||
            !read_field(msg, n, &pos, &h->name, false))
            return false;
        break;
    case 'R':
    case 'P':
    case 'N':
        if (!read_field(msg, n, &pos, &h->token, h->type == 'N'))
            return false;
        break;
    case 'E':
        if (!read_field(msg, n, &pos, &h->service, false) || !read_field(msg, n, &pos, &h->name, false))
            return false;
        break;
    case 'F':
        break;
    default:
        return false;
    }
    h->args = pos;
    return true;
}

}  // namespace tcf
