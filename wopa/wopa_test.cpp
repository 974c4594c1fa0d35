// libwopa loaded by a host process.  The same tests are built into one host
// per set of optional platform functions (none, syslog, transport, both);
// WOPA_HOST_SYSLOG and WOPA_HOST_KBQ say which this host has.
#include "wopa.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

#ifndef WOPA_HOST_SYSLOG
#define WOPA_HOST_SYSLOG 0
#endif
#ifndef WOPA_HOST_KBQ
#define WOPA_HOST_KBQ 0
#endif

constexpr bool kSyslog = WOPA_HOST_SYSLOG;
constexpr bool kKbq = WOPA_HOST_KBQ;

// Distinct exported call chains give distinct back traces; the three
// innermost frames (libwopa and the report call site) are dropped.
extern "C" __attribute__((noinline)) int wopa_host_report(const char *msg) {
    int r = data_inconsistency_error("%s", msg);
    asm volatile("" ::: "memory");
    return r;
}

extern "C" __attribute__((noinline)) int wopa_host_f1(const char *msg) {
    int r = wopa_host_report(msg);
    asm volatile("" ::: "memory");
    return r;
}

namespace {

const char kFormat[] =
    "<<%%%s-%d-WOPA_ERR>> DATACORRUPTION-DATAINCONSISTENCY: %s -Traceback= %s\n";
const time_t kT0 = 1700000000;

std::string host_name() {
    std::string n = program_invocation_short_name;
    return n.substr(0, 15);
}

struct Outcome {
    int rc = 0;
    std::string err;
    int syslog_calls = 0;
    std::string syslog_line, syslog_msg, syslog_bt;
    int sends = 0;
    std::string sent;

    // The logged line, whichever way it went.
    std::string line() const {
        if (!kSyslog)
            return err;
        const std::string prefix = "<<%LIBWOPA-2-WOPA_ERR>> ";
        if (syslog_calls == 0)
            return "";
        EXPECT_EQ(syslog_line.compare(0, prefix.size(), prefix), 0) << syslog_line;
        return syslog_line.substr(prefix.size());
    }
};

void reset_stubs() {
#if WOPA_HOST_SYSLOG
    wopa_stub_syslog_reset();
#endif
#if WOPA_HOST_KBQ
    wopa_stub_kbq_reset();
#endif
}

Outcome run(const std::function<int()> &report) {
    reset_stubs();
    Outcome o;
    fflush(stderr);
    int saved = dup(2);
    FILE *cap = tmpfile();
    dup2(fileno(cap), 2);
    o.rc = report();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(cap);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, cap)) > 0)
        o.err.append(chunk, n);
    fclose(cap);
#if WOPA_HOST_SYSLOG
    o.syslog_calls = wopa_stub_syslog()->calls;
    o.syslog_line = wopa_stub_syslog()->line;
    o.syslog_msg = wopa_stub_syslog()->msg;
    o.syslog_bt = wopa_stub_syslog()->bt;
#endif
#if WOPA_HOST_KBQ
    o.sends = wopa_stub_kbq()->sends;
    o.sent = wopa_stub_kbq()->data;
#endif
    return o;
}

// Splits "DATACORRUPTION-DATAINCONSISTENCY: <msg> -Traceback= <bt>\n".
bool split_line(const std::string &line, std::string *msg, std::string *bt) {
    const std::string head = "DATACORRUPTION-DATAINCONSISTENCY: ";
    const std::string mid = " -Traceback= ";
    if (line.compare(0, head.size(), head) != 0 || line.empty() || line.back() != '\n')
        return false;
    size_t m = line.rfind(mid);
    if (m == std::string::npos)
        return false;
    *msg = line.substr(head.size(), m - head.size());
    *bt = line.substr(m + mid.size(), line.size() - 1 - m - mid.size());
    return true;
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// "+0x<hex>" in the main program, "<object>+0x<hex>" elsewhere.
bool is_frame(const std::string &w) {
    size_t plus = w.find('+');
    if (plus == std::string::npos || w.find('+', plus + 1) != std::string::npos)
        return false;
    if (w.compare(plus + 1, 2, "0x") != 0 || w.size() <= plus + 3)
        return false;
    return w.find_first_not_of("0123456789abcdef", plus + 3) == std::string::npos;
}

std::string hex(uintptr_t v) {
    char b[32];
    snprintf(b, sizeof b, "%p", reinterpret_cast<void *>(v));
    return b;
}

class Wopa : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        wopa_host_now = 0;
    }
    void TearDown() override { wopa_host_now = 0; }
};

TEST_F(Wopa, FirstReportGoesOutOnceWithTheExactLine) {
    Outcome o = run([] { return data_inconsistency_error("first %d", 42); });
    EXPECT_EQ(o.rc, 0);
    std::string msg, bt;
    ASSERT_TRUE(split_line(o.line(), &msg, &bt)) << o.line();
    EXPECT_EQ(msg, "first 42");
    EXPECT_EQ(o.line().find("Occurrence"), std::string::npos);
    EXPECT_EQ(bt.compare(0, host_name().size() + 1, host_name() + " "), 0) << bt;
    EXPECT_EQ(bt.back(), ' ');
    if (kSyslog) {
        EXPECT_EQ(o.err, "");
#if WOPA_HOST_SYSLOG
        const wopa_stub_syslog_log *s = wopa_stub_syslog();
        EXPECT_EQ(s->calls, 1);
        EXPECT_EQ(s->pri, 2);
        EXPECT_STREQ(s->fmt, kFormat);
        EXPECT_STREQ(s->facility, "LIBWOPA");
        EXPECT_EQ(s->severity, 2);
        EXPECT_EQ(o.syslog_msg, "first 42");
        EXPECT_EQ(o.syslog_bt, bt);
#endif
    } else {
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
    }
    if (kKbq) {
#if WOPA_HOST_KBQ
        const wopa_stub_kbq_log *k = wopa_stub_kbq();
        EXPECT_EQ(k->binds, 1);
        EXPECT_EQ(k->bind_type, 4);
        EXPECT_EQ(k->bind_instance, -1);
        const uint32_t endpoint[6] = {1, 0, 1024, 0, 0, 15};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(k->endpoint[i], endpoint[i]) << i;
        EXPECT_STREQ(k->bind_name, "WOPA msg send");
        EXPECT_EQ(k->sends, 1);
        EXPECT_EQ(k->send_handle, 7);
        EXPECT_EQ(k->dest, 0xfe000000u);
        EXPECT_EQ(k->msg_type, 0x402u);
        EXPECT_EQ(k->msg_code, 0x50401u);
        EXPECT_EQ(o.sent, "first 42  -Traceback= " + bt);
        EXPECT_EQ(k->len, o.sent.size() + 1);
        EXPECT_TRUE(k->reply_given);
        EXPECT_EQ(k->reply_len, 0u);
        EXPECT_EQ(k->flags, 0u);
        EXPECT_EQ(k->unbinds, 1);
        EXPECT_EQ(k->unbind_handle, 7);
        EXPECT_EQ(k->unbind_port, 0u);
#endif
    } else {
        EXPECT_EQ(dlsym(RTLD_DEFAULT, "kbq_bind"), nullptr);
        EXPECT_EQ(wopa_kbq_send("no transport"), 0);
    }
}

TEST_F(Wopa, TraceIsOffsetsStartingInTheGrandCaller) {
    Outcome o = run([] { return wopa_host_f1("chain"); });
    std::string msg, bt;
    ASSERT_TRUE(split_line(o.line(), &msg, &bt)) << o.line();
    std::vector<std::string> w = words(bt);
    ASSERT_GE(w.size(), 3u) << bt;
    EXPECT_EQ(w[0], host_name());
    for (size_t i = 1; i < w.size(); i++)
        EXPECT_TRUE(is_frame(w[i])) << w[i];

    void *start = nullptr, *end = nullptr;
    wopa_text_section(&start, &end);
    ASSERT_NE(start, nullptr);
    ASSERT_LT(start, end);
    // The first frame kept is the return address inside wopa_host_f1.
    ASSERT_EQ(w[1][0], '+') << bt;
    uintptr_t off = strtoull(w[1].c_str() + 1, nullptr, 16);
    EXPECT_LT(off, reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(start));
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<char *>(start) + off, &info), 0);
    ASSERT_NE(info.dli_sname, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's backtrace() wrapper is one more innermost frame.
    EXPECT_STREQ(info.dli_sname, "wopa_host_report");
#else
    EXPECT_STREQ(info.dli_sname, "wopa_host_f1");
#endif
}

TEST_F(Wopa, SameTraceIsReportedOncePerHourWithItsCount) {
    const time_t times[] = {kT0, kT0 + 10, kT0 + 3601};
    Outcome o[3];
    for (int i = 0; i < 3; i++) {
        wopa_host_now = times[i];
        o[i] = run([] { return wopa_host_report("window"); });
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(o[i].rc, 0) << i;
    std::string msg, bt;
    ASSERT_TRUE(split_line(o[0].line(), &msg, &bt)) << o[0].line();
    EXPECT_EQ(msg, "window");
    EXPECT_EQ(o[1].line(), "");
    EXPECT_EQ(o[1].err, "");
    EXPECT_EQ(o[1].sends, 0);

    char when[64];
    ASSERT_NE(ctime_r(&kT0, when), nullptr);
    const std::string note = std::string("Occurrence Count 3 First occurred ") + when;
    EXPECT_EQ(o[2].line(),
              "DATACORRUPTION-DATAINCONSISTENCY: window" + note + " -Traceback= " + bt + "\n");
    if (kKbq) {
        EXPECT_EQ(o[2].sent, "window " + note + " -Traceback= " + bt);
    }
}

TEST_F(Wopa, LongMessagesAreCutNeverWiped) {
    const std::string x600(600, 'x');
    Outcome o = run([&] { return wopa_host_report(x600.c_str()); });
    std::string msg, bt;
    ASSERT_TRUE(split_line(o.line(), &msg, &bt)) << o.line();
    EXPECT_EQ(msg, std::string(511, 'x'));

    // Message plus occurrence note would pass 511: the note is cut.
    const std::string y500(500, 'y');
    const time_t times[] = {kT0, kT0 + 1, kT0 + 3601};
    Outcome last;
    for (time_t t : times) {
        wopa_host_now = t;
        last = run([&] { return wopa_host_report(y500.c_str()); });
    }
    ASSERT_TRUE(split_line(last.line(), &msg, &bt)) << last.line();
    EXPECT_EQ(msg, y500 + "Occurrence ");
}

TEST_F(Wopa, ReportInProgressDropsTheNewOne) {
    ASSERT_EQ(pthread_mutex_lock(&rl_mutex), 0);
    Outcome o = run([] { return wopa_host_report("busy"); });
    pthread_mutex_unlock(&rl_mutex);
    EXPECT_EQ(o.rc, EBUSY);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.syslog_calls, 0);
    EXPECT_EQ(o.sends, 0);
}

TEST_F(Wopa, SyslogLevelOneLogsNothing) {
    syslog_fac_LOG_LIBWOPA.level[1] = 1;
    Outcome o = run([] { return wopa_host_report("quiet"); });
    syslog_fac_LOG_LIBWOPA.level[1] = 3;
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.syslog_calls, 0);
    // Without a syslog the level does not matter: standard error.
    EXPECT_EQ(o.err.empty(), kSyslog);
    EXPECT_EQ(o.sends, kKbq ? 1 : 0);
}

TEST_F(Wopa, CatalogueEntries) {
    EXPECT_STREQ(syslog_fac_LOG_LIBWOPA.name, "LIBWOPA");
    EXPECT_EQ(syslog_fac_LOG_LIBWOPA.facility, 7000);
    EXPECT_EQ(syslog_fac_LOG_LIBWOPA.level[0], 3);
    EXPECT_EQ(syslog_fac_LOG_LIBWOPA.level[1], 3);
    EXPECT_EQ(syslog_fac_LOG_LIBWOPA.pad[0], 0);
    EXPECT_EQ(syslog_fac_LOG_LIBWOPA.pad[1], 0);
    EXPECT_STREQ(syslog_msg_WOPA_ERR.name, "WOPA_ERR");
    EXPECT_EQ(syslog_msg_WOPA_ERR.facility, &syslog_fac_LOG_LIBWOPA);
    EXPECT_STREQ(syslog_msg_WOPA_ERR.format, kFormat);
    EXPECT_EQ(syslog_msg_WOPA_ERR.severity, 2);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(sizeof syslog_fac_LOG_LIBWOPA, 12u);
        EXPECT_EQ(sizeof syslog_msg_WOPA_ERR, 16u);
    }
    EXPECT_EQ(wopa_is_non_release_image(), 0);
}

TEST_F(Wopa, BacktraceTextOfGivenFrames) {
    char buf[512];
    void *one[1] = {reinterpret_cast<void *>(&wopa_host_f1)};
    EXPECT_EQ(wopa_bt2str_offset(one, 1, nullptr, 512), 0);
    EXPECT_EQ(wopa_bt2str_offset(one, 1, buf, 1), 0);
    EXPECT_EQ(wopa_bt2str_offset(one, 1, buf, 0), 0);
    EXPECT_EQ(wopa_get_backtrace(nullptr, 512), 0);
    EXPECT_EQ(wopa_get_backtrace(buf, 0), 0);

    void *start = nullptr, *end = nullptr;
    wopa_text_section(&start, &end);
    ASSERT_NE(start, nullptr);
    char *in_host = reinterpret_cast<char *>(&wopa_host_f1) + 1;
    char *in_libc = static_cast<char *>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version")) + 1;
    Dl_info libc;
    ASSERT_NE(dladdr(in_libc, &libc), 0);
    std::string libc_name = strrchr(libc.dli_fname, '/') ? strrchr(libc.dli_fname, '/') + 1
                                                         : libc.dli_fname;
    EXPECT_EQ(libc_name, "libc.so.6");

    void *frames[3] = {in_host, in_libc, reinterpret_cast<void *>(0x10)};
    ASSERT_EQ(wopa_bt2str_offset(frames, 3, buf, sizeof buf), 1);
    const std::string expect =
        host_name() + " +" + hex(in_host - static_cast<char *>(start)) + " libc.so.6+" +
        hex(in_libc - static_cast<char *>(libc.dli_fbase)) + " ";
    EXPECT_EQ(std::string(buf), expect);

    // Cut to the buffer: the last two bytes are "*" and the terminator.
    memset(buf, 'q', sizeof buf);
    ASSERT_EQ(wopa_bt2str_offset(frames, 3, buf, 24), 1);
    EXPECT_EQ(strlen(buf), 23u);
    EXPECT_EQ(buf[22], '*');
    EXPECT_EQ(std::string(buf, 22), expect.substr(0, 22));

    // A trace of this thread starts with the process name.
    ASSERT_EQ(wopa_get_backtrace(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf).compare(0, host_name().size() + 1, host_name() + " "), 0) << buf;
}

TEST_F(Wopa, ProcessNameByPid) {
    char buf[64];
    ASSERT_EQ(wopa_get_name_by_pid(getpid(), buf, sizeof buf), buf);
    EXPECT_EQ(std::string(buf), host_name());
    char small[4];
    ASSERT_EQ(wopa_get_name_by_pid(getpid(), small, sizeof small), small);
    EXPECT_EQ(std::string(small), host_name().substr(0, 3));
    EXPECT_EQ(wopa_get_name_by_pid(0x7fffffff, buf, sizeof buf), nullptr);
    EXPECT_EQ(wopa_get_name_by_pid(getpid(), nullptr, 16), nullptr);
}

// Run by the unreadable-proc shell test with /proc hidden; skipped otherwise.
TEST_F(Wopa, UnreadableNameStillReports) {
    if (access("/proc/self/stat", R_OK) == 0)
        GTEST_SKIP() << "/proc is readable here";
    char buf[64];
    EXPECT_EQ(wopa_get_name_by_pid(getpid(), buf, sizeof buf), nullptr);
    Outcome o = run([] { return wopa_host_report("no name"); });
    EXPECT_EQ(o.rc, 0);
    std::string msg, bt;
    ASSERT_TRUE(split_line(o.line(), &msg, &bt)) << o.line();
    EXPECT_EQ(msg, "no name");
    const std::string pid = std::to_string(getpid()) + " ";
    EXPECT_EQ(bt.compare(0, pid.size(), pid), 0) << bt;
}

TEST_F(Wopa, RateLimitTableOverwritesTheOldest) {
    wopa_host_now = kT0;
    wopa_rl_entry_t r;
    for (int i = 0; i < 13; i++) {
        std::string t = "table-" + std::to_string(i);
        ASSERT_EQ(osc_rate_limit(t.c_str(), &r), 1) << t;
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.first, kT0);
    }
    EXPECT_EQ(osc_rate_limit("table-12", &r), 0);
    EXPECT_EQ(osc_rate_limit("table-0", &r), 1);
}

TEST_F(Wopa, RateLimitReusedSlotMatchesAShorterText) {
    wopa_host_now = kT0;
    wopa_rl_entry_t r;
    for (int i = 0; i < 12; i++) {
        std::string t = std::string(500, 'L') + std::to_string(i);
        ASSERT_EQ(osc_rate_limit(t.c_str(), &r), 1);
    }
    EXPECT_EQ(osc_rate_limit("short", &r), 1);
    EXPECT_EQ(osc_rate_limit("short", &r), 0);
    // Texts are kept to 511 characters.
    const std::string a(600, 'A');
    EXPECT_EQ(osc_rate_limit(a.c_str(), &r), 1);
    EXPECT_EQ(osc_rate_limit(a.substr(0, 511).c_str(), &r), 0);
}

TEST_F(Wopa, RateLimitWindowIsMoreThanAnHour) {
    struct Step {
        time_t at;
        int answer;
        uint32_t count;
        time_t first;
    } steps[] = {
        {kT0, 1, 1, kT0},
        {kT0 + 100, 0, 0, 0},
        {kT0 + 3600, 0, 0, 0},
        {kT0 + 3601, 1, 4, kT0},
        {kT0 + 3602, 0, 0, 0},
        {kT0 + 7202, 1, 3, kT0 + 3601},
    };
    for (const Step &s : steps) {
        wopa_host_now = s.at;
        wopa_rl_entry_t r;
        r.count = 0;
        r.first = 0;
        EXPECT_EQ(osc_rate_limit("window-steps", &r), s.answer) << s.at - kT0;
        if (s.answer) {
            EXPECT_EQ(r.count, s.count) << s.at - kT0;
            EXPECT_EQ(r.first, s.first) << s.at - kT0;
        }
    }
}

#if WOPA_HOST_KBQ
class WopaTransport : public Wopa {};

TEST_F(WopaTransport, UnbindGetsTheLowHalfOfTheSecondWord) {
    wopa_stub_kbq_reset();
    wopa_stub_kbq()->word1 = 0xABCD1234u;
    EXPECT_EQ(wopa_kbq_send("hello"), 1);
    EXPECT_STREQ(wopa_stub_kbq()->data, "hello");
    EXPECT_EQ(wopa_stub_kbq()->len, 6u);
    EXPECT_EQ(wopa_stub_kbq()->unbind_handle, 7);
    EXPECT_EQ(wopa_stub_kbq()->unbind_port, 0x1234u);
    wopa_stub_kbq_reset();
}

TEST_F(WopaTransport, FailedBindSendsNothingButStillLogs) {
    EXPECT_EQ(wopa_kbq_send(nullptr), 0);
    wopa_stub_kbq_reset();
    wopa_stub_kbq()->bind_rc = -1;
    EXPECT_EQ(wopa_kbq_send("x"), 0);
    EXPECT_EQ(wopa_stub_kbq()->sends, 0);
    EXPECT_EQ(wopa_stub_kbq()->unbinds, 0);

    // run() resets the stub, so set the failure inside the report.
    Outcome o = run([] {
        wopa_stub_kbq()->bind_rc = -1;
        return wopa_host_report("no bind");
    });
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.sends, 0);
    std::string msg, bt;
    ASSERT_TRUE(split_line(o.line(), &msg, &bt)) << o.line();
    EXPECT_EQ(msg, "no bind");
}

TEST_F(WopaTransport, FailedSendIsReportedAsNotSent) {
    wopa_stub_kbq_reset();
    wopa_stub_kbq()->send_rc = -1;
    EXPECT_EQ(wopa_kbq_send("x"), 0);
    EXPECT_EQ(wopa_stub_kbq()->sends, 1);
    EXPECT_EQ(wopa_stub_kbq()->unbinds, 1);
    wopa_stub_kbq_reset();
}
#endif

#if WOPA_HOST_SYSLOG
// A syslog that forks inside the report does not wait for that report.
TEST_F(Wopa, SyslogThatForksDoesNotHang) {
    wopa_stub_syslog()->fork_in_call = 1;
    Outcome o = run([] { return wopa_host_f1("forking syslog"); });
    wopa_stub_syslog()->fork_in_call = 0;
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.syslog_calls, 1);
    EXPECT_EQ(wopa_stub_syslog()->forked, 1);
}
#endif

#if !WOPA_HOST_SYSLOG
// The optional functions are bound when libwopa loads: a syslog that turns
// up later is never called.
TEST_F(Wopa, SyslogLoadedAfterTheLibraryIsNotSeen) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "obru_syslog"), nullptr);
    void *late = dlopen(WOPA_STUB_SYSLOG_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(late, nullptr) << dlerror();
    EXPECT_NE(dlsym(RTLD_DEFAULT, "obru_syslog"), nullptr);
    Outcome o = run([] { return wopa_host_report("late syslog"); });
    std::string msg, bt;
    ASSERT_TRUE(split_line(o.err, &msg, &bt)) << o.err;
    EXPECT_EQ(msg, "late syslog");
    auto rec = reinterpret_cast<wopa_stub_syslog_log *(*)()>(dlsym(late, "wopa_stub_syslog"));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec()->calls, 0);
}
#endif

}  // namespace
