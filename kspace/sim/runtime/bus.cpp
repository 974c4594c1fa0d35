// Memory-mapped and port I/O routed to the hardware models, the access
// log, resources and PCI devices.
#include "internal.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ksim {

// A device window covering phys up to, but not including, phys + len. sim_mmio_add keeps windows
// disjoint, and find_region depends on that.
struct Region {
    uint64_t phys, len;
    const sim_mmio_ops *ops;
    void *ctx;
    std::string name;
};
struct PortRegion {
    uint16_t base, len;
    const sim_port_ops *ops;
    void *ctx;
    std::string name;
};
// One live ioremap. The cookie is the fake address handed to the caller, and ra is the caller's
// return address, which lets sweep_bus charge a leaked mapping to the module that made it.
struct Mapping {
    uintptr_t cookie;
    uint64_t phys;
    uint64_t len;
    const void *ra;
};
// A claimed address range; io keeps port numbers and memory addresses from clashing. It owns res
// through a raw pointer, so whoever erases an entry must delete res first.
struct BusyRange {
    resource *res;
    bool io;
    const void *ra;
};
// dev and bus live on the heap, so the pci_dev pointers held by drivers stay valid when g_pci
// grows and moves its elements.
struct PciDev {
    sim_pci_desc desc;
    std::unique_ptr<pci_dev> dev;
    std::unique_ptr<pci_bus> bus;
    std::string name;
};

// One bus lock: models see one access at a time, as on a real bus, and may
// raise interrupts from inside a callback.
static std::recursive_mutex g_bus_mu;
static std::map<uint64_t, Region> g_regions;    // by phys
static std::map<uint16_t, PortRegion> g_ports;  // by base
static std::map<uintptr_t, Mapping> g_maps;     // by cookie
// Entries stay until reset_bus, so each later ioremap that covers such an address fails, not just
// the first.
static std::vector<uint64_t> g_fail_phys;
static std::vector<BusyRange> g_busy;
static std::vector<PciDev> g_pci;
static std::vector<pci_driver *> g_drivers;
static std::vector<sim_access> g_log;
static bool g_log_on = true;
static size_t g_log_max = 1000000;

// Bounds of the reserved cookie range and the next free spot in it. reset_bus leaves them alone,
// so the range is reserved once and new cookies carry on from the old position.
static uintptr_t g_cookie_base, g_cookie_next, g_cookie_end;

// Call with the bus lock held. Once the log is full the newest accesses are dropped and the oldest
// kept.
static void log_access(uint64_t addr, char kind, int width, uint64_t v)
{
    if (!g_log_on || g_log.size() >= g_log_max)
        return;
    g_log.push_back(sim_access{addr, v, kind, (uint8_t)width});
}

// upper_bound finds the first region starting above phys, so the one before it is the sole
// candidate. For a region at 0x1000 of length 0x100, 0x10ff hits (0xff < 0x100) and 0x1100 misses.
// The pointer is good only while the bus lock is held.
static Region *find_region(uint64_t phys)
{
    auto it = g_regions.upper_bound(phys);
    if (it == g_regions.begin())
        return nullptr;
    --it;
    Region &r = it->second;
    return phys - r.phys < r.len ? &r : nullptr;
}

// Turns a cookie address back into a bus address. An address outside the mappings is reported and
// refused.
static bool cookie_to_phys(const volatile void *addr, int width, uint64_t *phys)
{
    uintptr_t a = (uintptr_t)addr;
    auto it = g_maps.upper_bound(a);
    if (it != g_maps.begin()) {
        --it;
        Mapping &m = it->second;
        if (a - m.cookie < m.len) {
            // Crossing the end is reported, but the access still goes ahead: 4 bytes at offset 0xe
            // of a 0x10-byte mapping need 0x12, so the violation is raised and phys + 0xe
            // returned.
            if (a - m.cookie + (uintptr_t)width > m.len)
                violation("%d-byte I/O access at %p crosses the end of the mapping of 0x%llx", width, (void *)a,
                          (unsigned long long)m.phys);
            *phys = m.phys + (a - m.cookie);
            return true;
        }
    }
    violation("I/O access at %p outside every ioremap mapping", (void *)a);
    return false;
}

// Reads without a mapping return all ones and leave no log entry. With a mapping but no model
// behind it, the read also gives all ones, but is logged.
static uint64_t mmio_read(const volatile void *addr, int width)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    uint64_t phys;
    if (!cookie_to_phys(addr, width, &phys))
        return ~0ULL;
    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
    // (1 << 16) - 1 = 0xffff, which also trims whatever the model returns.
    uint64_t v = width == 8 ? ~0ULL : ((1ULL << (width * 8)) - 1);
    Region *r = find_region(phys);
    if (r && r->ops && r->ops->read)
        v = r->ops->read(r->ctx, phys - r->phys, width) & v;
    // Logged after the model ran, since the value comes from it; accesses made from inside the
    // callback therefore appear earlier in the log.
    log_access(phys, 'R', width, v);
    return v;
}

static void mmio_write(volatile void *addr, int width, uint64_t v)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    uint64_t phys;
    if (!cookie_to_phys(addr, width, &phys))
        return;
    // Logged before the model runs, so that accesses the write sets off, such as those of an
    // interrupt handler, follow it in the log.
    log_access(phys, 'W', width, v);
    Region *r = find_region(phys);
    if (r && r->ops && r->ops->write)
        r->ops->write(r->ctx, phys - r->phys, width, v);
}

// The range check matters because the lookup key is cut to 16 bits: without it port 0x10060 would
// be looked up as 0x60.
static PortRegion *find_port(unsigned long port)
{
    auto it = g_ports.upper_bound((uint16_t)port);
    if (port > 0xffff || it == g_ports.begin())
        return nullptr;
    --it;
    PortRegion &p = it->second;
    return port - p.base < p.len ? &p : nullptr;
}

// Ports need no mapping, so each access is logged. Models receive the absolute port number here,
// whereas MMIO models receive an offset into their region. An unclaimed port reads as all ones,
// 0xff for a byte.
static uint32_t port_in(unsigned long port, int width)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    uint32_t v = width == 4 ? ~0u : ((1u << (width * 8)) - 1);
    PortRegion *p = find_port(port);
    if (p && p->ops && p->ops->read)
        v = p->ops->read(p->ctx, (uint16_t)port, width) & v;
    log_access(port, 'I', width, v);
    return v;
}

static void port_out(unsigned long port, int width, uint32_t v)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    log_access(port, 'O', width, v);
    PortRegion *p = find_port(port);
    if (p && p->ops && p->ops->write)
        p->ops->write(p->ctx, (uint16_t)port, width, v);
}

// Finds what a module left behind at unload, going by the recorded caller addresses. Each leak is
// reported and then removed, so it's reported once and doesn't block a later load from claiming
// the same range.
void sweep_bus(const void *base, const char *mod)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    for (auto it = g_maps.begin(); it != g_maps.end();) {
        if (in_object(it->second.ra, base)) {
            violation("%s: mapping of 0x%llx not unmapped at unload", mod, (unsigned long long)it->second.phys);
            it = g_maps.erase(it);
        } else
            ++it;
    }
    for (size_t i = 0; i < g_busy.size();) {
        if (in_object(g_busy[i].ra, base)) {
            violation("%s: %s region 0x%llx not released at unload", mod, g_busy[i].io ? "I/O" : "memory",
                      (unsigned long long)g_busy[i].res->start);
            delete g_busy[i].res;
            g_busy.erase(g_busy.begin() + (long)i);
        } else
            i++;
    }
    for (size_t i = 0; i < g_drivers.size();) {
        // The driver is tied to the module by its struct or by its probe function, so a struct
        // that lies outside the module is still caught.
        if (in_object(g_drivers[i], base) || in_object((const void *)g_drivers[i]->probe, base)) {
            violation("%s: PCI driver %s still registered at unload", mod,
                      g_drivers[i]->name ? g_drivers[i]->name : "?");
            // Unbinds without calling remove. This must come before the erase, because
            // g_drivers[i] is what the devices are compared with.
            for (auto &d : g_pci)
                if (d.dev->driver == g_drivers[i])
                    d.dev->driver = nullptr;
            g_drivers.erase(g_drivers.begin() + (long)i);
        } else
            i++;
    }
}

// Drops all models, mappings, claims and PCI devices, so pointers to them held elsewhere become
// invalid. Claimed resources are deleted by hand first, as clearing the vector wouldn't free them.
void reset_bus()
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_regions.clear();
    g_ports.clear();
    g_maps.clear();
    g_fail_phys.clear();
    for (auto &b : g_busy)
        delete b.res;
    g_busy.clear();
    g_pci.clear();
    g_drivers.clear();
    g_log.clear();
    g_log_on = true;
    g_log_max = 1000000;
}

// Only class bits set in class_mask count, and a zero mask accepts any class. With class 0x020000
// and mask 0xffff00, a device of class 0x020001 matches, since the differing bit is masked out.
static bool id_matches(const pci_device_id *id, const pci_dev *d)
{
    return (id->vendor == PCI_ANY_ID || id->vendor == d->vendor) &&
           (id->device == PCI_ANY_ID || id->device == d->device) &&
           (id->subvendor == PCI_ANY_ID || id->subvendor == d->subsystem_vendor) &&
           (id->subdevice == PCI_ANY_ID || id->subdevice == d->subsystem_device) &&
           !((id->class_ ^ d->class_) & id->class_mask);
}

// The first match wins, so narrow entries belong before wildcards. The table ends at an entry
// whose ids and mask are all zero; class_ alone doesn't keep it going. A null table matches
// nothing.
static const pci_device_id *match_table(const pci_device_id *t, const pci_dev *d)
{
    for (; t && (t->vendor || t->device || t->subvendor || t->subdevice || t->class_mask); t++)
        if (id_matches(t, d))
            return t;
    return nullptr;
}

} // namespace ksim

using namespace ksim;

extern "C" {

// ---- model side --------------------------------------------------------------------------

int sim_mmio_add(uint64_t phys, uint64_t len, const struct sim_mmio_ops *ops, void *ctx, const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    if (!len)
        return -EINVAL;
    for (auto &kv : g_regions) {
        const Region &r = kv.second;
        // Both spans exclude their end, so neighbours may touch: 0x1000 of length 0x100 and 0x1100
        // can coexist.
        if (phys < r.phys + r.len && r.phys < phys + len)
            return -EEXIST;
    }
    g_regions[phys] = Region{phys, len, ops, ctx, name ? name : ""};
    return 0;
}
// Takes the exact start address; any other value does nothing. Mappings over the region survive,
// and from then on they read all ones and lose writes.
void sim_mmio_remove(uint64_t phys)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_regions.erase(phys);
}
int sim_mmio_mapped(uint64_t phys)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    int n = 0;
    // The subtraction is unsigned, so an address below the mapping wraps to a huge value and a
    // single comparison checks both ends.
    for (auto &kv : g_maps)
        if (phys - kv.second.phys < kv.second.len)
            n++;
    return n;
}
int sim_port_add(uint16_t base, uint16_t len, const struct sim_port_ops *ops, void *ctx, const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    if (!len)
        return -EINVAL;
    for (auto &kv : g_ports) {
        const PortRegion &p = kv.second;
        // The 16-bit operands are promoted to int, so 0xfff0 + 0x20 is 0x10010 here and doesn't
        // wrap to a small port.
        if (base < p.base + p.len && p.base < base + len)
            return -EEXIST;
    }
    g_ports[base] = PortRegion{base, len, ops, ctx, name ? name : ""};
    return 0;
}
void sim_port_remove(uint16_t base)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_ports.erase(base);
}

size_t sim_log_count(void)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    return g_log.size();
}
// Copies the record out, so it stays usable after the log is cleared. Past the end it returns -1
// and leaves *out untouched.
int sim_log_get(size_t i, struct sim_access *out)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    if (i >= g_log.size())
        return -1;
    *out = g_log[i];
    return 0;
}
void sim_log_clear(void)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_log.clear();
}
void sim_log_enable(int on)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_log_on = on != 0;
}
// A limit below the current count trims nothing; it only stops further records.
void sim_log_limit(size_t max)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_log_max = max;
}

void sim_fail_ioremap_at(uint64_t phys)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    g_fail_phys.push_back(phys);
}

// Returns the index that sim_pci_bound and sim_pci_enabled take; it holds until reset_bus, as
// devices are only appended. Add devices before registering drivers: probing happens in
// pci_register_driver, not here.
int sim_pci_add(const struct sim_pci_desc *d)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    PciDev p;
    p.desc = *d;
    p.dev.reset(new pci_dev());
    p.bus.reset(new pci_bus());
    p.bus->number = d->bus;
    pci_dev *pd = p.dev.get();
    pd->vendor = d->vendor;
    pd->device = d->device;
    pd->subsystem_vendor = d->subvendor;
    pd->subsystem_device = d->subdevice;
    pd->devfn = d->devfn;
    pd->revision = d->revision;
    pd->irq = d->irq;
    pd->bus = p.bus.get();
    for (int i = 0; i < 6; i++) {
        // A BAR of length 0 keeps flags at 0, which the region calls below take to mean unused.
        if (!d->bar[i].len)
            continue;
        pd->resource[i].start = d->bar[i].start;
        // end is inclusive: start 0x1000 with length 0x100 gives 0x10ff, hence the + 1 wherever a
        // length is worked out again.
        pd->resource[i].end = d->bar[i].start + d->bar[i].len - 1;
        pd->resource[i].flags = d->bar[i].io ? IORESOURCE_IO : IORESOURCE_MEM;
    }
    p.name = format("0000:%02x:%02x.%d", d->bus, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn));
    g_pci.push_back(std::move(p));
    PciDev &q = g_pci.back();
    q.dev->dev.init_name = q.name.c_str();
    return (int)g_pci.size() - 1;
}
// An index out of range gives 0, the same answer as an unbound device.
int sim_pci_bound(int index)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    return index >= 0 && (size_t)index < g_pci.size() && g_pci[(size_t)index].dev->driver != nullptr;
}
int sim_pci_enabled(int index)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    return index >= 0 && (size_t)index < g_pci.size() ? g_pci[(size_t)index].dev->enable_cnt : 0;
}

// ---- kernel side -------------------------------------------------------------------------

void __iomem *ioremap_nocache(phys_addr_t phys, unsigned long size)
{
    const void *ra = __builtin_return_address(0);
    if (should_fail("ioremap") || !size)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    // f - phys wraps when f lies below phys, so this fails exactly those requests whose range
    // contains f.
    for (uint64_t f : g_fail_phys)
        if (f - phys < size)
            return nullptr;
    if (!g_cookie_base) {
        // Address space only: a stray dereference of a cookie faults.
        size_t span = 1ULL << 36;
        void *p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        g_cookie_base = g_cookie_next = (uintptr_t)p;
        g_cookie_end = g_cookie_base + span;
    }
    // The cookie keeps the page offset of phys. For phys 0xfe001234 and size 0x100, off is 0x234,
    // the span rounds up to 0x1000, and the guard page brings need to 0x2000.
    uint64_t off = phys & 0xfff;
    uint64_t need = ((off + size + 0xfff) & ~0xfffULL) + 0x1000; // a guard page between mappings
    if (g_cookie_next + need > g_cookie_end)
        g_cookie_next = g_cookie_base; // wrap; old cookies are long gone in tests
    uintptr_t c = g_cookie_next + off;
    g_cookie_next += need;
    // The exact size is stored, not the page-rounded one, so touching the rest of the last page
    // counts as a violation.
    g_maps[c] = Mapping{c, phys, size, ra};
    return (void __iomem *)c;
}
void __iomem *ioremap(phys_addr_t phys, unsigned long size)
{
    const void *ra = __builtin_return_address(0);
    void __iomem *p = ioremap_nocache(phys, size);
    if (p) {
        std::lock_guard<std::recursive_mutex> g(g_bus_mu);
        // The inner call recorded a return address inside this function. Replacing it with the
        // real caller's lets sweep_bus trace the mapping to its module.
        g_maps[(uintptr_t)p].ra = ra;
    }
    return p;
}
void iounmap(volatile void __iomem *addr)
{
    if (!addr)
        return;
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    // Only the exact cookie counts: a pointer into the middle of a mapping is reported and the
    // mapping stays.
    if (!g_maps.erase((uintptr_t)addr))
        violation("iounmap of %p, which is not a mapping", (void *)addr);
}

u8 readb(const volatile void __iomem *a) { return (u8)mmio_read(a, 1); }
u16 readw(const volatile void __iomem *a) { return (u16)mmio_read(a, 2); }
u32 readl(const volatile void __iomem *a) { return (u32)mmio_read(a, 4); }
u64 readq(const volatile void __iomem *a) { return mmio_read(a, 8); }
void writeb(u8 v, volatile void __iomem *a) { mmio_write(a, 1, v); }
void writew(u16 v, volatile void __iomem *a) { mmio_write(a, 2, v); }
void writel(u32 v, volatile void __iomem *a) { mmio_write(a, 4, v); }
void writeq(u64 v, volatile void __iomem *a) { mmio_write(a, 8, v); }
// Goes byte by byte: the model sees n reads of width 1 and the log gains one record for each. The
// bus lock is taken per byte, so other threads' accesses may fall in between.
void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((u8 *)dst)[i] = readb((const volatile char *)src + i);
}
void memcpy_toio(volatile void __iomem *dst, const void *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        writeb(((const u8 *)src)[i], (volatile char *)dst + i);
}

u8 inb(unsigned long port) { return (u8)port_in(port, 1); }
u16 inw(unsigned long port) { return (u16)port_in(port, 2); }
u32 inl(unsigned long port) { return port_in(port, 4); }
void outb(u8 v, unsigned long port) { port_out(port, 1, v); }
void outw(u16 v, unsigned long port) { port_out(port, 2, v); }
void outl(u32 v, unsigned long port) { port_out(port, 4, v); }

// Returns null on an injected failure, a zero length or an overlap with a claim of the same kind.
// ra comes from the exported wrapper, because a return address taken here would point into the
// runtime instead of the module.
static struct resource *busy_request(resource_size_t start, resource_size_t n, const char *name, bool io,
                                     const void *ra)
{
    if (should_fail(io ? "request_region" : "request_mem_region") || !n)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    for (auto &b : g_busy)
        if (b.io == io && start <= b.res->end && b.res->start <= start + n - 1)
            return nullptr;
    resource *r = new resource();
    r->start = start;
    r->end = start + n - 1;
    r->name = name;
    r->flags = io ? IORESOURCE_IO : IORESOURCE_MEM;
    g_busy.push_back(BusyRange{r, io, ra});
    return r;
}
// Start and length must both equal those of the claim. After claiming 0x3f0+8, releasing 0x3f0+4
// looks for end 0x3f3 instead of 0x3f7, so it's reported and nothing is freed.
static void busy_release(resource_size_t start, resource_size_t n, bool io)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    for (size_t i = 0; i < g_busy.size(); i++)
        if (g_busy[i].io == io && g_busy[i].res->start == start && g_busy[i].res->end == start + n - 1) {
            delete g_busy[i].res;
            g_busy.erase(g_busy.begin() + (long)i);
            return;
        }
    violation("release of %s region 0x%llx+0x%llx that was not requested", io ? "I/O" : "memory",
              (unsigned long long)start, (unsigned long long)n);
}
struct resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name)
{
    return busy_request(start, n, name, false, __builtin_return_address(0));
}
void release_mem_region(resource_size_t start, resource_size_t n) { busy_release(start, n, false); }
struct resource *request_region(resource_size_t start, resource_size_t n, const char *name)
{
    return busy_request(start, n, name, true, __builtin_return_address(0));
}
void release_region(resource_size_t start, resource_size_t n) { busy_release(start, n, true); }

// Returns 0 even if no device matches or each probe fails; the driver then stays registered and
// still needs pci_unregister_driver.
int pci_register_driver(struct pci_driver *drv)
{
    int rc;
    if (should_fail("pci_register_driver", &rc, -ENOMEM))
        return rc;
    check_sleep("pci_register_driver");
    std::vector<std::pair<pci_dev *, const pci_device_id *>> todo;
    {
        std::lock_guard<std::recursive_mutex> g(g_bus_mu);
        for (auto *d : g_drivers)
            if (d == drv)
                return -EBUSY;
        g_drivers.push_back(drv);
        for (auto &p : g_pci)
            if (!p.dev->driver)
                if (const pci_device_id *id = match_table(drv->id_table, p.dev.get()))
                    todo.push_back({p.dev.get(), id});
    }
    // Probe outside the bus lock: probe maps windows and reads registers.
    for (auto &t : todo) {
        // Set before the call so that the device already shows its driver during probe. A nonzero
        // result or a missing probe undoes the binding.
        t.first->driver = drv;
        if (!drv->probe || drv->probe(t.first, t.second) != 0)
            t.first->driver = nullptr;
    }
    return 0;
}
// Takes the driver off the list and collects its devices under the lock, then calls remove without
// it, so that remove may sleep or wait for other threads that use the bus.
void pci_unregister_driver(struct pci_driver *drv)
{
    check_sleep("pci_unregister_driver");
    std::vector<pci_dev *> bound;
    {
        std::lock_guard<std::recursive_mutex> g(g_bus_mu);
        bool found = false;
        for (size_t i = 0; i < g_drivers.size(); i++)
            if (g_drivers[i] == drv) {
                g_drivers.erase(g_drivers.begin() + (long)i);
                found = true;
                break;
            }
        if (!found) {
            violation("pci_unregister_driver of %s, which is not registered", drv->name ? drv->name : "?");
            return;
        }
        for (auto &p : g_pci)
            if (p.dev->driver == drv)
                bound.push_back(p.dev.get());
    }
    for (pci_dev *d : bound) {
        if (drv->remove)
            drv->remove(d);
        // Cleared only after remove has returned, so remove still finds the device bound.
        d->driver = nullptr;
    }
}
int pci_enable_device(struct pci_dev *dev)
{
    int rc;
    if (should_fail("pci_enable_device", &rc, -EIO))
        return rc;
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    // Enables are counted, so each needs its own pci_disable_device; sim_pci_enabled returns this
    // count.
    dev->enable_cnt++;
    return 0;
}
void pci_disable_device(struct pci_dev *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    if (dev->enable_cnt <= 0)
        violation("pci_disable_device of a device that is not enabled");
    else
        dev->enable_cnt--;
}
void pci_set_master(struct pci_dev *dev) {}
// MSI is refused every time, so drivers have to cope with the failure, for instance by using
// dev->irq.
int pci_enable_msi(struct pci_dev *dev) { return -EINVAL; }
void pci_disable_msi(struct pci_dev *dev) {}
// All or nothing: either each BAR in use is claimed or none is. Any refusal, injected ones
// included, comes back as -EBUSY.
int pci_request_regions(struct pci_dev *dev, const char *name)
{
    const void *ra = __builtin_return_address(0);
    for (int i = 0; i < 6; i++) {
        resource *r = &dev->resource[i];
        if (!r->flags)
            continue;
        if (!busy_request(r->start, r->end - r->start + 1, name, r->flags & IORESOURCE_IO, ra)) {
            // Gives back the BARs before i only; BAR i itself was never claimed, and releasing it
            // would raise a violation.
            for (int j = 0; j < i; j++)
                if (dev->resource[j].flags)
                    busy_release(dev->resource[j].start, dev->resource[j].end - dev->resource[j].start + 1,
                                 dev->resource[j].flags & IORESOURCE_IO);
            return -EBUSY;
        }
    }
    return 0;
}
// Call only after pci_request_regions has succeeded, as each BAR in use that isn't claimed raises
// a violation.
void pci_release_regions(struct pci_dev *dev)
{
    for (int i = 0; i < 6; i++) {
        resource *r = &dev->resource[i];
        if (r->flags)
            busy_release(r->start, r->end - r->start + 1, r->flags & IORESOURCE_IO);
    }
}
// To walk all matches, pass null first and then the device last returned; the search resumes just
// after it. A from that isn't in the list gives null. No reference is counted, which is why
// pci_dev_put does nothing.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    std::lock_guard<std::recursive_mutex> g(g_bus_mu);
    bool after = from == nullptr;
    for (auto &p : g_pci) {
        if (!after) {
            after = p.dev.get() == from;
            continue;
        }
        if ((vendor == PCI_ANY_ID || vendor == p.dev->vendor) && (device == PCI_ANY_ID || device == p.dev->device))
            return p.dev.get();
    }
    return nullptr;
}
void pci_dev_put(struct pci_dev *dev) {}

// Builds config space from the pci_dev fields on each read. Vendor 0x1234 with device 0x5678 reads
// as 0x56781234 at offset 0, and offsets with no case here read as 0.
static u32 config_dword(struct pci_dev *d, int where)
{
    switch (where & ~3) {
    case 0x00:
        return (u32)d->vendor | ((u32)d->device << 16);
    case 0x08:
        return d->revision | (d->class_ << 8);
    case 0x2c:
        return (u32)d->subsystem_vendor | ((u32)d->subsystem_device << 16);
    case 0x3c:
        return d->irq & 0xff;
    default:
        // Offset 0x14 gives (0x14 - 0x10) / 4 = BAR 1. The value is the bare start address,
        // without the I/O or memory type bits in the low end.
        if (where >= 0x10 && where < 0x28)
            return (u32)d->resource[(where - 0x10) / 4].start;
        return 0;
    }
}
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val)
{
    *val = config_dword(dev, where);
    return 0;
}
// Bit 1 of where picks the half: offset 2 shifts by 16 and returns the device id.
int pci_read_config_word(struct pci_dev *dev, int where, u16 *val)
{
    *val = (u16)(config_dword(dev, where) >> ((where & 2) * 8));
    return 0;
}
// The low two bits pick the byte: offset 0x0b reads the dword at 0x08 and shifts by 24, giving the
// top byte of the class.
int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val)
{
    *val = (u8)(config_dword(dev, where) >> ((where & 3) * 8));
    return 0;
}
// Reports success but stores nothing, so reading the value back shows the old one.
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val) { return 0; }

} // extern "C"
