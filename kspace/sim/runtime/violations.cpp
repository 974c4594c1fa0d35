// The checkers' violations, and the kernel's own failure reports: BUG,
// WARN and panic.
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace ksim {

std::string vformat(const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string s((size_t)n, '\0');
    vsnprintf(&s[0], (size_t)n + 1, fmt, ap);
    return s;
}

std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

static std::mutex g_viol_mu;
static std::vector<std::string> g_viol;
static std::atomic<bool> g_viol_capture{false};

void violation(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "ksim: %s\n", s.c_str());
    if (!g_viol_capture.load()) {
        fflush(stderr);
        abort();
    }
    std::lock_guard<std::mutex> g(g_viol_mu);
    g_viol.push_back(s);
}

} // namespace ksim

using namespace ksim;

extern "C" {

void sim_violation_capture(int on) { g_viol_capture = on != 0; }
size_t sim_violation_count(void)
{
    std::lock_guard<std::mutex> g(g_viol_mu);
    return g_viol.size();
}
const char *sim_violation_text(size_t i)
{
    std::lock_guard<std::mutex> g(g_viol_mu);
    return i < g_viol.size() ? g_viol[i].c_str() : nullptr;
}
void sim_violation_clear(void)
{
    std::lock_guard<std::mutex> g(g_viol_mu);
    g_viol.clear();
}

void ksim_bug(const char *file, int line, const char *func, const char *what)
{
    printk(KERN_CRIT "kernel BUG at %s:%d! %s in %s()\n", file, line, what, func);
    fprintf(stderr, "ksim: kernel BUG at %s:%d: %s in %s()\n", file, line, what, func);
    abort();
}
void ksim_warn(const char *file, int line, const char *func, const char *what)
{
    printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
    violation("%s at %s:%d in %s()", what, file, line, func);
}
void dump_stack(void) {}
void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "ksim: Kernel panic - not syncing: %s\n", s.c_str());
    abort();
}

} // extern "C"
