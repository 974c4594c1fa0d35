// The user memory of a boardsim session: named buffers in the stand-in's
// user arena, and the request records that invoke and ioctl pass, built
// field by field for a 32-bit or a 64-bit caller.
#ifndef BOARDSIM_RECORDS_H
#define BOARDSIM_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boardsim_words.h"

namespace boardsim {

constexpr size_t kMaxBuffer = 1u << 20;
constexpr size_t kMaxBuffers = 256;

// A block of the user arena, freed with its owner.
class UserBlock {
public:
    UserBlock() = default;
    explicit UserBlock(size_t n);
    ~UserBlock();
    UserBlock(UserBlock &&o) noexcept;
    UserBlock &operator=(UserBlock &&o) noexcept;
    UserBlock(const UserBlock &) = delete;
    UserBlock &operator=(const UserBlock &) = delete;
    uint8_t *data() const { return p_; }
    size_t size() const { return n_; }
    bool ok() const { return p_ != nullptr; }

private:
    uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

class Buffers {
public:
    // Replaces or makes the buffer; false with *err when it cannot.
    bool make(const std::string &name, size_t size, const std::vector<uint8_t> &init, std::string *err);
    UserBlock *find(const std::string &name);
    void drop(const std::string &name);
    std::vector<std::string> names() const;

private:
    std::map<std::string, UserBlock> bufs_;
};

// Who makes a call: the kernel itself, or a process of either width.
enum class Caller { Kernel, User32, User64 };

struct Record {
    std::vector<uint8_t> bytes;
    std::string buffer; // the record is this named buffer, when set
    bool plain = false; // "value <v>": a bare value instead of a record
    uint64_t value = 0;
};

// Reads record items from words[*i] on, while they are record items:
//   u8|u16|u32|u64 <v>...   little-endian fields
//   ptr <buffer>|null       a user pointer, 4 bytes for a 32-bit caller
//   pad <n>   size <n>      zero bytes      align <n>   zero bytes up to a multiple
//   bytes <hex>             raw bytes       buffer <name>   the record is that buffer
//   value <v>               no record: the value itself is the data pointer
// False with *err on a bad item.
bool parse_record(const std::vector<Word> &w, size_t *i, Caller caller, Buffers &bufs, Record *rec,
                  std::string *err);

} // namespace boardsim

#endif
