// Ring draining: records cut by the end of the data area, recorded ring
// data fed in pieces of every size.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perf_ring.h"

namespace {

const std::string k_data = ZARN_LINUX_TRACE_TESTDATA;

using Bytes = std::vector<uint8_t>;

Bytes record(uint32_t type, uint16_t size, uint8_t fill)
{
    Bytes r(size, fill);
    memcpy(r.data(), &type, 4);
    uint16_t misc = 0;
    memcpy(r.data() + 4, &misc, 2);
    memcpy(r.data() + 6, &size, 2);
    return r;
}

bool collect(void *arg, const uint8_t *rec, size_t size)
{
    static_cast<std::vector<Bytes> *>(arg)->emplace_back(rec, rec + size);
    return true;
}

// A ring of size bytes with its control page.
struct FakeRing {
    alignas(8) uint8_t control[4096] = {};
    Bytes data;
    uint64_t head = 0, tail = 0;
    perf_wrap_buffer wrap = {};
    explicit FakeRing(size_t size) : data(size, 0xee) {}
    ~FakeRing() { perf_wrap_release(&wrap); }
    void write(const Bytes &r)
    {
        for (uint8_t b : r)
            data[(size_t)(head++ % data.size())] = b;
        memcpy(control + PERF_DATA_HEAD, &head, 8);
    }
    size_t drain(std::vector<Bytes> *out)
    {
        return perf_drain_ring(control, data.data(), data.size(), &tail, &wrap, collect, out);
    }
    uint64_t data_tail() const
    {
        uint64_t t;
        memcpy(&t, control + PERF_DATA_TAIL, 8);
        return t;
    }
};

struct WrapCase {
    const char *what;
    uint64_t start; // where the first record begins in a 64-byte ring
    std::vector<uint16_t> sizes;
    int drains; // records written before each drain, in order
};

TEST(PerfRing, RecordsAcrossTheEndAreDecodedOnceAndWhole)
{
    const WrapCase cases[] = {
        {"split in the body", 40, {16, 24}, 1},
        {"split inside the header", 60, {24}, 1},
        {"exactly at the boundary", 48, {16, 16}, 1},
        {"two drains in a row", 56, {16, 16, 24}, 2},
        {"one record filling the ring", 0, {64}, 1},
    };
    for (const WrapCase &c : cases) {
        FakeRing ring(64);
        ring.head = ring.tail = c.start;
        memcpy(ring.control + PERF_DATA_TAIL, &c.start, 8);
        std::vector<Bytes> want, got;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            want.push_back(record(9, c.sizes[i], (uint8_t)(0x10 + i)));
            ring.write(want.back());
            if (c.drains == 2 && i == 0)
                ring.drain(&got);
        }
        ring.drain(&got);
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(ring.data_tail(), ring.head) << c.what;
        EXPECT_EQ(ring.wrap.used, 0u) << c.what;
    }
}

// The head of a record is written in one drain and its rest in the next:
// it waits in the wrap buffer.
TEST(PerfRing, RecordCompletedByTheNextPiece)
{
    perf_wrap_buffer w = {};
    Bytes r = record(3, 40, 0x55);
    std::vector<Bytes> got;
    for (size_t first : {1, 5, 8, 20, 39}) {
        got.clear();
        ASSERT_TRUE(perf_decode_piece(&w, r.data(), first, collect, &got));
        EXPECT_TRUE(got.empty()) << first;
        ASSERT_TRUE(perf_decode_piece(&w, r.data() + first, r.size() - first, collect, &got));
        ASSERT_EQ(got.size(), 1u) << first;
        EXPECT_EQ(got[0], r) << first;
    }
    perf_wrap_release(&w);
}

TEST(PerfRing, SizeBelowTheHeaderEndsThePieceWithoutLooping)
{
    perf_wrap_buffer w = {};
    Bytes piece = record(9, 16, 1);
    Bytes zero(16, 0);
    piece.insert(piece.end(), zero.begin(), zero.end());
    Bytes after = record(9, 16, 2);
    piece.insert(piece.end(), after.begin(), after.end());
    std::vector<Bytes> got;
    EXPECT_FALSE(perf_decode_piece(&w, piece.data(), piece.size(), collect, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(w.used, 0u);
    perf_wrap_release(&w);
}

// Decoding that stops in the first piece of a drain that wraps drops the
// second piece too, which would start inside the record cut there; the
// next drain starts at a record again.
TEST(PerfRing, StopInTheFirstPieceDropsTheSecond)
{
    FakeRing ring(64);
    ring.head = ring.tail = 16;
    memcpy(ring.control + PERF_DATA_TAIL, &ring.tail, 8);
    Bytes stop = record(7, 16, 0x21), split = record(9, 40, 0x22), next = record(9, 16, 0x23);
    ring.write(stop);  // 16..32: the record after which decoding stops
    ring.write(split); // 32..72: cut by the end of the area at 64
    struct Seen {
        std::vector<Bytes> records;
    } seen;
    auto stop_at_7 = [](void *arg, const uint8_t *rec, size_t size) {
        static_cast<Seen *>(arg)->records.emplace_back(rec, rec + size);
        uint32_t type;
        memcpy(&type, rec, 4);
        return type != 7;
    };
    EXPECT_EQ(perf_drain_ring(ring.control, ring.data.data(), ring.data.size(), &ring.tail, &ring.wrap, stop_at_7,
                              &seen),
              56u);
    EXPECT_EQ(seen.records, std::vector<Bytes>{stop});
    EXPECT_EQ(ring.wrap.used, 0u);
    ring.write(next);
    seen.records.clear();
    ring.drain(&seen.records);
    EXPECT_EQ(seen.records, std::vector<Bytes>{next});
}

// A head further on than the ring holds is skipped to, never read past.
TEST(PerfRing, BrokenHeadIsSkipped)
{
    FakeRing ring(64);
    uint64_t head = 1000;
    memcpy(ring.control + PERF_DATA_HEAD, &head, 8);
    std::vector<Bytes> got;
    EXPECT_EQ(ring.drain(&got), 0u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ring.data_tail(), 1000u);
}

Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// Ring data recorded from a kernel's sched_switch tracepoint, fed in
// pieces of every size from 1 to 200 bytes: the same records as whole.
TEST(PerfRing, RecordedRingInPiecesOfEverySize)
{
    Bytes ring = read_file(k_data + "/rings/sched_switch_cpu0_id995.ring");
    ASSERT_FALSE(ring.empty());
    std::vector<Bytes> whole;
    perf_wrap_buffer w = {};
    ASSERT_TRUE(perf_decode_piece(&w, ring.data(), ring.size(), collect, &whole));
    ASSERT_EQ(w.used, 0u);
    size_t samples = 0, bytes = 0;
    for (const Bytes &r : whole) {
        uint32_t type;
        memcpy(&type, r.data(), 4);
        samples += type == 9;
        bytes += r.size();
    }
    EXPECT_EQ(bytes, ring.size());
    EXPECT_GT(samples, 0u);
    for (size_t step = 1; step <= 200; step++) {
        std::vector<Bytes> got;
        for (size_t off = 0; off < ring.size(); off += step)
            ASSERT_TRUE(perf_decode_piece(&w, ring.data() + off, std::min(step, ring.size() - off), collect, &got));
        ASSERT_EQ(got, whole) << "pieces of " << step;
        ASSERT_EQ(w.used, 0u);
    }
    perf_wrap_release(&w);
}

} // namespace
