// Failure injection: sim_fail arms a call site, should_fail answers it.
#include "internal.h"

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

namespace ksim {

struct FailSite {
    int skip = 0;
    int count = 0;
    int rc = 0;
    bool has_rc = false;
    int hits = 0;
};
static std::mutex g_fail_mu;
static std::map<std::string, FailSite> g_fail;
static std::atomic<int> g_fail_armed{0};

// Every site the runtime consults, so that a misspelt one is refused.
static const char *const kSites[] = {
    "kmalloc", "vmalloc", "ioremap", "pci_enable_device", "pci_register_driver", "request_mem_region",
    "request_region", "request_irq", "register_chrdev", "proc_create", "proc_mkdir", "copy_from_user",
    "copy_to_user", "get_user", "put_user", "down_interruptible", "mutex_lock_interruptible",
    "compat_alloc_user_space", "srv_register", "plend_dbg_init", "plend_hist_init", "plend_hist_init_for_uuid",
    "inter_module_register", "i2c_read", "i2c_write", "i2c_receive", "create_workqueue",
};

static bool known(const char *site)
{
    if (!site)
        return false;
    for (const char *k : kSites)
        if (!strcmp(k, site))
            return true;
    return false;
}

bool should_fail(const char *site, int *rc, int dflt)
{
    if (!g_fail_armed.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> g(g_fail_mu);
    auto it = g_fail.find(site);
    if (it == g_fail.end())
        return false;
    FailSite &f = it->second;
    if (rc)
        *rc = f.has_rc ? f.rc : dflt;
    if (f.count == 0)
        return false;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.count > 0)
        f.count--;
    f.hits++;
    return true;
}

void reset_fault_injection()
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    g_fail.clear();
    g_fail_armed = 0;
}

} // namespace ksim

using namespace ksim;

extern "C" {

int sim_fail(const char *site, int skip, int count)
{
    if (!known(site))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_fail_mu);
    FailSite &f = g_fail[site];
    f.skip = skip;
    f.count = count;
    g_fail_armed = 1;
    return 0;
}
int sim_fail_rc(const char *site, int rc)
{
    if (!known(site))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_fail_mu);
    FailSite &f = g_fail[site];
    f.rc = rc;
    f.has_rc = true;
    g_fail_armed = 1;
    return 0;
}
const char *sim_fail_site(size_t i) { return i < sizeof kSites / sizeof kSites[0] ? kSites[i] : nullptr; }
int sim_fail_hits(const char *site)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    auto it = g_fail.find(site);
    return it == g_fail.end() ? 0 : it->second.hits;
}
void sim_fail_clear(void)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    g_fail.clear();
    g_fail_armed = 0;
}

} // extern "C"
