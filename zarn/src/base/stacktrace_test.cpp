#include <zarn/zarn_lock.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string frame_line(int number, const char *text)
{
    char *out = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&out, &size);
    zarn_stacktrace_print_frame(f, number, text);
    fclose(f);
    std::string s(out, size);
    free(out);
    return s;
}

TEST(Stacktrace, FrameTexts)
{
    struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"./prog(main+0x31) [0x400011ee]", "#3: main+0x31 (in ./prog)\n"},
        {"libc.so.6(+0x232d5) [0x3f5b52d5]", "#3: +0x232d5 (in libc.so.6)\n"},
        {"[0x1234]", "#3: [0x1234]\n"},
        {"a(b)c(f+1)", "#3: f+1 (in a(b)c)\n"},
        {"x+1)", "#3: x+1)\n"},
        {"m(f+1", "#3: m(f+1\n"},
        {"", "#3: \n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(frame_line(3, c.text), c.line) << c.text;
}

struct ChildResult {
    int status;
    std::vector<std::string> lines;   // stderr, without the emulator's own line
};

// Runs body in a forked child and collects what it writes to stderr.
ChildResult run_child(const std::function<void()> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    close(fds[0]);
    ChildResult r;
    waitpid(pid, &r.status, 0);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("qemu:", 0) != 0)
            r.lines.push_back(line);
    return r;
}

extern "C" __attribute__((noinline)) void stacktrace_probe_signal_unlocked(void)
{
    zarn_notify_signal();
    __asm__ volatile("");
}

TEST(Stacktrace, AssertionReportEndsAtMain)
{
    ChildResult r = run_child([] { stacktrace_probe_signal_unlocked(); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        r.lines[0], "[^:]+lock\\.cpp:[0-9]+: \\*\\*\\*\\* Assertion `zarn_islocked\\(\\)' failed \\*\\*\\*\\*"))
        << r.lines[0];
    EXPECT_EQ(r.lines[1].rfind("#0: zarn_notify_signal+", 0), 0u) << r.lines[1];
    EXPECT_EQ(r.lines[2].rfind("#1: stacktrace_probe_signal_unlocked+", 0), 0u) << r.lines[2];
    EXPECT_EQ(r.lines.back().rfind("#", 0), 0u);
    EXPECT_NE(r.lines.back().find(": main+"), std::string::npos) << r.lines.back();
    for (size_t i = 1; i + 1 < r.lines.size(); i++)
        EXPECT_EQ(r.lines[i].find(": main+"), std::string::npos) << r.lines[i];
}

TEST(Stacktrace, AssertionMessageReplacesTheExpression)
{
    ChildResult r = run_child([] { __zarn_assert_rtn("x == 1", "here.c", 12, "custom text"); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "here.c:12: **** Assertion `custom text' failed ****");
    r = run_child([] { __zarn_assert_rtn("x == 1", "here.c", 13, NULL); });
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "here.c:13: **** Assertion `x == 1' failed ****");
}

TEST(Stacktrace, MisusedLockAssertsInsteadOfHanging)
{
    ChildResult r = run_child([] {
        alarm(10);
        zarn_lock();
        zarn_lock();
    });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_NE(r.lines[0].find("stacktrace_test.cpp:"), std::string::npos) << r.lines[0];
    EXPECT_NE(r.lines[0].find("Assertion `!zarn_islocked()' failed"), std::string::npos);

    r = run_child([] { zarn_unlock(); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_NE(r.lines[0].find("Assertion `zarn_islocked()' failed"), std::string::npos);

    r = run_child([] { zarn_notify_wait(); });
    ASSERT_TRUE(WIFSIGNALED(r.status));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_NE(r.lines[0].find("Assertion `zarn_islocked()' failed"), std::string::npos);
}

TEST(Stacktrace, PrintsFromTheCaller)
{
    char *out = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&out, &size);
    zarn_print_stacktrace(f);
    fclose(f);
    std::string s(out, size);
    free(out);
    // Two frames are skipped: frame 0 is somewhere in the test framework.
    EXPECT_EQ(s.rfind("#0: ", 0), 0u) << s;
    EXPECT_NE(s.find(": main+"), std::string::npos) << s;
}

} // namespace
