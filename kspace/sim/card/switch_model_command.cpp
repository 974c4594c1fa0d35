// "card switch ..." in boardsim: the switch chip's links, registers,
// counters, forwarding database and faults.
#include "phy_model.h"
#include "switch_model.h"

#include <ksim/model.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kSwitchHelp[] =
    "card switch link <port> up|down|<status>  a port's MAC status (up: 0x15, down: 0)\n"
    "card switch reg <addr> [<value>]     a chip register, set without side effects\n"
    "card switch count <addr>             its reads and writes through the SMI slave\n"
    "card switch mib <port> <word> [<value>]  a MIB counter word\n"
    "card switch fdb                      valid entries and messages taken\n"
    "card switch int                      the chip's INT output\n"
    "card switch fault none|[latency=<n>] [init=<n>] [init_stuck=0|1] [fdb=<n>] [action=<n>]\n"
    "card switch reset                    as a pulse of the reset line\n"
    "card switch phy ...                  external PHYs and their cables (card switch phy help)\n";

struct Args {
    std::vector<std::string> w;
    size_t at = 0;
    sim_model_reply *r;

    int fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->error, sizeof r->error, fmt, ap);
        va_end(ap);
        return -EINVAL;
    }
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        size_t n = strlen(r->text);
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->text + n, sizeof r->text - n, fmt, ap);
        va_end(ap);
    }
    void value(uint64_t v)
    {
        if (r->nvalues < SIM_MODEL_VALUES)
            r->value[r->nvalues++] = v;
    }
    bool more() const { return at < w.size(); }
    std::string word() { return at < w.size() ? w[at++] : std::string(); }
    bool num(const char *what, long long lo, long long hi, long long *out)
    {
        std::string s = word();
        char *end = nullptr;
        if (s.empty()) {
            fail("%s missing", what);
            return false;
        }
        errno = 0;
        long long v = s[0] == '-' ? strtoll(s.c_str(), &end, 0) : (long long)strtoull(s.c_str(), &end, 0);
        if (errno || *end || v < lo || v > hi) {
            fail("%s must be a number from %lld to %lld, not %s", what, lo, hi, s.c_str());
            return false;
        }
        *out = v;
        return true;
    }
    bool done()
    {
        if (more()) {
            fail("unexpected word %s", w[at].c_str());
            return false;
        }
        return true;
    }
};

int fault(Args &a)
{
    if (!a.more())
        return a.fail("flags missing (none, or name=value)");
    if (a.w[a.at] == "none") {
        a.at++;
        if (!a.done())
            return -EINVAL;
        switch_model_latency(0);
        switch_model_init_reads(0, 0);
        switch_model_fdb_latency(0);
        switch_model_action_latency(0);
        return 0;
    }
    while (a.more()) {
        std::string s = a.word();
        size_t eq = s.find('=');
        std::string k = s.substr(0, eq);
        char *end = nullptr;
        long v = eq == std::string::npos ? 0 : strtol(s.c_str() + eq + 1, &end, 0);
        if (eq == std::string::npos || !end || *end || v < -1 || v > 1000000)
            return a.fail("bad flag %s (latency, init, init_stuck, fdb, action =<n>, -1 for ever)", s.c_str());
        if (k == "latency")
            switch_model_latency((int)v);
        else if (k == "init")
            switch_model_init_reads((int)v, 0);
        else if (k == "init_stuck")
            switch_model_init_reads(0, v != 0);
        else if (k == "fdb")
            switch_model_fdb_latency((int)v);
        else if (k == "action")
            switch_model_action_latency((int)v);
        else
            return a.fail("unknown fault flag %s (flags: latency init init_stuck fdb action)", k.c_str());
    }
    return 0;
}

} // namespace

extern "C" const char *switch_model_help(void)
{
    return kSwitchHelp;
}

extern "C" int switch_model_command(const char *const *words, size_t n, struct sim_model_reply *r)
{
    Args a;
    a.r = r;
    for (size_t i = 0; i < n; i++)
        a.w.push_back(words[i]);
    std::string op = a.word();
    long long port, addr, v, word;
    if (op == "link") {
        if (!a.num("port", 0, SWITCH_MODEL_PORTS - 1, &port))
            return -EINVAL;
        std::string s = a.word();
        if (s == "up")
            v = 0x15;
        else if (s == "down")
            v = 0;
        else {
            char *end = nullptr;
            v = (long long)strtoull(s.c_str(), &end, 0);
            if (s.empty() || *end || v > 0xffffffffLL)
                return a.fail("link state must be up, down or a status value, not %s", s.c_str());
        }
        if (!a.done())
            return -EINVAL;
        switch_model_line((unsigned)port, (uint32_t)v);
        a.say("switch port %lld status 0x%08x\n", port, (unsigned)v);
        return 0;
    }
    if (op == "reg") {
        if (!a.num("address", 0, 0xffffffffLL, &addr))
            return -EINVAL;
        bool set = a.more();
        if (set && !a.num("value", 0, 0xffffffffLL, &v))
            return -EINVAL;
        if (!a.done())
            return -EINVAL;
        if (set)
            switch_model_reg_set((uint32_t)addr, (uint32_t)v);
        uint32_t now = switch_model_reg((uint32_t)addr);
        a.say("switch reg 0x%08llx = 0x%08x\n", addr, now);
        a.value(now);
        return 0;
    }
    if (op == "count") {
        if (!a.num("address", 0, 0xffffffffLL, &addr) || !a.done())
            return -EINVAL;
        uint32_t rd = switch_model_reads((uint32_t)addr), wr = switch_model_writes((uint32_t)addr);
        a.say("switch reg 0x%08llx: %u reads, %u writes\n", addr, rd, wr);
        a.value(rd);
        a.value(wr);
        return 0;
    }
    if (op == "mib") {
        if (!a.num("port", 0, SWITCH_MODEL_PORTS - 1, &port) || !a.num("word", 0, 31, &word))
            return -EINVAL;
        bool set = a.more();
        if (set && !a.num("value", 0, 0xffffffffLL, &v))
            return -EINVAL;
        if (!a.done())
            return -EINVAL;
        if (set)
            switch_model_mib_set((unsigned)port, (unsigned)word, (uint32_t)v);
        uint32_t now = switch_model_mib_get((unsigned)port, (unsigned)word);
        a.say("switch port %lld mib word %lld = %u\n", port, word, now);
        a.value(now);
        return 0;
    }
    if (op == "fdb") {
        if (!a.done())
            return -EINVAL;
        int n = switch_model_fdb_count(), m = switch_model_fdb_messages();
        a.say("switch fdb: %d entries, %d messages\n", n, m);
        a.value((uint64_t)n);
        a.value((uint64_t)m);
        return 0;
    }
    if (op == "int") {
        if (!a.done())
            return -EINVAL;
        int on = switch_model_int();
        a.say("switch int %d\n", on);
        a.value((uint64_t)on);
        return 0;
    }
    if (op == "fault")
        return fault(a);
    if (op == "phy") {
        if (n > 1 && !strcmp(words[1], "help")) {
            a.say("%s", phy_model_help);
            return 0;
        }
        return phy_model_command(words + 1, n - 1, r);
    }
    if (op == "reset") {
        if (!a.done())
            return -EINVAL;
        switch_model_reset();
        return 0;
    }
    return a.fail("switch link|reg|count|mib|fdb|int|fault|reset, not %s", op.c_str());
}
