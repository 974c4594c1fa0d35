// The lock-order checker: the declared order of lock names, and the ranked
// locks each thread holds.
#include "internal.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ksim {

struct Entry {
    std::string_view name;
    int rank;
};

struct OrderTable {
    std::unordered_map<std::string, int> rank;
    std::set<std::string> isolated;
    // Both sets of names, isolated as -1. A table holds a handful of
    // names and few share a length, so a scan seldom compares text. The
    // views point into the keys above, which stay put.
    std::vector<Entry> index;
};
static std::mutex g_order_mu;
// Every table stays allocated: checkers read the current one without a lock.
static std::vector<OrderTable *> *g_order_all = new std::vector<OrderTable *>;
static std::atomic<OrderTable *> g_order{nullptr};

struct Held {
    const void *lock;
    const char *name; // a key of the table that ranked it
    int rank;         // -1 isolated
};
// The thread's held locks. Locks are taken on every register access:
// after the first call this is one initial-exec TLS read, not the
// general-dynamic lookup the sanitizers make slow.
static std::vector<Held> &held_locks()
{
    __attribute__((tls_model("initial-exec"))) static thread_local std::vector<Held> *p;
    if (__builtin_expect(!p, 0)) {
        static thread_local std::vector<Held> v;
        p = &v;
    }
    return *p;
}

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

static void build_index(OrderTable *t)
{
    t->index.clear();
    for (const std::string &n : t->isolated)
        if (!t->rank.count(n))
            t->index.push_back(Entry{n, -1});
    for (const auto &kv : t->rank)
        t->index.push_back(Entry{kv.first, kv.second});
}

static const Entry *find_entry(const OrderTable *t, std::string_view n)
{
    for (const Entry &e : t->index)
        if (e.name.size() == n.size() && memcmp(e.name.data(), n.data(), n.size()) == 0)
            return &e;
    return nullptr;
}

// Kept out of line: the common lookup then needs no buffer on the stack.
[[gnu::noinline]] static const Entry *find_spelled(OrderTable *t, const char *name)
{
    return find_entry(t, norm_name(name));
}

// The table's entry for a lock name. Most names are a plain identifier
// after their '&', which is looked up in place.
static const Entry *find_name(OrderTable *t, const char *name)
{
    if (!name)
        return find_spelled(t, name);
    const char *p = name;
    while (*p == '&' || *p == '(' || *p == ' ')
        p++;
    size_t len = strcspn(p, "[])");
    if (p[len])
        return find_spelled(t, name);
    return find_entry(t, std::string_view(p, len));
}

[[gnu::noinline]] static void check_held(const std::vector<Held> &held, const char *key, int r)
{
    for (const Held &h : held) {
        if (r == -1 || h.rank == -1)
            violation("lock %s taken while holding %s (never held together)", key, h.name);
        else if (r < h.rank)
            violation("lock order: %s taken while holding %s", key, h.name);
    }
}

void order_acquire(const void *lock, const char *name)
{
    OrderTable *t = g_order.load(std::memory_order_acquire);
    if (!t)
        return;
    const Entry *e = find_name(t, name);
    if (!e)
        return;
    std::vector<Held> &held = held_locks();
    if (!held.empty())
        check_held(held, e->name.data(), e->rank);
    held.push_back(Held{lock, e->name.data(), e->rank});
}

void order_release(const void *lock, const char *name)
{
    std::vector<Held> &held = held_locks();
    size_t n = held.size();
    for (size_t i = n; i-- > 0;) {
        if (held[i].lock == lock) {
            for (; i + 1 < n; i++)
                held[i] = held[i + 1];
            held.pop_back();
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
    build_index(t);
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
    build_index(t);
    g_order_all->push_back(t);
    g_order.store(t, std::memory_order_release);
}
int sim_locks_held(void) { return (int)held_locks().size(); }

} // extern "C"
