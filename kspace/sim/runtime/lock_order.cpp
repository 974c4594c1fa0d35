// The lock-order checker: the declared order of lock names, and the ranked
// locks each thread holds.
#include "internal.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ksim {

struct OrderTable {
    std::unordered_map<std::string, int> rank;
    std::set<std::string> isolated;
};
static std::mutex g_order_mu;
// Every table stays allocated: checkers read the current one without a lock.
static std::vector<OrderTable *> *g_order_all = new std::vector<OrderTable *>;
static std::atomic<OrderTable *> g_order{nullptr};

struct Held {
    const void *lock;
    std::string name;
    int rank; // -1 isolated
};
static thread_local std::vector<Held> t_held;

static std::string norm_name(const char *n)
{
    std::string s;
    if (!n)
        return s;
    while (*n == '&' || *n == '(' || *n == ' ')
        n++;
    int br = 0;
    for (; *n; n++) {
        if (*n == '[')
            br++;
        else if (*n == ']')
            br--;
        else if (!br && *n != ')')
            s += *n;
    }
    return s;
}

void order_acquire(const void *lock, const char *name)
{
    OrderTable *t = g_order.load(std::memory_order_acquire);
    if (!t)
        return;
    std::string n = norm_name(name);
    int r;
    auto it = t->rank.find(n);
    if (it != t->rank.end())
        r = it->second;
    else if (t->isolated.count(n))
        r = -1;
    else
        return;
    for (const Held &h : t_held) {
        if (r == -1 || h.rank == -1)
            violation("lock %s taken while holding %s (never held together)", n.c_str(), h.name.c_str());
        else if (r < h.rank)
            violation("lock order: %s taken while holding %s", n.c_str(), h.name.c_str());
    }
    t_held.push_back(Held{lock, n, r});
}

void order_release(const void *lock, const char *name)
{
    for (size_t i = t_held.size(); i-- > 0;) {
        if (t_held[i].lock == lock) {
            t_held.erase(t_held.begin() + (long)i);
            return;
        }
    }
}

void reset_lock_order() { g_order.store(nullptr); }

} // namespace ksim

using namespace ksim;

extern "C" {

void sim_lock_order(const char *const *names, int n)
{
    std::lock_guard<std::mutex> g(g_order_mu);
    OrderTable *t = new OrderTable;
    if (OrderTable *old = g_order.load())
        t->isolated = old->isolated;
    for (int i = 0; i < n; i++)
        t->rank[norm_name(names[i])] = i;
    g_order_all->push_back(t);
    g_order.store(t, std::memory_order_release);
}
void sim_lock_isolated(const char *name)
{
    std::lock_guard<std::mutex> g(g_order_mu);
    OrderTable *t = new OrderTable;
    if (OrderTable *old = g_order.load())
        *t = *old;
    t->isolated.insert(norm_name(name));
    g_order_all->push_back(t);
    g_order.store(t, std::memory_order_release);
}
int sim_locks_held(void) { return (int)t_held.size(); }

} // extern "C"
