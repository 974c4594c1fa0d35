/*
 * Checks error numbers, their texts and the trap chain through the public calls. The message tests
 * share one process-wide slot table, so they work with the numbers set_errno returns, not with
 * fixed ones. The trap tests nest traps and record which one a raise reaches. The last test runs
 * the fatal paths in child processes, since those call exit.
 */
#include "tcf_errors.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

namespace {

TEST(Errors, MessagesStandWithTheirCode)
{
    int err = set_errno(ERR_INV_CONTEXT, "no such context");
    EXPECT_NE(err, ERR_INV_CONTEXT);
    EXPECT_EQ(get_error_code(err), ERR_INV_CONTEXT);
    EXPECT_STREQ(errno_to_str(err), "no such context");
    EXPECT_EQ(set_errno(ERR_OTHER, nullptr), ERR_OTHER);
    EXPECT_EQ(set_errno(0, "ignored"), 0);
    // A message over a message keeps the first code.
    int outer = set_errno(err, "outer");
    EXPECT_EQ(get_error_code(outer), ERR_INV_CONTEXT);
    EXPECT_STREQ(errno_to_str(outer), "outer");
    int fmt = set_fmt_errno(ERR_OTHER, "value %d", 42);
    EXPECT_STREQ(errno_to_str(fmt), "value 42");
}

TEST(Errors, TextsOfCodes)
{
    EXPECT_STREQ(errno_to_str(ERR_JSON_SYNTAX), "JSON syntax error");
    EXPECT_STREQ(errno_to_str(ENOENT), strerror(ENOENT));
    EXPECT_STREQ(errno_to_str(0), "Success");
    EXPECT_EQ(std::string(errno_to_str(0x2ffff)).substr(0, 11), "Error code ");
}

TEST(Errors, OldMessageNumbersDoNotNameNewerMessages)
{
    int first = set_errno(ERR_OTHER, "first");
    // 300 messages are more than the 256 slots, so the slot of first is overwritten and
    // get_error_code hands the number back unchanged.
    for (int i = 0; i < 300; i++)
        set_errno(ERR_PROTOCOL, "later");
    EXPECT_EQ(get_error_code(first), first);
}

TEST(Errors, MessagesFromAnotherThreadAreReadable)
{
    int err = 0;
    std::thread t([&] { err = set_errno(ERR_SYM_NOT_FOUND, "from worker"); });
    // The join makes the worker's write to err visible here; the message itself lies in the shared
    // table, not in thread storage.
    t.join();
    EXPECT_STREQ(errno_to_str(err), "from worker");
    EXPECT_EQ(get_error_code(err), ERR_SYM_NOT_FOUND);
}

void raise_it(int code)
{
    exception(code);
}

TEST(Traps, ExceptionReturnsToTheInnermostTrap)
{
    Trap outer;
    int seen_inner = -1, seen_outer = -1;
    if (set_trap(&outer)) {
        Trap inner;
        if (set_trap(&inner)) {
            raise_it(ERR_PROTOCOL);
            ADD_FAILURE() << "not reached";
        } else {
            seen_inner = inner.error;
        }
        // The inner trap was taken off the chain when it caught, so this raise lands in outer.
        str_exception(ERR_OTHER, "second");
    } else {
        seen_outer = outer.error;
    }
    EXPECT_EQ(seen_inner, ERR_PROTOCOL);
    EXPECT_EQ(get_error_code(seen_outer), ERR_OTHER);
    EXPECT_STREQ(errno_to_str(seen_outer), "second");
}

TEST(Traps, ClearedTrapIsNotUsed)
{
    Trap outer;
    int seen = 0;
    if (set_trap(&outer)) {
        Trap inner;
        if (set_trap(&inner))
            clear_trap(&inner);
        exception(ERR_EOF);
    } else {
        seen = outer.error;
    }
    EXPECT_EQ(seen, ERR_EOF);
}

TEST(TrapsDeathTest, UncaughtExceptionAndCheckErrorEndTheProcess)
{
    // The pattern is matched against the child's stderr, which is where both fatal paths print
    // their text.
    EXPECT_EXIT(exception(ERR_PROTOCOL), ::testing::ExitedWithCode(1), "Protocol format error");
    EXPECT_EXIT(check_error(ENOMEM), ::testing::ExitedWithCode(1), strerror(ENOMEM));
    check_error(0);
}

}  // namespace
