// Named user buffers and request records of a boardsim session.
#include "boardsim_records.h"

#include <string.h>

#include <ksim/sim.h>

namespace boardsim {

UserBlock::UserBlock(size_t n) : p_((uint8_t *)sim_user_alloc(n ? n : 1)), n_(n) {}
UserBlock::~UserBlock()
{
    if (p_)
        sim_user_free(p_);
}
UserBlock::UserBlock(UserBlock &&o) noexcept : p_(o.p_), n_(o.n_)
{
    o.p_ = nullptr;
    o.n_ = 0;
}
UserBlock &UserBlock::operator=(UserBlock &&o) noexcept
{
    if (this != &o) {
        if (p_)
            sim_user_free(p_);
        p_ = o.p_;
        n_ = o.n_;
        o.p_ = nullptr;
        o.n_ = 0;
    }
    return *this;
}

bool Buffers::make(const std::string &name, size_t size, const std::vector<uint8_t> &init, std::string *err)
{
    if (!is_name(name)) {
        *err = "bad buffer name " + name;
        return false;
    }
    if (size > kMaxBuffer || init.size() > size) {
        *err = "a buffer holds 0 to " + std::to_string(kMaxBuffer) + " bytes, its contents no more than its size";
        return false;
    }
    if (!bufs_.count(name) && bufs_.size() >= kMaxBuffers) {
        *err = "too many buffers";
        return false;
    }
    UserBlock b(size);
    if (!b.ok()) {
        *err = "user arena full";
        return false;
    }
    if (!init.empty())
        memcpy(b.data(), init.data(), init.size());
    bufs_[name] = std::move(b);
    return true;
}

UserBlock *Buffers::find(const std::string &name)
{
    auto it = bufs_.find(name);
    return it == bufs_.end() ? nullptr : &it->second;
}

void Buffers::drop(const std::string &name) { bufs_.erase(name); }

std::vector<std::string> Buffers::names() const
{
    std::vector<std::string> v;
    for (auto &kv : bufs_)
        v.push_back(kv.first);
    return v;
}

static void put(std::vector<uint8_t> *b, uint64_t v, int width)
{
    for (int k = 0; k < width; k++)
        b->push_back((uint8_t)(v >> (8 * k)));
}

static bool fits(int64_t v, int width)
{
    if (width == 8)
        return true;
    int64_t hi = (int64_t)1 << (8 * width);
    return v >= -(hi / 2) && v < hi;
}

bool parse_record(const std::vector<Word> &w, size_t *i, Caller caller, Buffers &bufs, Record *rec,
                  std::string *err)
{
    auto count = [&](const char *what, size_t lo, size_t hi, size_t *out) {
        int64_t v;
        if (*i + 1 >= w.size() || !parse_number(w[*i + 1].text, &v) || v < (int64_t)lo || v > (int64_t)hi) {
            *err = std::string(what) + " takes a count from " + std::to_string(lo) + " to " + std::to_string(hi);
            return false;
        }
        *out = (size_t)v;
        *i += 2;
        return true;
    };
    while (*i < w.size()) {
        const std::string &k = w[*i].text;
        int width = k == "u8" ? 1 : k == "u16" ? 2 : k == "u32" ? 4 : k == "u64" ? 8 : 0;
        size_t n;
        if (width) {
            size_t first = ++*i;
            int64_t v;
            while (*i < w.size() && parse_number(w[*i].text, &v)) {
                if (!fits(v, width)) {
                    *err = w[*i].text + " does not fit in " + k;
                    return false;
                }
                put(&rec->bytes, (uint64_t)v, width);
                ++*i;
            }
            if (*i == first) {
                *err = k + " takes one or more numbers";
                return false;
            }
        } else if (k == "ptr") {
            if (*i + 1 >= w.size()) {
                *err = "ptr takes a buffer name or null";
                return false;
            }
            const std::string &name = w[*i + 1].text;
            uint64_t addr = 0;
            if (name != "null") {
                UserBlock *b = bufs.find(name);
                if (!b) {
                    *err = "no buffer " + name + " (make it with: buffer " + name + " <size>)";
                    return false;
                }
                addr = (uint64_t)(uintptr_t)b->data();
            }
            put(&rec->bytes, addr, caller == Caller::User32 ? 4 : 8);
            *i += 2;
        } else if (k == "pad" || k == "size") {
            if (!count(k.c_str(), 0, kMaxBuffer, &n))
                return false;
            rec->bytes.resize(rec->bytes.size() + n);
        } else if (k == "align") {
            if (!count("align", 1, 4096, &n))
                return false;
            rec->bytes.resize((rec->bytes.size() + n - 1) / n * n);
        } else if (k == "bytes") {
            if (*i + 1 >= w.size() || !parse_hex(w[*i + 1].text, &rec->bytes)) {
                *err = "bytes takes an even number of hex digits";
                return false;
            }
            *i += 2;
        } else if (k == "buffer") {
            if (*i + 1 >= w.size() || !bufs.find(w[*i + 1].text)) {
                *err = "buffer takes the name of a buffer";
                return false;
            }
            rec->buffer = w[*i + 1].text;
            *i += 2;
        } else if (k == "value") {
            int64_t v;
            if (*i + 1 >= w.size() || !parse_number(w[*i + 1].text, &v)) {
                *err = "value takes a number";
                return false;
            }
            rec->plain = true;
            rec->value = (uint64_t)v;
            *i += 2;
        } else
            break;
        if (rec->bytes.size() > kMaxBuffer) {
            *err = "record too large";
            return false;
        }
    }
    int kinds = !rec->bytes.empty() + !rec->buffer.empty() + rec->plain;
    if (kinds > 1) {
        *err = "a record is fields, a buffer or a value, not more than one of them";
        return false;
    }
    return true;
}

} // namespace boardsim
