// printk: every call is one captured line with its level.
#include "internal.h"

#include <stdio.h>

#include <atomic>
#include <deque>
#include <mutex>

extern "C" {
int oops_in_progress = 0;
}

namespace ksim {

static std::mutex g_pk_mu;
struct PkLine {
    int level;
    std::string text;
};
static std::deque<PkLine> g_pk;
static std::atomic<bool> g_pk_echo{false};

void reset_printk()
{
    {
        std::lock_guard<std::mutex> g(g_pk_mu);
        g_pk.clear();
    }
    oops_in_progress = 0;
}

} // namespace ksim

using namespace ksim;

extern "C" {

int vprintk(const char *fmt, va_list ap)
{
    int level = -1;
    if (fmt[0] == '\001' && fmt[1]) {
        if (fmt[1] >= '0' && fmt[1] <= '7')
            level = fmt[1] - '0';
        fmt += 2;
    }
    std::string s = vformat(fmt, ap);
    if (g_pk_echo.load())
        fprintf(stderr, "[%d] %s%s", level, s.c_str(), (!s.empty() && s.back() == '\n') ? "" : "\n");
    std::lock_guard<std::mutex> g(g_pk_mu);
    g_pk.push_back(PkLine{level, s});
    return (int)s.size();
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

int printk_ratelimit(void) { return 1; }

size_t sim_printk_count(void)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    return g_pk.size();
}
const char *sim_printk_text(size_t i)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    return i < g_pk.size() ? g_pk[i].text.c_str() : nullptr;
}
int sim_printk_level(size_t i)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    return i < g_pk.size() ? g_pk[i].level : -2;
}
long sim_printk_find(size_t from, const char *needle)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    for (size_t i = from; i < g_pk.size(); i++)
        if (g_pk[i].text.find(needle) != std::string::npos)
            return (long)i;
    return -1;
}
void sim_printk_clear(void)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    g_pk.clear();
}
void sim_printk_echo(int on) { g_pk_echo = on != 0; }

} // extern "C"
