// Kernel memory: kmalloc and vmalloc blocks, each tracked with its size
// and caller so leaks are found at module unload.
#include "internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace ksim {

struct Block {
    size_t size;
    const void *ra;
    bool vm;
};
static std::mutex g_mem_mu;
static std::unordered_map<const void *, Block> g_mem;
static size_t g_mem_bytes;
static size_t g_mem_total;

static void *mem_alloc(size_t n, gfp_t flags, bool zero, bool vm, const void *ra)
{
    if (vm || (flags & __GFP_WAIT))
        check_sleep(vm ? "vmalloc" : "kmalloc(GFP_KERNEL)");
    if (should_fail(vm ? "vmalloc" : "kmalloc"))
        return nullptr;
    void *p = malloc(n ? n : 1);
    if (!p)
        return nullptr;
    if (zero || (flags & __GFP_ZERO))
        memset(p, 0, n);
    std::lock_guard<std::mutex> g(g_mem_mu);
    g_mem[p] = Block{n, ra, vm};
    g_mem_bytes += n;
    g_mem_total++;
    return p;
}

static void mem_free(const void *p, bool vm)
{
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> g(g_mem_mu);
        auto it = g_mem.find(p);
        if (it == g_mem.end()) {
            violation("%s of a pointer not allocated (or freed twice): %p", vm ? "vfree" : "kfree", p);
            return;
        }
        if (it->second.vm != vm)
            violation("%s of a block from %s", vm ? "vfree" : "kfree", vm ? "kmalloc" : "vmalloc");
        g_mem_bytes -= it->second.size;
        g_mem.erase(it);
    }
    free(const_cast<void *>(p));
}

// A block the unloaded module never freed is reported, then freed: its
// code is gone, so nothing can free it later.
void sweep_mem(const void *base, const char *mod)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    for (auto it = g_mem.begin(); it != g_mem.end();) {
        if (!in_object(it->second.ra, base)) {
            ++it;
            continue;
        }
        violation("%s: %zu bytes allocated at %p not freed at unload", mod, it->second.size, it->first);
        g_mem_bytes -= it->second.size;
        free(const_cast<void *>(it->first));
        it = g_mem.erase(it);
    }
}

} // namespace ksim

using namespace ksim;

extern "C" {

void *kmalloc(size_t size, gfp_t flags) { return mem_alloc(size, flags, false, false, __builtin_return_address(0)); }
void *kzalloc(size_t size, gfp_t flags) { return mem_alloc(size, flags, true, false, __builtin_return_address(0)); }
void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > (size_t)-1 / size)
        return nullptr;
    return mem_alloc(n * size, flags, true, false, __builtin_return_address(0));
}
void *krealloc(const void *p, size_t size, gfp_t flags)
{
    void *n = mem_alloc(size, flags, false, false, __builtin_return_address(0));
    if (!n)
        return nullptr;
    if (p) {
        size_t old;
        {
            std::lock_guard<std::mutex> g(g_mem_mu);
            auto it = g_mem.find(p);
            old = it == g_mem.end() ? 0 : it->second.size;
        }
        memcpy(n, p, std::min(old, size));
        mem_free(p, false);
    }
    return n;
}
void kfree(const void *p) { mem_free(p, false); }
void *vmalloc(unsigned long size) { return mem_alloc(size, GFP_KERNEL, false, true, __builtin_return_address(0)); }
void *vzalloc(unsigned long size) { return mem_alloc(size, GFP_KERNEL, true, true, __builtin_return_address(0)); }
void vfree(const void *p) { mem_free(p, true); }
char *kstrdup(const char *s, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)mem_alloc(n, flags, false, false, __builtin_return_address(0));
    if (p)
        memcpy(p, s, n);
    return p;
}
size_t ksize(const void *p)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    auto it = g_mem.find(p);
    return it == g_mem.end() ? 0 : it->second.size;
}
size_t sim_kmem_live(void)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    return g_mem.size();
}
size_t sim_kmem_live_bytes(void)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    return g_mem_bytes;
}
size_t sim_kmem_total_allocs(void)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    return g_mem_total;
}

} // extern "C"
