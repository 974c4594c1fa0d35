/*
 * Checks the encoded event stream byte for byte and through its decoders. Tests parse type texts
 * into a writing instrument, send values through the encoder into a byte vector that stands in for
 * the output stream, and compare those bytes with hand-built records. The round trips then decode
 * the same bytes from memory or a temporary file into a second instrument, where metadata records
 * (id 0) must enter the event map before data records can look up their event. Later tests cover
 * refused input, event map binding, flat in-memory records and the printers. The shared fixture
 * holds the library lock for the whole of each test.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn_fault_alloc.h"
#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>

namespace {

typedef std::vector<uint8_t> bytes;

std::string testdata(const char *name) { return std::string(ZARN_STREAM_TESTDATA) + "/" + name; }

// Gives an empty vector when the file cannot be opened, the same as for an empty file, so callers
// must check that they got something.
bytes read_file(const std::string &path)
{
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    // Kept as int so that a byte 0xff stays apart from EOF.
    int c;
    while ((c = getc(f)) != EOF)
        b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

// An output stream into memory; refuses bytes after limit.
struct mem_out {
    // Must stay the first member: the library passes back only a pointer to ops, and mem_put casts
    // it to the whole mem_out.
    zarn_ostream ops;
    bytes data;
    // The default is the largest size_t, which means no limit.
    size_t limit = (size_t)-1;
};
int mem_put(zarn_ostream *s, int ch)
{
    mem_out *m = (mem_out *)s;
    if (m->data.size() >= m->limit)
        return ZARN_ERR_UNAVAILABLE;
    m->data.push_back((uint8_t)ch);
    return 0;
}
// Goes byte by byte through mem_put, so a write that crosses the limit leaves the bytes that
// fitted in data and then fails.
int mem_write(zarn_ostream *s, const void *d, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (mem_put(s, ((const uint8_t *)d)[i]))
            return ZARN_ERR_UNAVAILABLE;
    return 0;
}

// Takes ints so that characters and values such as 0x80 mix in one list without narrowing errors;
// each is cut to its low 8 bits.
bytes B(std::initializer_list<int> l)
{
    bytes b;
    for (int x : l)
        b.push_back((uint8_t)x);
    return b;
}
void append(bytes &b, const bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
void append(bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

bytes header() { return B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0}); }

// A metadata record {eid, texts} as the format lays it out (short texts).
bytes md_record(uint8_t eid, std::vector<std::string> texts)
{
    // The id, the count and all lengths are written as single bytes, which is right only below
    // 128, where a number needs no continuation bit. For id 1 and the 16 characters of
    // S[ex.one,v[x,q]] the payload is 1, 1, 16 and the text, 19 bytes, so the record starts 0, 19
    // and takes 21 bytes.
    bytes p = B({eid, (int)texts.size()});
    for (auto &t : texts) {
        p.push_back((uint8_t)t.size());
        append(p, t);
    }
    bytes r = B({0, (int)p.size()});
    append(r, p);
    return r;
}

// Gives each test a writing instrument ins_, a reading one rins_ and an encoder into out_. The
// helpers parse into ins_ unless told otherwise, and report a parse failure without ending the
// test, so a caller that goes on to use the result should assert that it is not null.
class Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_lib_init(), 0);
        // Held until TearDown, so tests call the library without locking themselves.
        zarn_lock();
        ASSERT_EQ(zarn_instrument_create("w", &ins_), 0);
        ASSERT_EQ(zarn_instrument_create("r", &rins_), 0);
        out_.ops.put = mem_put;
        out_.ops.write = mem_write;
    }
    void TearDown() override
    {
        // The encoder was created on ins_, so it goes before the instrument does. Tests that never
        // called writer() have none to delete.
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
        // The parser takes the address of its text pointer, so it gets a copy and text stays whole
        // for the failure message.
        zarn_type *t = nullptr;
        const char *c = text;
        EXPECT_EQ(zarn_type_parse2((ins ? ins : ins_)->namespace_, &c, nullptr, &t), 0) << text;
        return t;
    }
    // Creates the encoder on the first call, which already puts the stream header into out_. A
    // test that notes the output size before a write must therefore call this first, or it would
    // count the header as part of the record.
    zarn_slog_encoded *writer()
    {
        if (!w_) {
            EXPECT_EQ(zarn_slog_encoded_create(ins_, &out_.ops, &w_), 0);
        }
        return w_;
    }
    // The builtin's text carries its alignment, which differs between ABIs, so expected records
    // ask the library for it instead of spelling it out.
    std::string qtext()
    {
        return type("q")->text;
    }
    zarn_instrument *ins_ = nullptr, *rins_ = nullptr;
    zarn_slog_encoded *w_ = nullptr;
    mem_out out_;
};

TEST_F(Stream, HeaderAndFirstRecordsAreExact)
{
    writer();
    EXPECT_EQ(out_.data, header());
    zarn_event *e = event("S[ex.one,v[x,q]]");
    int64_t x = -2;
    void *v[1] = {&x};
    // The result counts the data record alone, id, length and one value byte, though two metadata
    // records were written ahead of it in the same call.
    EXPECT_EQ(zarn_slog_encoded_write(w_, e, v), 3);
    bytes want = header();
    // Ids are given from the outside in, the struct 1 and its q 2, but the records are written
    // from the inside out, so a reader knows q before it meets the struct that uses it.
    append(want, md_record(2, {qtext()}));
    append(want, md_record(1, {"S[ex.one,v[x,q]]"}));
    // Signed numbers are written in groups of seven bits with bit 6 of the last group as the sign:
    // -2 ends in 1111110, which is 0x7e, and one byte is enough.
    append(want, B({1, 1, 0x7e}));
    EXPECT_EQ(out_.data, want);
    // A later record carries only id, length and value.
    x = 5;
    EXPECT_EQ(zarn_slog_encoded_write(w_, e, v), 3);
    append(want, B({1, 1, 0x05}));
    EXPECT_EQ(out_.data, want);
}

TEST_F(Stream, HandWrittenFixtureMatchesTheWriter)
{
    // The fixture holds the i386 builtin text of q; its record layout is
    // the same on every ABI.
    bytes f = read_file(testdata("one_event.bin"));
    ASSERT_FALSE(f.empty());
    writer();
    zarn_event *e = event("S[ex.one,v[x,q]]");
    int64_t x = -2;
    void *v[1] = {&x};
    ASSERT_EQ(zarn_slog_encoded_write(w_, e, v), 3);
    x = 3;
    ASSERT_EQ(zarn_slog_encoded_write(w_, e, v), 3);
    // Only where the builtin has the fixture's size and alignment can the bytes match in full.
    if (qtext() == "B[q,8,4]") {
        EXPECT_EQ(out_.data, f);
    } else {
        // Same bytes but for the alignment digit of the builtin record.
        ASSERT_EQ(out_.data.size(), f.size());
        size_t diff = 0;
        for (size_t i = 0; i < f.size(); i++)
            diff += out_.data[i] != f[i];
        // One differing byte is the alignment digit; a second would mean that the record layout
        // itself had changed.
        EXPECT_EQ(diff, 1u);
    }
}

TEST_F(Stream, TwoTypeEventGetsAnEventRecord)
{
    writer();
    zarn_event *e = event("S[ex.a,v[x,i]],S[ex.ts,v[t,Q]]");
    int32_t a = 1;
    uint64_t t = 2;
    void *v[2] = {&a, &t};
    // Taken after writer(), so the comparison below leaves out the stream header.
    size_t before = out_.data.size();
    ASSERT_EQ(zarn_slog_encoded_write(w_, e, v), 4);
    // Ids on the way down: ex.a 1, i 2, ex.ts 3, Q 4; the event 5.
    bytes want;
    append(want, md_record(2, {type("i")->text}));
    append(want, md_record(1, {"S[ex.a,v[x,i]]"}));
    append(want, md_record(4, {type("Q")->text}));
    append(want, md_record(3, {"S[ex.ts,v[t,Q]]"}));
    // The event of two types gets an id and a record of its own, which names its parts by
    // reference; an event of one struct uses the struct's id instead.
    append(want, md_record(5, {"t[ex.a]", "t[ex.ts]"}));
    // Event 5, two payload bytes, then the values 1 and 2 one after the other, which makes the 4
    // returned above.
    append(want, B({5, 2, 1, 2}));
    EXPECT_EQ(bytes(out_.data.begin() + before, out_.data.end()), want);
}

TEST_F(Stream, DictionaryAttributeTakesAnIdWithoutRecord)
{
    writer();
    // Declarations that follow each other without a comma only prepare the last one: ex.el is
    // declared for ex.d to use, and types[0] is ex.d.
    zarn_event *e = event("S[ex.el,k[k,i]]S[ex.d,v[d,D[t[ex.el]]]]");
    ASSERT_NE(e, nullptr);
    zarn_value *val;
    ASSERT_EQ(zarn_value_create2(e->types[0], nullptr, &val), 0);
    void *v[1] = {zarn_value_data(val)};
    ASSERT_GT(zarn_slog_encoded_write(w_, e, v), 0);
    // ex.d 1, D 2 (no record), ex.el 3, i 4.
    bytes want = header();
    append(want, md_record(4, {type("i")->text}));
    append(want, md_record(3, {"S[ex.el,k[k,i]]"}));
    // The dictionary's own text appears inside that of ex.d, so id 2 is used up without a record
    // and the ids in the stream have a gap.
    append(want, md_record(1, {"S[ex.d,v[d,D[t[ex.el]]]]"}));
    // The last 0 is the element count of the empty dictionary.
    append(want, B({1, 1, 0}));
    EXPECT_EQ(out_.data, want);
    zarn_value_delete(val);
}

TEST_F(Stream, EventOfOnlyADictionaryIsStillDescribed)
{
    writer();
    type("S[ex.el,k[k,i]]");
    // Here the dictionary is the event's own type. Without a record for id 1 a reader could not
    // resolve the data record, so unlike a dictionary attribute it is described.
    zarn_event *e = event("D[t[ex.el]]");
    zarn_dict d;
    memset(&d, 0, sizeof d);
    zarn_dict_create(&d, e->types[0]);
    void *v[1] = {&d};
    ASSERT_GT(zarn_slog_encoded_write(w_, e, v), 0);
    bytes want = header();
    append(want, md_record(3, {type("i")->text}));
    append(want, md_record(2, {"S[ex.el,k[k,i]]"}));
    append(want, md_record(1, {"D[t[ex.el]]"}));
    append(want, B({1, 1, 0}));
    EXPECT_EQ(out_.data, want);
    zarn_dict_delete(&d);
}

TEST_F(Stream, SmallValueEncodings)
{
    // Each row holds a type, its bytes in memory and its encoding. A bool of 5 is written as 1.
    // The float 1.0, stored as 00 00 80 3f, is written with its high byte first. The signed char
    // 0xff is -1 and fits in 0x7f, while the unsigned one is 255, seven low bits 0x7f with the
    // continuation bit and then 1, so ff 01. A null string is just a length of 0.
    struct {
        const char *type;
        bytes value;   // the in-memory value
        bytes encoded;
    } cases[] = {
        {"s", bytes(sizeof(char *), 0), B({0})},
        {"?", B({5}), B({1})},
        {"f", B({0, 0, 0x80, 0x3f}), B({0x3f, 0x80, 0, 0})},
        {"c", B({0xff}), B({0x7f})},
        {"C", B({0xff}), B({0xff, 0x01})},
        {"F[1]", bytes(), bytes()},
    };
    for (auto &c : cases) {
        zarn_type *t = type(c.type);
        ASSERT_NE(t, nullptr);
        bytes v = c.value;
        // Fills the rest of the value with zeros; the 8 spare bytes keep the buffer from being
        // empty whatever the type's size.
        v.resize(t->size + 8);
        mem_out m;
        m.ops.put = mem_put;
        m.ops.write = mem_write;
        // Without a stream the encoder only counts, and the count must equal what the real write
        // returns, since a record's length goes out ahead of its payload.
        EXPECT_EQ(sencode_val(nullptr, t, v.data()), (int64_t)c.encoded.size()) << c.type;
        EXPECT_EQ(sencode_val(&m.ops, t, v.data()), (int64_t)c.encoded.size()) << c.type;
        EXPECT_EQ(m.data, c.encoded) << c.type;
    }
    const char *empty = "";
    mem_out m;
    m.ops.put = mem_put;
    m.ops.write = mem_write;
    // The encoder takes the address of the value, which for a string is the address of the pointer
    // and not the pointer itself.
    EXPECT_EQ(sencode_val(&m.ops, type("s"), &empty), 1);
    EXPECT_EQ(m.data, B({0}));
    // Two floats: payload 8, record 10.
    writer();
    zarn_event *e = event("f,f");
    float a = 1, b = 2;
    void *v[2] = {&a, &b};
    // Floats have a fixed width of 4, so two make a payload of 8, with one byte each for id and
    // length.
    EXPECT_EQ(zarn_slog_encoded_write(w_, e, v), 10);
}

TEST_F(Stream, UnencodableKindWritesNothing)
{
    writer();
    size_t before = out_.data.size();
    zarn_event *e = event("Y");
    ASSERT_NE(e, nullptr);
    uint64_t y[2] = {0, 0};
    void *v[1] = {y};
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_slog_encoded_write(w_, e, v), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UNKNOWN TYPE: 14"), std::string::npos);
    // The kind must be refused before anything goes out: a metadata record without its data would
    // already have changed the stream.
    EXPECT_EQ(out_.data.size(), before);
}

TEST_F(Stream, RefusedOutputIsAFailure)
{
    writer();
    // Five bytes are the part of the first metadata record ahead of its text (0, length, id,
    // count, text length), so the output is refused inside that record.
    out_.limit = out_.data.size() + 5;
    zarn_event *e = event("S[ex.one,v[x,q]]");
    int64_t x = 1;
    void *v[1] = {&x};
    EXPECT_EQ(zarn_slog_encoded_write(w_, e, v), 0);
    mem_out full;
    full.ops.put = mem_put;
    full.ops.write = mem_write;
    // Less than the 8 header bytes, so creation itself fails and must leave w2 null, with nothing
    // for the test to delete.
    full.limit = 3;
    zarn_slog_encoded *w2 = nullptr;
    EXPECT_NE(zarn_slog_encoded_create(ins_, &full.ops, &w2), 0);
    EXPECT_EQ(w2, nullptr);
}

TEST(StreamHeader, Variants)
{
    // The version may have more than one digit as long as its value is 0, so "00" passes and "1"
    // does not. The other rows lack the digit, the space or the closing NUL, or stop early.
    struct {
        bytes h;
        bool ok;
    } cases[] = {
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0}), true},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0', '0', 0}), true},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '1', 0}), false},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', 0, 0}), false},
        {B({0x7f, 'Z', 'a', 'r', 'n', '_', '0', 0}), false},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0'}), false},
        {B({0x7f, 'Z', 'a'}), false},
        {bytes(), false},
    };
    for (auto &c : cases) {
        // An exact-size heap copy, so reading past it is seen by ASan.
        uint8_t *p = new uint8_t[c.h.size() + 1];
        if (!c.h.empty())
            memcpy(p, c.h.data(), c.h.size());
        // Starts at 7 so that the 0 expected below can only come from the decoder.
        unsigned v = 7;
        const uint8_t *r = zarn_mdecode_stream_header(p, c.h.size(), &v);
        EXPECT_EQ(r != nullptr, c.ok);
        if (c.ok) {
            // The returned pointer lies just behind the NUL, where the first record begins.
            EXPECT_EQ(r, p + c.h.size());
            EXPECT_EQ(v, 0u);
        }
        FILE *f = tmpfile();
        if (!c.h.empty())
            fwrite(c.h.data(), 1, c.h.size(), f);
        rewind(f);
        EXPECT_EQ(zarn_fdecode_stream_header(f, &v), c.ok ? 0 : 1);
        fclose(f);
        delete[] p;
    }
}

// ---- Round trips ----

const char *const all_kinds =
    "S[ex.el,k[id,i]v[name,s]]"
    "T[ex.td,Q]"
    "S[ex.all,v[c,c]v[C,C]v[h,h]v[H,H]v[i,i]v[I,I]v[l,l]v[L,L]v[q,q]v[Q,Q]v[s,s]v[b,b]"
    "v[bo,?]v[f,f]v[d,d]v[dict,D[t[ex.el]]]v[fa,a[q,3]]v[da,a[s]]v[td,t[ex.td]]]";

// Writes one value of nearly every kind twice with ins_ and reads the stream back into rins_. The
// first write carries the metadata and a data record, the second only a data record, so a complete
// read finds 2 equal values.
class RoundTrip : public Stream {
protected:
    void fill(char *p)
    {
        zarn_type *t = e_->types[0];
        // Offsets come from the parsed type and not from a C struct, so the value follows the
        // library's own layout. The memcpy calls below avoid any demand on the alignment of the
        // byte vector.
        auto at = [&](const char *n) { return p + zarn_type_attr_by_name(t, n)->offset; };
        int8_t c = -100; memcpy(at("c"), &c, 1);
        uint8_t C = 250; memcpy(at("C"), &C, 1);
        int16_t h = -30000; memcpy(at("h"), &h, 2);
        uint16_t H = 65000; memcpy(at("H"), &H, 2);
        int32_t i = INT32_MIN; memcpy(at("i"), &i, 4);
        uint32_t I = UINT32_MAX; memcpy(at("I"), &I, 4);
        int32_t l = -7; memcpy(at("l"), &l, 4);
        uint32_t L = 123456; memcpy(at("L"), &L, 4);
        int64_t q = INT64_MIN; memcpy(at("q"), &q, 8);
        uint64_t Q = UINT64_MAX; memcpy(at("Q"), &Q, 8);
        // Static, as are the blob and the array texts, because the value keeps pointers to them
        // and is compared long after fill has returned.
        static char str[] = "hello";
        char *s = str; memcpy(at("s"), &s, sizeof s);
        static char blob[] = {1, 0, 2};
        zarn_blob b = {3, blob}; memcpy(at("b"), &b, sizeof b);
        uint8_t bo = 1; memcpy(at("bo"), &bo, 1);
        float f = -1.5f; memcpy(at("f"), &f, 4);
        double d = 3.25e300; memcpy(at("d"), &d, 8);
        int64_t fa[3] = {1, -1, 1LL << 40}; memcpy(at("fa"), fa, sizeof fa);
        static char s1[] = "x", s2[] = "yz";
        // The null in the middle checks that a missing string among others keeps its place: it
        // goes out as length 0 and comes back as null.
        static char *da_el[3] = {s1, nullptr, s2};
        zarn_dynarray da = {3, 3, da_el}; memcpy(at("da"), &da, sizeof da);
        uint64_t td = 42; memcpy(at("td"), &td, 8);
        zarn_dict *dict = (zarn_dict *)(void *)at("dict");
        zarn_dict_create(dict, ident_type(zarn_type_attr_by_name(t, "dict")));
        for (int k = 0; k < 3; k++) {
            zarn_slot key;
            // Clears the whole slot, since setting a 64-bit number need not touch all of its
            // bytes.
            memset(&key, 0, sizeof key);
            zarn_slot_set_i64(&key, k * 10);
            // Looking up a key that is absent adds it, so the loop leaves elements with the keys
            // 0, 10 and 20.
            ASSERT_NE(zarn_dict_get(dict, &key), nullptr);
        }
    }
    static zarn_type *ident_type(zarn_attr *a) { return a->ident->children->type; }
    void SetUp() override
    {
        Stream::SetUp();
        e_ = event(all_kinds);
        ASSERT_NE(e_, nullptr);
        val_.assign(e_->types[0]->size, 0);
        fill((char *)val_.data());
        writer();
        void *v[1] = {val_.data()};
        ASSERT_GT(zarn_slog_encoded_write(w_, e_, v), 0);
        ASSERT_GT(zarn_slog_encoded_write(w_, e_, v), 0);
    }
    void TearDown() override
    {
        // Must run before Stream::TearDown, which deletes ins_ and with it the types used here to
        // find the dictionary. The dictionary is the one part of the value that fill allocated.
        zarn_type *t = e_->types[0];
        zarn_dict_delete((zarn_dict *)(void *)(val_.data() +
                                               zarn_type_attr_by_name(t, "dict")->offset));
        Stream::TearDown();
    }
    // Reads out_.data from memory into rins_; the number of data records
    // equal to the written value, or -1 on a decoding failure.
    int read_memory(zarn_allocator *a, const bytes &data)
    {
        // Returns -2 when there is no map, apart from the -1 of a failed decode. The map is not
        // created through a, so only the decoded values and buf count towards the allocator's
        // report.
        zarn_event_map *map = zarn_event_map_create(rins_);
        if (!map)
            return -2;
        zarn_type *mt = type(ZARN_SLOG_METADATA_TYPE, rins_);
        // A refused header gives null, which skips the loop: the result is then 0 equal records
        // and not -1.
        const uint8_t *p = zarn_mdecode_stream_header(data.data(), data.size(), nullptr);
        const uint8_t *end = data.data() + data.size();
        int same = 0, rc = 0;
        bbuf buf;
        bbuf_init(&buf, a);
        while (p && p < end) {
            uint64_t len, id;
            const uint8_t *q = zarn_mdecode_event_header(p, (size_t)(end - p), &len, &id);
            // Compares len with the bytes left instead of forming q + len first, which a huge
            // length could carry past the end of the buffer or wrap.
            if (!q || len > (uint64_t)(end - q)) {
                rc = -1;
                break;
            }
            if (id == 0) {
                zarn_slog_metadata md;
                // The metadata must fill its record exactly. A failed decode may already have
                // allocated texts, so md is released on that path too.
                if (zarn_mdecode_val(mt, &md, a, nullptr, q, q + len) != q + len) {
                    zarn_release_values(mt, &md, a);
                    rc = -1;
                    break;
                }
                int st = zarn_event_map_add_event(map, &md, nullptr, nullptr);
                // The map keeps nothing of md, so the texts are released whether or not the event
                // was added.
                zarn_release_values(mt, &md, a);
                if (st) {
                    rc = -1;
                    break;
                }
            } else {
                zarn_remote_event *re = zarn_event_map_lookup(map, id);
                // On failure there are no values to release. On success buf holds one pointer per
                // type of the event, and the values behind them belong to the caller; buf itself
                // is used again for the next record.
                if (!re || zarn_mread_event_data(q, q + len, re->event, a, nullptr, &buf)) {
                    rc = -1;
                    break;
                }
                void **tab = (void **)(void *)buf.buf;
                zarn_type *rt = re->event->types[0];
                same += zarn_same_value(rt, tab[0], val_.data()) ? 1 : 0;
                zarn_release_values(rt, tab[0], a);
            }
            p = q + len;
        }
        bbuf_release(&buf);
        zarn_event_map_destroy(map);
        // A failure hides the count, even when records before it were equal.
        return rc ? rc : same;
    }
    zarn_event *e_ = nullptr;
    bytes val_;
};

TEST_F(RoundTrip, ThroughMemoryIntoASecondInstrument)
{
    // No failure is set here; the allocator serves only to show that each decoded value was
    // released.
    zarn_test::FaultAllocator fa;
    EXPECT_EQ(read_memory(fa.table(), out_.data), 2);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST_F(RoundTrip, ThroughAFile)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(out_.data.data(), 1, out_.data.size(), f);
    rewind(f);
    zarn_test::FaultAllocator fa;
    zarn_event_map *map = zarn_event_map_create(rins_);
    zarn_type *mt = type(ZARN_SLOG_METADATA_TYPE, rins_);
    ASSERT_EQ(zarn_fdecode_stream_header(f, nullptr), 0);
    bbuf buf;
    bbuf_init(&buf, fa.table());
    int same = 0;
    for (;;) {
        uint64_t len, id;
        int r = zarn_fdecode_event_header(f, &len, &id);
        if (r < 0) {
            // The end of the file between records gives -1; an end inside a number of the header
            // would give -2.
            EXPECT_EQ(r, -1);
            break;
        }
        if (id == 0) {
            zarn_slog_metadata md;
            // The file decoder returns the number of bytes it consumed, which must be the whole
            // record.
            ASSERT_EQ(zarn_fdecode_val(mt, &md, fa.table(), nullptr, f, len), (int64_t)len);
            EXPECT_EQ(zarn_event_map_add_event(map, &md, nullptr, nullptr), 0);
            zarn_release_values(mt, &md, fa.table());
        } else {
            zarn_remote_event *re = zarn_event_map_lookup(map, id);
            ASSERT_NE(re, nullptr);
            ASSERT_EQ(zarn_fread_event_data(f, len, re->event, fa.table(), nullptr, &buf), 0);
            void **tab = (void **)(void *)buf.buf;
            // The reader's types were parsed from the stream into rins_ and are other objects than
            // the writer's, so the comparison below goes by structure and not by identity.
            EXPECT_NE(re->event->types[0], e_->types[0]);
            same += zarn_same_value(re->event->types[0], tab[0], val_.data());
            zarn_release_values(re->event->types[0], tab[0], fa.table());
        }
    }
    EXPECT_EQ(same, 2);
    bbuf_release(&buf);
    zarn_event_map_destroy(map);
    fclose(f);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST_F(RoundTrip, EveryPrefixAndCorruptionIsHandled)
{
    zarn_test::FaultAllocator fa;
    const bytes &good = out_.data;
    // Stops short of the full length, so at least the last byte of the second data record is
    // missing and the result stays below 2. A cut between records is no failure and gives 0 or 1.
    for (size_t n = 0; n < good.size(); n++) {
        bytes cut(good.begin(), good.begin() + n);
        // The namespace keeps what a prefix declared; a fresh one each time.
        zarn_instrument_delete(rins_);
        ASSERT_EQ(zarn_instrument_create("r", &rins_), 0);
        int r = read_memory(fa.table(), cut);
        EXPECT_LT(r, 2) << n;
        ASSERT_EQ(fa.leak_report(), "") << n;
    }
    // Damaged type texts can make the library print, and this keeps thousands of such messages out
    // of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < good.size(); i += 1) {
        // The masks flip the lowest bit, the bit that says a number goes on, and the whole byte.
        // The result is not checked, since some changes still decode, for instance to another
        // value; what must hold is that nothing leaks.
        for (int x : {0x01, 0x80, 0xff}) {
            bytes bad = good;
            bad[i] ^= (uint8_t)x;
            zarn_instrument_delete(rins_);
            ASSERT_EQ(zarn_instrument_create("r", &rins_), 0);
            (void)read_memory(fa.table(), bad);
            ASSERT_EQ(fa.leak_report(), "") << i;
        }
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(RoundTrip, DecodingUnderFailingAllocations)
{
    // The callback reports 0 only for both records read back and 2 for any other outcome. All
    // passes share rins_, so a later pass meets types that an earlier one already declared.
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        int r = read_memory(fa.table(), out_.data);
        return r == 2 ? 0 : 2;
    }));
}

TEST_F(Stream, HugeCountsFailAtOnce)
{
    zarn_test::FaultAllocator fa;
    zarn_type *as = type("a[s]");
    zarn_type *az = type("S[ex.z]a[t[ex.z]]");
    zarn_type *ds = type("S[ex.k,k[k,i]]D[t[ex.k]]");
    // The first count is 0x20 shifted by five groups of seven bits, 2^5 times 2^35. Elements of
    // ex.z have no members and so no bytes to run out of, which means the count itself must be
    // refused. The dictionary claims 2^32 - 1 elements with two bytes behind the count, the string
    // 127 bytes with one there, and the blob 2^35 - 1 with none.
    struct {
        zarn_type *t;
        bytes data;
    } cases[] = {
        {as, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x20})},                          // 2^40
        {az, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10})},        // 2^60
        {ds, B({0xff, 0xff, 0xff, 0xff, 0x0f, 1, 2})},
        {type("s"), B({0x7f, 'a'})},
        {type("b"), B({0xff, 0xff, 0xff, 0xff, 0x7f})},
    };
    for (auto &c : cases) {
        // Filled with 0xcc so that a decoder relying on zeroed memory would show.
        std::vector<uint8_t> v(c.t->size, 0xcc);
        EXPECT_EQ(zarn_mdecode_val(c.t, v.data(), fa.table(), nullptr, c.data.data(),
                                   c.data.data() + c.data.size()),
                  nullptr);
        FILE *f = tmpfile();
        fwrite(c.data.data(), 1, c.data.size(), f);
        rewind(f);
        EXPECT_LT(zarn_fdecode_val(c.t, v.data(), fa.table(), nullptr, f, c.data.size()), 0);
        fclose(f);
    }
    EXPECT_EQ(fa.leak_report(), "");
    // Nothing near the counts was asked for.
    for (size_t s : fa.sizes())
        EXPECT_LT(s, 4096u);
}

TEST_F(Stream, DecodedBooleansAndEmptyValues)
{
    zarn_type *bo = type("?");
    bytes d = B({5});
    uint8_t v[8];
    memset(v, 0xcc, sizeof v);
    EXPECT_EQ(zarn_mdecode_val(bo, v, zarn_stdlib_allocator, nullptr, d.data(), d.data() + 1),
              d.data() + 1);
    EXPECT_EQ(v[0], 1);
    // Starts as a pointer that is not null, so the null below must have been stored by the
    // decoder; the array that follows starts with false contents for the same reason.
    char *s = (char *)1;
    d = B({0});
    EXPECT_EQ(zarn_mdecode_val(type("s"), &s, zarn_stdlib_allocator, nullptr, d.data(),
                               d.data() + 1),
              d.data() + 1);
    EXPECT_EQ(s, nullptr);
    zarn_dynarray a = {9, 9, (void *)1};
    EXPECT_NE(zarn_mdecode_val(type("a[i]"), &a, zarn_stdlib_allocator, nullptr, d.data(),
                               d.data() + 1),
              nullptr);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.elements, nullptr);
    // A structure whose second member runs past the end of the data.
    zarn_type *st = type("S[ex.two,v[a,i]v[b,s]]");
    std::vector<uint8_t> sv(st->size);
    // The int takes the 1, then the string claims 5 bytes where 2 are left.
    d = B({1, 5, 'a', 'b'});
    EXPECT_EQ(zarn_mdecode_val(st, sv.data(), zarn_stdlib_allocator, nullptr, d.data(),
                               d.data() + d.size()),
              nullptr);
    FILE *f = tmpfile();
    fwrite(d.data(), 1, d.size(), f);
    rewind(f);
    // The limit of 100 is far beyond the 4 bytes in the file, so here it is the end of the file
    // that must stop the read, not the limit.
    EXPECT_LT(zarn_fdecode_val(st, sv.data(), zarn_stdlib_allocator, nullptr, f, 100), 0);
    fclose(f);
}

TEST_F(Stream, RecordHeaders)
{
    // The id 5 is whole, but the length byte says that another follows and none does.
    bytes d = B({0x05, 0x80});
    uint64_t len = 0, id = 0;
    EXPECT_EQ(zarn_mdecode_event_header(d.data(), d.size(), &len, &id), nullptr);
    d = B({0x05, 0x03});
    EXPECT_EQ(zarn_mdecode_event_header(d.data(), d.size(), &len, &id), d.data() + 2);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(len, 3u);
    // An end before the id or between id and length gives -1, an end inside either number -2, and
    // a whole header its size in bytes.
    struct {
        bytes b;
        int r;
    } cases[] = {{bytes(), -1}, {B({5}), -1}, {B({0x85}), -2}, {B({5, 0x83}), -2}, {B({5, 3}), 2}};
    for (auto &c : cases) {
        FILE *f = tmpfile();
        if (!c.b.empty())
            fwrite(c.b.data(), 1, c.b.size(), f);
        rewind(f);
        EXPECT_EQ(zarn_fdecode_event_header(f, &len, &id), c.r);
        fclose(f);
    }
}

TEST_F(Stream, EventMapBindsOnce)
{
    zarn_event_map *map = zarn_event_map_create(rins_);
    ASSERT_NE(map, nullptr);
    char t1[] = "S[ex.one,v[x,q]]", t2[] = "q";
    char *texts1[] = {t1};
    char *texts2[] = {t2};
    // The id to bind, then an array of one text; changing elements below gives the same id another
    // event.
    zarn_slog_metadata md = {7, {1, 1, texts1}};
    zarn_remote_event *e = nullptr;
    EXPECT_EQ(zarn_event_map_add_event(map, &md, (void *)1, &e), 0);
    ASSERT_NE(e, nullptr);
    zarn_event *first = e->event;
    md.event_data.elements = texts2;
    // The second binding of id 7 is refused with 1, and the lookups below find the first event and
    // its client data unchanged.
    EXPECT_EQ(zarn_event_map_add_event(map, &md, (void *)2, &e), 1);
    EXPECT_EQ(zarn_event_map_lookup(map, 7)->event, first);
    EXPECT_EQ(zarn_event_map_lookup(map, 7)->client_data, (void *)1);
    EXPECT_EQ(zarn_event_map_lookup(map, 8), nullptr);
    char empty[] = "";
    char *texts3[] = {empty};
    md.eid = 9;
    md.event_data.elements = texts3;
    EXPECT_EQ(zarn_event_map_add_event(map, &md, nullptr, nullptr), ZARN_ERR_UNRESOLVED);
    int n = 0;
    zarn_event_map_iter(map, [](void *u, zarn_remote_event *) { return ++*(int *)u, 1; }, &n);
    // Only id 7 is in the map: neither the second binding nor the refused id 9 left an entry.
    EXPECT_EQ(n, 1);
    zarn_event_map_destroy(map);
    zarn_event_map_destroy(nullptr);
}

// The decoder stores metadata through the offsets of the parsed type into a C struct, so any
// difference between the two would make it write to the wrong fields or past the end.
TEST_F(Stream, MetadataLayoutMatchesItsType)
{
    zarn_type *mt = type(ZARN_SLOG_METADATA_TYPE);
    EXPECT_EQ(zarn_type_attr_by_name(mt, "eid")->offset, offsetof(zarn_slog_metadata, eid));
    EXPECT_EQ(zarn_type_attr_by_name(mt, "event_data")->offset,
              offsetof(zarn_slog_metadata, event_data));
    EXPECT_EQ(mt->size, sizeof(zarn_slog_metadata));
}

TEST_F(Stream, EventDataPrint)
{
    testing::internal::CaptureStdout();
    zarn_event_data_print(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(...)\n");
}

TEST_F(Stream, FlatRecordsCopyWhatValuesPointTo)
{
    // The comma makes this an event of two values, the struct and a float, where the declarations
    // joined without one elsewhere give a single type.
    zarn_event *e = event("S[ex.f,v[a,i]v[s,s]v[b,b]v[d,a[q]]],f");
    zarn_type *t = e->types[0];
    std::vector<uint8_t> v(t->size, 0);
    auto at = [&](const char *n) { return v.data() + zarn_type_attr_by_name(t, n)->offset; };
    int32_t a = 9;
    memcpy(at("a"), &a, 4);
    char str[] = "abc";
    char *sp = str;
    memcpy(at("s"), &sp, sizeof sp);
    char bl[] = {7, 8};
    zarn_blob b = {2, bl};
    memcpy(at("b"), &b, sizeof b);
    int64_t el[2] = {-1, 5};
    zarn_dynarray d = {4, 2, el};
    memcpy(at("d"), &d, sizeof d);
    float f = 2.5f;
    void *vals[2] = {v.data(), &f};
    uint32_t st = calc_entry_size_static(e);
    // 12 bytes ahead of the values, then the struct and the 4 bytes of the float.
    EXPECT_EQ(st, 12 + t->size + 4);
    int64_t var = calc_entry_size_variable(e, vals);
    // The string counts with its NUL, 4 bytes, the blob has 2, and the array counts its 2 elements
    // of 8 bytes whatever its first field says: 22 in all, with no padding between them.
    EXPECT_EQ(var, 4 + 2 + 16);
    std::vector<uint8_t> rec(st + var + 1, 0xee);
    EXPECT_EQ(zarn_write_event(rec.data(), 3, 4, e, vals, st, (uint32_t)(st + var)),
              rec.data() + st + var);
    // The size given must be the exact one: a byte too many is refused even though rec has room
    // for it.
    EXPECT_EQ(zarn_write_event(rec.data(), 3, 4, e, vals, st, (uint32_t)(st + var + 1)), nullptr);
    // Nothing in the record points back into the original.
    str[0] = 'X';
    bl[0] = 0;
    el[0] = 0;
    uint32_t id, client;
    const uint8_t *values;
    EXPECT_EQ(zarn_parse_event(rec.data(), &id, &client, &values), rec.data() + st + var);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(client, 4u);
    // Copies only the struct itself. The pointers in it lead into rec, which must therefore
    // outlive the checks below.
    std::vector<uint8_t> copy(values, values + t->size);
    auto cat = [&](const char *n) { return copy.data() + zarn_type_attr_by_name(t, n)->offset; };
    char *cs;
    memcpy(&cs, cat("s"), sizeof cs);
    EXPECT_STREQ(cs, "abc");
    zarn_blob cb;
    memcpy(&cb, cat("b"), sizeof cb);
    EXPECT_EQ(((char *)cb.data)[0], 7);
    zarn_dynarray cd;
    memcpy(&cd, cat("d"), sizeof cd);
    int64_t first;
    // Read with memcpy because the parts are packed without padding, so the elements need not be
    // aligned for an int64_t.
    memcpy(&first, cd.elements, 8);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(cd.count, 2u);
    float cf;
    memcpy(&cf, values + t->size, 4);
    EXPECT_EQ(cf, 2.5f);
}

TEST_F(Stream, FlatRecordsRefuseLayoutsThatWouldAlias)
{
    testing::internal::CaptureStdout();
    // In these types a pointer lies somewhere other than directly in the event's struct: in a
    // nested struct, as the event's own value, in a dictionary or in the elements of an array.
    const char *texts[] = {"S[ex.in,v[s,s]]S[ex.out,v[in,t[ex.in]]]", "s",
                           "S[ex.el,k[k,i]]S[ex.dd,v[d,D[t[ex.el]]]]", "S[ex.as,v[x,a[s]]]"};
    for (const char *text : texts) {
        zarn_event *e = event(text);
        std::vector<uint8_t> v(e->types[0]->size + 16, 0);
        void *vals[1] = {v.data()};
        EXPECT_EQ(calc_entry_size_variable(e, vals), -1) << text;
        std::vector<uint8_t> rec(256);
        // The total passed equals the static size, which is right for all-zero values, so the
        // refusal comes from the type and not from a size that does not match.
        EXPECT_EQ(zarn_write_event(rec.data(), 1, 0, e, vals, calc_entry_size_static(e),
                                   calc_entry_size_static(e)),
                  nullptr)
            << text;
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Can't handle type"), std::string::npos);
}

TEST_F(Stream, InstrumentAndSpecPrinters)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_instrument_print(ins_, 0, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Session name:\t\t\tw\n0 instances\n\n"), std::string::npos) << out;
    EXPECT_EQ(zarn_instrument_print(nullptr, 0, 1), 1);
    const zarn_ep_output outs[] = {{"t[x]", 0, 0}};
    zarn_ep_spec sp;
    // Leaves the texts null and the other counts 0, which the expected output shows as (null) and
    // as empty sections.
    memset(&sp, 0, sizeof sp);
    sp.name = "p";
    sp.output_count = 1;
    sp.outputs = outs;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_ep_spec_print(&sp, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "namespace:\t\t\tp\n"
              "types string:                   (null)\n"
              "workarea vt string:\t\t(null)\n\n"
              "0 input events\n"
              "\n0 output orthogonal data types\n"
              "\n0 output orthogonal data sets\n"
              "\n1 output events\n"
              "vt string:    t[x]\n"
              "\n\n");
}

} // namespace
