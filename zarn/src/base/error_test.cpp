#include <zarn/zarn_error.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_lock.h>

#include "zarn_fault_alloc.h"

namespace {

using zarn_test::FaultAllocator;

std::string printed(zarn_error *e, const char *sep)
{
    char *text = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    zarn_error_print(e, f, sep);
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(Error, ChainPrintsNewestFirst)
{
    zarn_error e = {};
    EXPECT_EQ(printed(&e, ": "), "success");
    zarn_error_set(&e, 2, "A");
    zarn_error_set(&e, 5, "B %d", 7);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(printed(&e, ": "), "B 7: A: out of memory");
    zarn_error_set_errno(&e, ENOENT);
    EXPECT_EQ(printed(&e, ": "), "B 7: A: out of memory: No such file or directory");
    EXPECT_EQ(printed(&e, NULL), "B 7Aout of memoryNo such file or directory");
    zarn_error_clear(&e);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.err, 0);
    EXPECT_EQ(e.count, 0u);
    EXPECT_EQ(e.messages, nullptr);
}

// Both printers, every shape of chain: the messages newest first, each
// with its separator, then the code's text, then the separator and the
// system's text when an errno is recorded; the code's text is never left
// out, whatever the code.
TEST(Error, PrintersComposeMessagesCodeAndErrno)
{
    struct Case {
        int code;
        std::vector<const char *> messages; // oldest first
        int err;
        const char *sep;
        const char *text;
    } cases[] = {
        {0, {}, 0, ": ", "success"},
        {0, {}, ENOENT, ": ", "success: No such file or directory"},
        {1, {}, 0, ": ", "logic error"},
        {1, {}, ENOENT, ": ", "logic error: No such file or directory"},
        {1, {"Unable to create file \"/x/y\""}, ENOENT, ": ",
         "Unable to create file \"/x/y\": logic error: No such file or directory"},
        {1, {"Unable to create file \"/x/y\""}, 0, ": ", "Unable to create file \"/x/y\": logic error"},
        {2, {"A", "B"}, 0, ": ", "B: A: out of memory"},
        {2, {"A", "B"}, EISDIR, ": ", "B: A: out of memory: Is a directory"},
        {17, {"A"}, 0, ", ", "A, syntax error"},
        {21, {"A", "B"}, ENOSPC, ", due to\n\t",
         "B, due to\n\tA, due to\n\tresource unavailable, due to\n\tNo space left on device"},
        {1, {"A", "B"}, ENOENT, "", "BAlogic errorNo such file or directory"},
        {1, {"A", "B"}, ENOENT, NULL, "BAlogic errorNo such file or directory"},
    };
    for (const Case &c : cases) {
        zarn_error e = {};
        for (const char *m : c.messages)
            zarn_error_set(&e, c.code, "%s", m);
        if (c.messages.empty())
            zarn_error_set(&e, c.code, NULL);
        zarn_error_set_errno(&e, c.err);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printed(&e, c.sep), c.text);
        bbuf b;
        bbuf_init(&b, zarn_stdlib_allocator);
        ASSERT_EQ(zarn_error_bbuf_write(&e, &b, NULL, c.sep), 0);
        EXPECT_EQ(std::string(b.buf), c.text);
        EXPECT_EQ(b.len, (int)strlen(c.text) + 1);
        bbuf_release(&b);
        // A prefix comes first, with one separator of its own.
        bbuf_init(&b, zarn_stdlib_allocator);
        ASSERT_EQ(zarn_error_bbuf_write(&e, &b, "P", c.sep), 0);
        EXPECT_EQ(std::string(b.buf), std::string("P") + (c.sep ? c.sep : "") + c.text);
        bbuf_release(&b);
        zarn_error_clear(&e);
    }
}

TEST(Error, CodeZeroAndNullFormat)
{
    zarn_error e = {};
    zarn_error_set(&e, 0, "first");
    EXPECT_EQ(e.code, 0);
    zarn_error_set(&e, 17, NULL);
    EXPECT_EQ(e.code, 17);
    EXPECT_EQ(e.count, 1u);
    zarn_error_set(&e, 0, NULL);
    EXPECT_EQ(e.code, 17);
    EXPECT_EQ(printed(&e, ", "), "first, syntax error");
    zarn_error_clear(&e);
}

TEST(Error, BbufWriteCountsTheNul)
{
    zarn_error e = {};
    zarn_error_set(&e, 2, "A");
    zarn_error_set(&e, 5, "B");
    bbuf b;
    bbuf_init(&b, zarn_stdlib_allocator);
    ASSERT_EQ(zarn_error_bbuf_write(&e, &b, "P", ", "), 0);
    EXPECT_STREQ(b.buf, "P, B, A, out of memory");
    EXPECT_EQ(b.len, (int)strlen(b.buf) + 1);
    bbuf_release(&b);

    // No prefix, NULL separator, errno.
    zarn_error_set_errno(&e, EINVAL);
    ASSERT_EQ(zarn_error_bbuf_write(&e, &b, NULL, NULL), 0);
    EXPECT_EQ(std::string(b.buf), std::string("BAout of memory") + strerror(EINVAL));
    bbuf_release(&b);
    EXPECT_EQ(zarn_error_bbuf_write(NULL, &b, "P", ", "), 1);
    zarn_error_clear(&e);
}

TEST(Error, BbufWriteFailureKeepsATerminatedPrefix)
{
    zarn_error e = {};
    zarn_error_set(&e, 2, "a longer message that needs room");
    for (uint64_t n = 1;; n++) {
        FaultAllocator fa;
        bbuf b;
        ASSERT_EQ(bbuf_init_cap(&b, fa.table(), 4), 0);
        fa.fail_at(n);
        zarn_status st = zarn_error_bbuf_write(&e, &b, "P", ": ");
        if (fa.failures() == 0) {
            EXPECT_EQ(st, 0);
            EXPECT_STREQ(b.buf, "P: a longer message that needs room: out of memory");
            bbuf_release(&b);
            break;
        }
        EXPECT_EQ(st, 2);
        ASSERT_LT((unsigned)b.len, b.cap);
        EXPECT_EQ(b.buf[b.len], '\0');
        EXPECT_EQ(strlen(b.buf), (size_t)b.len);
        bbuf_release(&b);
    }
    zarn_error_clear(&e);
}

TEST(Error, ProcessWideObjectOnlyForTheLockHolder)
{
    zarn_error_set(NULL, 3, "not locked");
    zarn_error_set_errno(NULL, 5);
    EXPECT_EQ(zarn_error_cur.code, 0);
    EXPECT_EQ(zarn_error_cur.count, 0u);
    EXPECT_EQ(zarn_error_cur.err, 0);

    zarn_lock();
    zarn_error_set(NULL, 3, "locked");
    zarn_unlock();
    EXPECT_EQ(zarn_error_cur.code, 3);
    ASSERT_EQ(zarn_error_cur.count, 1u);
    EXPECT_STREQ(zarn_error_cur.messages[0], "locked");

    // Another thread, while this one holds the lock, must not touch it.
    zarn_lock();
    std::thread([] {
        zarn_error_set(NULL, 4, "other");
        zarn_error_clear(NULL);
    }).join();
    EXPECT_EQ(zarn_error_cur.count, 1u);
    EXPECT_EQ(printed(NULL, "/"), "locked/invalid value type string");
    zarn_error_clear(NULL);
    EXPECT_EQ(zarn_error_cur.code, 0);
    zarn_unlock();
}

TEST(Mprintf, GrowsOnceToTheExactLength)
{
    FaultAllocator fa;
    std::string hundred(100, 'x');
    char *s = zarn_mprintf(fa.table(), "%s", hundred.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), hundred);
    ASSERT_EQ(fa.sizes().size(), 2u);
    EXPECT_EQ(fa.sizes()[0], 32u);
    EXPECT_EQ(fa.sizes()[1], 101u);
    fa.table()->free(fa.table(), s);

    s = zarn_mprintf(fa.table(), "%d-%s", 12, "ab");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "12-ab");
    fa.table()->free(fa.table(), s);
    EXPECT_EQ(zarn_mprintf(NULL, "x"), nullptr);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Mprintf, FailuresLeakNothing)
{
    std::string big(40, 'y');
    EXPECT_TRUE(zarn_test::fault_sweep([&](FaultAllocator &fa) {
        char *s = zarn_mprintf(fa.table(), "%s", big.c_str());
        if (!s)
            return 2;
        EXPECT_EQ(std::string(s), big);
        fa.table()->free(fa.table(), s);
        return 0;
    }));
}

TEST(Mprintf, FormattingErrorGivesNull)
{
    // A wide character with no multibyte form in the C locale.
    FaultAllocator fa;
    EXPECT_EQ(zarn_mprintf(fa.table(), "%lc", (wint_t)0x20ac), nullptr);
    EXPECT_EQ(fa.leak_report(), "");
    zarn_error e = {};
    zarn_error_set(&e, 1, "%lc", (wint_t)0x20ac);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.count, 0u);
}

} // namespace
