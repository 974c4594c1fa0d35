// MMIO and port I/O reaching the models, the access log, resources and
// PCI probing.
#include "runtime_test_util.h"

#include <map>

namespace {

// A register file with one write-1-to-clear register at 0x24.
struct Regs {
    std::map<uint64_t, uint64_t> r;
    int writes = 0;
};
uint64_t regs_read(void *ctx, uint64_t off, int width) { return ((Regs *)ctx)->r[off]; }
void regs_write(void *ctx, uint64_t off, int width, uint64_t v)
{
    Regs *g = (Regs *)ctx;
    g->writes++;
    if (off == 0x24)
        g->r[off] &= ~v;
    else
        g->r[off] = v;
}
const sim_mmio_ops regs_ops = {regs_read, regs_write};

class Bus : public ksim_test::Runtime {};

TEST_F(Bus, MmioReachesTheModelWithSideEffects)
{
    Regs g;
    g.r[0x24] = 0xc1;
    ASSERT_EQ(sim_mmio_add(0xfed50000, 0x200, &regs_ops, &g, "pm"), 0);
    EXPECT_EQ(sim_mmio_add(0xfed50100, 0x10, &regs_ops, &g, "overlap"), -EEXIST);
    void __iomem *base = ioremap_nocache(0xfed50000, 0x200);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(sim_mmio_mapped(0xfed50024), 1);
    EXPECT_EQ(readl((char *)base + 0x24), 0xc1u);
    writel(0x40, (char *)base + 0x24);
    EXPECT_EQ(readl((char *)base + 0x24), 0x81u);
    writeb(0x5a, (char *)base + 0x4);
    EXPECT_EQ(readb((char *)base + 0x4), 0x5a);

    struct Exp {
        char kind;
        uint64_t addr, value;
    } exp[] = {{'R', 0xfed50024, 0xc1}, {'W', 0xfed50024, 0x40}, {'R', 0xfed50024, 0x81},
               {'W', 0xfed50004, 0x5a}, {'R', 0xfed50004, 0x5a}};
    ASSERT_EQ(sim_log_count(), 5u);
    for (size_t i = 0; i < 5; i++) {
        sim_access a;
        ASSERT_EQ(sim_log_get(i, &a), 0);
        EXPECT_EQ(a.kind, exp[i].kind) << i;
        EXPECT_EQ(a.addr, exp[i].addr) << i;
        EXPECT_EQ(a.value, exp[i].value) << i;
    }
    iounmap(base);
    EXPECT_EQ(sim_mmio_mapped(0xfed50024), 0);
    EXPECT_EQ(sim_violation_count(), 0u);
}

TEST_F(Bus, UnclaimedAndStrayAccesses)
{
    void __iomem *m = ioremap(0x90000000, 0x100);
    EXPECT_EQ(readl(m), 0xffffffffu);
    EXPECT_EQ(readw((char *)m + 2), 0xffffu);
    writel(1, m);
    EXPECT_EQ(sim_violation_count(), 0u);
    readl((char *)m + 0x100);
    EXPECT_EQ(sim_violation_count(), 1u);
    iounmap(m);
    readl(m);
    EXPECT_EQ(sim_violation_count(), 2u);
    iounmap(m);
    EXPECT_EQ(sim_violation_count(), 3u);
}

TEST_F(Bus, IoremapFailures)
{
    sim_fail_ioremap_at(0xfed51300);
    EXPECT_NE(ioremap_nocache(0xfed51000, 0x200), nullptr);
    EXPECT_EQ(ioremap_nocache(0xfed51300, 0x200), nullptr);
    sim_fail("ioremap", 1, 1);
    void *a = ioremap_nocache(0x1000, 4);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(ioremap_nocache(0x1000, 4), nullptr);
    iounmap(a);
}

uint32_t port_read(void *ctx, uint16_t port, int width) { return port == 0x4005 ? 0x42 : 0; }
void port_write(void *ctx, uint16_t port, int width, uint32_t v) { *(int *)ctx += (int)v; }
const sim_port_ops port_ops = {port_read, port_write};

TEST_F(Bus, PortsReachTheModel)
{
    int sum = 0;
    ASSERT_EQ(sim_port_add(0x4000, 7, &port_ops, &sum, "smbus"), 0);
    outb(0x7e, 0x4000);
    outb(0x01, 0x4006);
    EXPECT_EQ(inb(0x4005), 0x42);
    EXPECT_EQ(inb(0x4007), 0xff);
    EXPECT_EQ(sum, 0x7f);
    sim_access a;
    ASSERT_EQ(sim_log_get(0, &a), 0);
    EXPECT_EQ(a.kind, 'O');
    EXPECT_EQ(a.addr, 0x4000u);
    EXPECT_EQ(a.value, 0x7eu);
    ASSERT_EQ(sim_log_get(2, &a), 0);
    EXPECT_EQ(a.kind, 'I');
    EXPECT_EQ(a.value, 0x42u);
}

TEST_F(Bus, Resources)
{
    resource *r = request_mem_region(0xd0000000, 0x400000, "iofpga");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(request_mem_region(0xd0100000, 0x10, "again"), nullptr);
    release_mem_region(0xd0000000, 0x400000);
    EXPECT_NE(request_mem_region(0xd0100000, 0x10, "again"), nullptr);
    release_mem_region(0xd0100000, 0x10);
    release_mem_region(0xd0100000, 0x10);
    EXPECT_EQ(sim_violation_count(), 1u);
    sim_fail("request_mem_region", 0, 1);
    EXPECT_EQ(request_mem_region(0xd0000000, 4, "x"), nullptr);
}

int g_probed, g_removed;
uint64_t g_bar_len;
int probe(pci_dev *d, const pci_device_id *id)
{
    g_probed++;
    g_bar_len = pci_resource_len(d, 0);
    if (g_bar_len < 0x400000)
        return -EEXIST;
    return pci_enable_device(d);
}
void remove_dev(pci_dev *d)
{
    g_removed++;
    pci_disable_device(d);
}

TEST_F(Bus, PciProbesMatchingDevicesSynchronously)
{
    g_probed = g_removed = 0;
    sim_pci_desc small = {}, big = {}, other = {};
    small.vendor = big.vendor = 0x10ee;
    small.device = big.device = 0x0007;
    small.bar[0].start = 0xc0000000;
    small.bar[0].len = 0x3fffff + 1 - 1;
    big.bar[0].start = 0xd0000000;
    big.bar[0].len = 0x400000;
    big.bus = 3;
    other.vendor = 0x8086;
    int is = sim_pci_add(&small), ib = sim_pci_add(&big), io = sim_pci_add(&other);
    static const pci_device_id ids[] = {{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {0}};
    static pci_device_id only[] = {{0x10ee, 0x0007, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {0}};
    (void)ids;
    static pci_driver drv = {"iofpga", only, probe, remove_dev};
    EXPECT_EQ(pci_register_driver(&drv), 0);
    EXPECT_EQ(g_probed, 2);
    EXPECT_FALSE(sim_pci_bound(is));
    EXPECT_TRUE(sim_pci_bound(ib));
    EXPECT_FALSE(sim_pci_bound(io));
    EXPECT_EQ(sim_pci_enabled(ib), 1);
    EXPECT_EQ(g_bar_len, 0x400000u);
    pci_dev *d = pci_get_device(0x10ee, 0x0007, nullptr);
    ASSERT_NE(d, nullptr);
    d = pci_get_device(0x10ee, 0x0007, d);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bus->number, 3);
    EXPECT_EQ(pci_resource_start(d, 0), 0xd0000000u);
    EXPECT_EQ(pci_resource_end(d, 0), 0xd03fffffu);
    pci_unregister_driver(&drv);
    EXPECT_EQ(g_removed, 1);
    EXPECT_EQ(sim_pci_enabled(ib), 0);
    sim_fail("pci_enable_device", 0, 1);
    EXPECT_EQ(pci_register_driver(&drv), 0);
    EXPECT_FALSE(sim_pci_bound(ib));
    pci_unregister_driver(&drv);
    EXPECT_EQ(sim_violation_count(), 0u);
}

} // namespace
