// The simulated user arena: blocks mapped below 4 GB, copies that work only
// within one block, per-task user stacks for the compat area.
#include "internal.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <iterator>
#include <map>
#include <mutex>

namespace ksim {

static std::mutex g_user_mu;
static uintptr_t g_arena, g_arena_end, g_next;
static std::map<uintptr_t, size_t> g_blocks; // start -> size
static int g_compat_mode;
static std::atomic<unsigned> g_user_gen{1};
static const size_t kArena = 256u << 20;
static const size_t kGap = 64; // unmapped-by-us space between blocks
static const size_t kStack = 64u << 10;

static bool arena_init()
{
    if (g_arena)
        return true;
    void *p = mmap(nullptr, kArena, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        perror("ksim: user arena");
        return false;
    }
    g_arena = g_next = (uintptr_t)p + 4096; // nothing at the very start
    g_arena_end = (uintptr_t)p + kArena;
    return true;
}

void *user_alloc_raw(size_t n)
{
    std::lock_guard<std::mutex> g(g_user_mu);
    if (!arena_init())
        return nullptr;
    uintptr_t p = (g_next + 15) & ~(uintptr_t)15;
    if (p + n + kGap > g_arena_end)
        return nullptr;
    g_next = p + n + kGap;
    memset((void *)p, 0, n);
    g_blocks[p] = n;
    return (void *)p;
}

// Bytes available from p to the end of its block; false when p is in none.
bool user_range(const void *p, unsigned long n, unsigned long *avail)
{
    std::lock_guard<std::mutex> g(g_user_mu);
    uintptr_t a = (uintptr_t)p;
    auto it = g_blocks.upper_bound(a);
    if (it == g_blocks.begin())
        return false;
    --it;
    if (a - it->first >= it->second)
        return false;
    *avail = (unsigned long)(it->first + it->second - a);
    return true;
}

void *user_stack_top(Ctx &c)
{
    // A reset of the arena drops every thread's stack block.
    if (c.stack_gen != g_user_gen.load()) {
        c.stack = nullptr;
        c.task.regs.sp = 0;
    }
    if (!c.stack) {
        c.stack_gen = g_user_gen.load();
        c.stack = user_alloc_raw(kStack);
        if (c.stack)
            c.task.regs.sp = (unsigned long)c.stack + kStack;
    }
    return c.stack ? (void *)((uintptr_t)c.stack + kStack) : nullptr;
}

void reset_user()
{
    std::lock_guard<std::mutex> g(g_user_mu);
    g_blocks.clear();
    g_next = g_arena;
    g_compat_mode = 0;
    g_user_gen.fetch_add(1);
}

static unsigned long copy_user(void *dst, const void *src, unsigned long n, const void *uptr)
{
    unsigned long avail = 0;
    if (!uptr || !user_range(uptr, n, &avail))
        return n;
    unsigned long c = n < avail ? n : avail;
    memmove(dst, src, c);
    return n - c;
}

} // namespace ksim

using namespace ksim;

extern "C" {

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    check_sleep("copy_from_user");
    if (!n)
        return 0;
    if (should_fail("copy_from_user"))
        return n;
    return copy_user(to, from, n, from);
}
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    check_sleep("copy_to_user");
    if (!n)
        return 0;
    if (should_fail("copy_to_user"))
        return n;
    return copy_user(to, from, n, to);
}
unsigned long clear_user(void __user *to, unsigned long n)
{
    check_sleep("clear_user");
    unsigned long avail = 0;
    if (!n)
        return 0;
    if (!to || !user_range(to, n, &avail))
        return n;
    unsigned long c = n < avail ? n : avail;
    memset(to, 0, c);
    return n - c;
}
long strncpy_from_user(char *dst, const char __user *src, long count)
{
    check_sleep("strncpy_from_user");
    unsigned long avail = 0;
    if (count <= 0)
        return 0;
    if (!src || !user_range(src, 1, &avail))
        return -EFAULT;
    for (long i = 0; i < count; i++) {
        if ((unsigned long)i >= avail)
            return -EFAULT;
        dst[i] = src[i];
        if (!src[i])
            return i;
    }
    return count;
}
long strnlen_user(const char __user *s, long n)
{
    unsigned long avail = 0;
    if (!s || !user_range(s, 1, &avail))
        return 0;
    for (long i = 0; i < n; i++) {
        if ((unsigned long)i >= avail)
            return 0;
        if (!s[i])
            return i + 1;
    }
    return n + 1;
}
int ksim_access_ok(const void __user *p, unsigned long n)
{
    std::lock_guard<std::mutex> g(g_user_mu);
    uintptr_t a = (uintptr_t)p;
    return g_arena && a >= g_arena && a + n >= a && a + n <= g_arena_end;
}
int ksim_get_user(void *dst, const void __user *src, unsigned long n)
{
    check_sleep("get_user");
    unsigned long avail = 0;
    if (should_fail("get_user") || !src || !user_range(src, n, &avail) || avail < n) {
        memset(dst, 0, n);
        return -EFAULT;
    }
    memcpy(dst, src, n);
    return 0;
}
u64 ksim_get_user_val(const void __user *src, unsigned long n, int *err)
{
    u64 v = 0;
    if (n > sizeof v) {
        *err = -EFAULT;
        return 0;
    }
    *err = ksim_get_user(&v, src, n);
    return *err ? 0 : v;
}
int ksim_put_user(void __user *dst, const void *src, unsigned long n)
{
    check_sleep("put_user");
    unsigned long avail = 0;
    if (should_fail("put_user") || !dst || !user_range(dst, n, &avail) || avail < n)
        return -EFAULT;
    memcpy(dst, src, n);
    return 0;
}

void __user *vurm_compat_alloc_user_space(unsigned long len)
{
    Ctx &c = ctx();
    int mode;
    {
        std::lock_guard<std::mutex> g(g_user_mu);
        mode = g_compat_mode;
    }
    if (should_fail("compat_alloc_user_space"))
        mode = 2;
    if (mode == 2)
        return (void __user *)(uintptr_t)0x1000;
    uintptr_t top = (uintptr_t)user_stack_top(c);
    if (!top || len > kStack - 256)
        return nullptr;
    uintptr_t p = (top - len) & ~(uintptr_t)7;
    if (mode == 1)
        p = top - 8; // straddles the saved stack pointer
    return (void __user *)p;
}

void *sim_user_alloc(size_t n) { return user_alloc_raw(n); }
void sim_user_free(void *p)
{
    std::lock_guard<std::mutex> g(g_user_mu);
    auto it = g_blocks.find((uintptr_t)p);
    if (it == g_blocks.end())
        return;
    bool top = std::next(it) == g_blocks.end();
    g_blocks.erase(it);
    // The top block's space goes back, so that a long run of allocations
    // and frees (a soak, a fuzzer) never uses the arena up.
    if (top)
        g_next = g_blocks.empty() ? g_arena : g_blocks.rbegin()->first + g_blocks.rbegin()->second + kGap;
}
void sim_compat_alloc_mode(int mode)
{
    std::lock_guard<std::mutex> g(g_user_mu);
    g_compat_mode = mode;
}

} // extern "C"
