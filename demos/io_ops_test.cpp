#include "io_ops.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace {

TEST(IoWriteSize, Distributions) {
    struct Case {
        int dist;
        double u;
        int i, n, count, size;
    } cases[] = {
        {IO_DIST_RAMP, 0, 0, 100, 4, 0},
        {IO_DIST_RAMP, 0, 1, 100, 4, 25},
        {IO_DIST_RAMP, 0, 3, 100, 4, 75},
        {IO_DIST_RAMP, 0, 2, 7, 3, 4},
        // i x n is past 2^31 here.
        {IO_DIST_RAMP, 0, 3, INT_MAX, 4, 1610612735},
        {IO_DIST_FIXED, 0.3, 5, 8, 3, 8},
        {IO_DIST_TRIANGULAR, 0.0, 0, 100, 1, 0},
        {IO_DIST_TRIANGULAR, 0.125, 0, 100, 1, 25},
        {IO_DIST_TRIANGULAR, 0.5, 0, 100, 1, 50},
        {IO_DIST_TRIANGULAR, 0.875, 0, 100, 1, 75},
        {IO_DIST_TRIANGULAR, 1.0 - 1.0 / 2147483648.0, 0, 100, 1, 100},
        {IO_DIST_TRIANGULAR, 0.02, 0, 1000, 1, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(io_write_size(c.dist, c.u, c.i, c.n, c.count), c.size)
            << c.dist << " u=" << c.u << " i=" << c.i << " n=" << c.n;
}

TEST(IoWriteSize, TriangularStaysWithinTheBuffer) {
    for (int n : {1, 2, 32, 1000, INT_MAX})
        for (int k = 0; k <= 1000; k++) {
            double u = k / 1000.0 * (1.0 - 1.0 / 2147483648.0);
            int s = io_write_size(IO_DIST_TRIANGULAR, u, 0, n, 1);
            ASSERT_GE(s, 0) << n << " " << u;
            ASSERT_LE(s, n) << n << " " << u;
        }
}

TEST(IoParseInt, Strtol0) {
    struct Case {
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {"12", true, 12},        {"0x10", true, 16},        {"010", true, 8},
        {"-5", true, -5},        {"12abc", true, 12},       {"abc", false, 0},
        {"", false, 0},          {"99999999999", true, INT_MAX},
        {"-99999999999", true, INT_MIN},
    };
    for (const Case &c : cases) {
        int v = 0;
        EXPECT_EQ(io_parse_int(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

class IoOps : public ::testing::TestWithParam<const io_ops *> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/io_ops_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/file";
    }
    void TearDown() override {
        unlink((dir + "/link").c_str());
        unlink((dir + "/fifo").c_str());
        unlink((dir + "/victim").c_str());
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    off_t size_of(const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string dir, path;
};

TEST_P(IoOps, WriteThenReadBack) {
    const io_ops *ops = GetParam();
    int data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    io_handle h;
    ASSERT_EQ(ops->open(&h, path.c_str(), "w"), 0);
    EXPECT_EQ(ops->write(&h, 3, data), 1);
    EXPECT_EQ(ops->write(&h, 0, data), 1);
    EXPECT_EQ(ops->write(&h, 5, data), 1);
    EXPECT_EQ(ops->close(&h), 0);
    EXPECT_EQ(size_of(path), 32);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0660u, 0u);

    int back[8] = {0};
    ASSERT_EQ(ops->open(&h, path.c_str(), "r"), 0);
    EXPECT_EQ(ops->read(&h, 3, back), 1);
    EXPECT_EQ(ops->read(&h, 5, back + 3), 1);
    EXPECT_EQ(ops->read(&h, 1, back), -1);
    EXPECT_EQ(ops->close(&h), 0);
    EXPECT_EQ(back[2], 3);
    EXPECT_EQ(back[7], 5);

    // Reopening for writing truncates.
    ASSERT_EQ(ops->open(&h, path.c_str(), "w"), 0);
    EXPECT_EQ(ops->close(&h), 0);
    EXPECT_EQ(size_of(path), 0);
}

TEST_P(IoOps, OnlyOneLetterModes) {
    io_handle h;
    for (const char *mode : {"", "x", "wr", "w+", "a"})
        EXPECT_EQ(GetParam()->open(&h, path.c_str(), mode), -1) << mode;
    EXPECT_EQ(GetParam()->open(&h, path.c_str(), "r"), -1);  // not there yet
}

TEST_P(IoOps, SymbolicLinkIsNotFollowed) {
    std::string victim = dir + "/victim", link = dir + "/link";
    FILE *f = fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    io_handle h;
    errno = 0;
    EXPECT_EQ(GetParam()->open(&h, link.c_str(), "w"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(GetParam()->open(&h, link.c_str(), "r"), -1);
    EXPECT_EQ(size_of(victim), 7);
}

// Something other than a file planted at the path is refused at once: a
// FIFO with no peer would block the open for good.
TEST_P(IoOps, FifoIsRefusedWithoutBlocking) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const io_ops *ops = GetParam();
    for (const char *mode : {"w", "r"}) {
        auto opened = std::async(std::launch::async, [&] {
            io_handle h;
            int r = ops->open(&h, fifo.c_str(), mode);
            if (r == 0)
                ops->close(&h);
            return r;
        });
        if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "open " << mode << " of a FIFO blocks";
            // Be the missing peer, so the blocked open returns.
            int peer = open(fifo.c_str(), (mode[0] == 'w' ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
            if (peer < 0 && mode[0] == 'r')
                peer = open(fifo.c_str(), O_RDWR);
            opened.wait();
            if (peer >= 0)
                close(peer);
            continue;
        }
        EXPECT_EQ(opened.get(), -1) << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(PosixAndStdio, IoOps, ::testing::Values(&io_posix_ops, &io_stdio_ops));

}  // namespace
