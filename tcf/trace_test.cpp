#include "tcf_trace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string temp_path(const char *name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> v;
    std::string line;
    while (std::getline(f, line)) {
        // Drop the time stamp prefix.
        size_t p = line.find(": ");
        v.push_back(p == std::string::npos ? line : line.substr(p + 2));
    }
    return v;
}

TEST(TraceMode, Parse)
{
    struct Case {
        const char *text;
        int ret;
        int mode;
    } cases[] = {
        {"0", 0, 0},
        {"0x14", 0, 0x14},
        {"6", 0, 6},
        {"events", 0, LOG_EVENTS},
        {"protocol,pathmap", 0, LOG_PROTOCOL | LOG_PATHMAP},
        {"all", 0, 0x7f},
        {"", -1, 99},
        {"nosuch", -1, 99},
        {"events,", -1, 99},
        {"-1", -1, 99},
    };
    for (const Case &c : cases) {
        int mode = 99;
        EXPECT_EQ(parse_trace_mode(c.text, &mode), c.ret) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
    }
}

TEST(TraceLog, ModesSelectLinesAndAlwaysLinesAlwaysAppear)
{
    std::string path = temp_path("tcf_trace_test.log");
    unlink(path.c_str());
    // Nothing is written while no log is open.
    trace(LOG_ALWAYS, "before open");
    open_log_file(path.c_str());
    log_mode = LOG_PROTOCOL;
    trace(LOG_ALWAYS, "always %d", 1);
    trace(LOG_PROTOCOL, "protocol line");
    print_trace(LOG_EVENTS, "events line");
    trace(LOG_PROTOCOL, "ends with newline\n");
    log_mode = LOG_EVENTS | LOG_PROTOCOL;
    print_trace(LOG_EVENTS, "events now");
    close_log_file();
    trace(LOG_ALWAYS, "after close");
    log_mode = 0;
    EXPECT_EQ(lines_of(path),
              (std::vector<std::string>{"always 1", "protocol line", "ends with newline", "events now"}));
    unlink(path.c_str());
}

TEST(TraceLogDeathTest, UnopenableFileEndsTheProcess)
{
    EXPECT_EXIT(open_log_file("/nonexistent-dir/x.log"), ::testing::ExitedWithCode(1), "cannot open log file");
}

}  // namespace
