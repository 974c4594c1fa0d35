// Shared by the stream tests: byte strings, an output stream into memory
// and a fixture with a writing and a reading instrument.
#ifndef ZARN_STREAM_TEST_FIXTURE_H
#define ZARN_STREAM_TEST_FIXTURE_H

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>

namespace zarn_stream_test {

typedef std::vector<uint8_t> bytes;

// Takes ints so that tests can write values such as 0x80 without a cast. Each is cut to its low
// eight bits, so -1 becomes 0xff.
inline bytes B(std::initializer_list<int> l)
{
    bytes b;
    for (int x : l)
        b.push_back((uint8_t)x);
    return b;
}
inline void append(bytes &b, const bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
inline void append(bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

// An output stream into memory; refuses bytes after limit.
struct mem_out {
    // Has to stay the first member: put and write receive a pointer to ops, and put casts it back
    // to the whole mem_out.
    zarn_ostream ops;
    bytes data;
    size_t limit = (size_t)-1;

    static int put(zarn_ostream *s, int ch)
    {
        mem_out *m = (mem_out *)s;
        if (m->data.size() >= m->limit)
            return ZARN_ERR_UNAVAILABLE;
        m->data.push_back((uint8_t)ch);
        return 0;
    }
    // Goes byte by byte through put, so a write that runs into limit keeps what fitted: with limit
    // 3, a write of 5 bytes stores 3 and fails.
    static int write(zarn_ostream *s, const void *d, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            if (put(s, ((const uint8_t *)d)[i]))
                return ZARN_ERR_UNAVAILABLE;
        return 0;
    }
    mem_out()
    {
        ops.put = put;
        ops.write = write;
    }
};

// Under the global lock: ins_ writes into out_, rins_ reads.
class Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_lib_init(), 0);
        zarn_lock();
        ASSERT_EQ(zarn_instrument_create("w", &ins_), 0);
        ASSERT_EQ(zarn_instrument_create("r", &rins_), 0);
    }
    void TearDown() override
    {
        // The writer was created on ins_ and out_, so it goes before the instrument. It is null
        // when the test never called writer().
        if (w_)
            zarn_slog_encoded_delete(w_);
        zarn_instrument_delete(ins_);
        zarn_instrument_delete(rins_);
        zarn_unlock();
    }
    zarn_event *event(const char *text, zarn_instrument *ins = nullptr)
    {
        zarn_event *e = nullptr;
        EXPECT_EQ(zarn_type_list_parse(ins ? ins : ins_, text, &e), 0) << text;
        return e;
    }
    zarn_type *type(const char *text, zarn_instrument *ins = nullptr)
    {
        zarn_type *t = nullptr;
        // The parser gets the address of this copy, so text still holds the whole input for the
        // failure message.
        const char *c = text;
        EXPECT_EQ(zarn_type_parse2((ins ? ins : ins_)->namespace_, &c, nullptr, &t), 0) << text;
        return t;
    }
    // Created on the first call and returned again by later ones. TearDown deletes it, so tests
    // must not.
    zarn_slog_encoded *writer()
    {
        if (!w_) {
            EXPECT_EQ(zarn_slog_encoded_create(ins_, &out_.ops, &w_), 0);
        }
        return w_;
    }
    zarn_instrument *ins_ = nullptr, *rins_ = nullptr;
    zarn_slog_encoded *w_ = nullptr;
    mem_out out_;
};

} // namespace zarn_stream_test

#endif
