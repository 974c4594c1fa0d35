// Module loading and unloading, each case in a fresh process.
#include "runtime_test_util.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string mod(const char *name) { return std::string(KSIM_MOD_DIR) + "/" + name + ".so"; }

#define CHECK(c)                                                                        \
    do {                                                                                \
        if (!(c)) {                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c);       \
            return 1;                                                                   \
        }                                                                               \
    } while (0)

using ksim_test::violated;

int run(int (*fn)(void *), void *arg = nullptr)
{
    std::pair<int (*)(void *), void *> job(fn, arg);
    return sim_fork_run(
        [](void *a) -> int {
            auto *p = (std::pair<int (*)(void *), void *> *)a;
            sim_violation_capture(1);
            sim_reset();
            return p->first(p->second);
        },
        &job);
}

int normal_load(void *)
{
    size_t procs = sim_proc_count();
    CHECK(sim_module_load(mod("demomod").c_str(), "demo_mode=3") == 0);
    CHECK(sim_printk_find(0, "demo loaded mode 3") >= 0);
    char buf[16];
    CHECK(sim_module_param("demomod", "demo_mode", buf, sizeof buf) && !strcmp(buf, "3"));
    CHECK(!strcmp(sim_module_info("demomod", "license"), "GPL"));
    CHECK(!strcmp(sim_module_info("demomod", "parmdesc:demo_mode"), "demonstration mode"));
    CHECK(sim_module_export_count("demomod") == 1);
    CHECK(!strcmp(sim_module_export_name("demomod", 0), "demo_counter"));
    CHECK(sim_inter_module_lookup("demo_counter") != nullptr);
    CHECK(sim_srv_registered(300, 0) == 1);
    CHECK(sim_proc_exists("obru/hw/demo/state"));
    CHECK(sim_chrdev_registered("demo") > 0);
    CHECK(sim_plend_open_areas() == 1);
    CHECK(sim_pending_timers() == 1);
    CHECK(sim_module_load(mod("demomod").c_str(), "") == -EEXIST);
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(sim_printk_find(0, "demo unloaded") >= 0);
    CHECK(sim_violation_count() == 0);
    CHECK(sim_kmem_live() == 0);
    CHECK(sim_srv_count() == 0);
    CHECK(sim_plend_open_areas() == 0);
    CHECK(sim_proc_count() == procs);
    CHECK(sim_chrdev_registered("demo") == -1);
    CHECK(sim_inter_module_count() == 0);
    CHECK(sim_pending_timers() == 0);
    CHECK(sim_module_count() == 0);
    CHECK(sim_module_unload("demomod") == -ENOENT);
    return 0;
}

TEST(Module, NormalLoadAndUnload) { EXPECT_EQ(run(normal_load), 0); }

// A name taken or not stored is refused with its reason, and the table
// keeps the first holder.
int inter_module_results(void *)
{
    static const int a = 1, b = 2;
    CHECK(inter_module_register("im_name", nullptr, &a) == 0);
    CHECK(inter_module_register("im_name", nullptr, &b) == -EEXIST);
    CHECK(sim_inter_module_lookup("im_name") == &a);
    CHECK(sim_fail("inter_module_register", 0, 1) == 0);
    CHECK(inter_module_register("im_other", nullptr, &b) == -ENOMEM);
    CHECK(sim_inter_module_lookup("im_other") == nullptr);
    CHECK(inter_module_register("im_other", nullptr, &b) == 0);
    inter_module_unregister("im_name");
    inter_module_unregister("im_other");
    CHECK(sim_inter_module_count() == 0);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, InterModuleRegisterResults) { EXPECT_EQ(run(inter_module_results), 0); }

int exports(void *)
{
    CHECK(sim_module_load(mod("usermod").c_str(), "") == -ENOENT);
    CHECK(sim_printk_find(0, "usermod: Unknown symbol demo_counter") >= 0);
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(sim_module_load(mod("usermod").c_str(), "") == 0);
    CHECK(sim_printk_find(0, "usermod sees 0") >= 0);
    CHECK(sim_module_load(mod("badmod").c_str(), "") == -ENOENT);
    CHECK(sim_printk_find(0, "badmod: Unknown symbol demo_hidden") >= 0);
    CHECK(sim_module_count() == 2);
    CHECK(sim_module_unload("usermod") == 0);
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, ExportsResolveBetweenModules) { EXPECT_EQ(run(exports), 0); }

int unload_in_use(void *)
{
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(sim_module_load(mod("usermod").c_str(), "") == 0);
    char users[64];
    CHECK(!strcmp(sim_module_users("demomod", users, sizeof users), "usermod"));
    CHECK(!strcmp(sim_module_users("usermod", users, sizeof users), ""));
    // refused while usermod links against it, with nothing run or closed
    CHECK(sim_module_unload("demomod") == -EBUSY);
    CHECK(sim_printk_find(0, "demomod: Module is in use by: usermod") >= 0);
    CHECK(sim_printk_find(0, "demo unloaded") < 0);
    CHECK(sim_module_count() == 2);
    CHECK(sim_module_unload("usermod") == 0);
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(!sim_module_mapped(mod("demomod").c_str()));
    CHECK(!sim_module_mapped(mod("usermod").c_str()));
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, AModuleInUseIsNotUnloaded) { EXPECT_EQ(run(unload_in_use), 0); }

// The platform service demomod's 303 asks (395), played by the test: it
// holds the caller inside demomod until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
} g_gate;

int gate_srv(caller_flag_t, u32, void *)
{
    std::unique_lock<std::mutex> g(g_gate.mu);
    g_gate.entered = true;
    g_gate.cv.notify_all();
    g_gate.cv.wait(g, [] { return g_gate.open; });
    return 0;
}

int unload_during_call(void *)
{
    static const service_tbl_t gate_row[] = {{395, 0, gate_srv, "gate"}};
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(sys_srv_register_multiple(gate_row, 1) == 0);
    int call_rc = 1;
    std::thread caller([&] { call_rc = sys_srv_invoke(303, nullptr); });
    bool entered;
    {
        std::unique_lock<std::mutex> g(g_gate.mu);
        entered = g_gate.cv.wait_for(g, std::chrono::seconds(60), [] { return g_gate.entered; });
    }
    // the caller is inside demomod: its code must stay
    int busy_rc = entered ? sim_module_unload("demomod") : 0;
    bool cleanup_ran = sim_printk_find(0, "demo unloaded") >= 0;
    {
        std::lock_guard<std::mutex> g(g_gate.mu);
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    caller.join();
    CHECK(entered);
    CHECK(busy_rc == -EBUSY);
    CHECK(!cleanup_ran);
    CHECK(sim_printk_find(0, "demomod: Module is in use") >= 0);
    CHECK(call_rc == 0);
    CHECK(sim_srv_registered(300, 0) == 1);
    // the call is over: nothing holds the module
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(sim_printk_find(0, "demo unloaded") >= 0);
    CHECK(sys_srv_unregister_multiple(gate_row, 1) == 0);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, NotUnloadedWhileAServiceCallIsInside) { EXPECT_EQ(run(unload_during_call), 0); }

int unload_with_open_device(void *)
{
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    int major = sim_chrdev_registered("demo");
    CHECK(major > 0);
    struct file *f = nullptr;
    CHECK(sim_chrdev_open((unsigned)major, 3, &f) == 0);
    CHECK(sim_module_unload("demomod") == -EBUSY);
    CHECK(sim_printk_find(0, "demo unloaded") < 0);
    // the open file still reaches the module
    uint32_t *arg = (uint32_t *)sim_user_alloc(4);
    CHECK(sim_chrdev_ioctl(f, _IOR('C', 1, u32), (unsigned long)arg, 0) == 0);
    CHECK(sim_chrdev_close(f) == 0);
    CHECK(sim_module_unload("demomod") == 0);
    // and a device gone with its module opens no more
    CHECK(sim_chrdev_open((unsigned)major, 3, &f) == -ENXIO);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, NotUnloadedWhileItsDeviceIsOpen) { EXPECT_EQ(run(unload_with_open_device), 0); }

// A host reaches exports through the module table; a dlsym of its own
// would keep the object mapped, and the next load would see old data.
int fresh_data(void *)
{
    CHECK(sim_module_load(mod("demomod").c_str(), "demo_mode=3") == 0);
    auto counter = (int (*)(void))sim_module_symbol("demo_counter");
    CHECK(counter && counter() == 0);
    CHECK(sim_module_symbol("demo_hidden") == nullptr);
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(sim_module_symbol("demo_counter") == nullptr);
    CHECK(!sim_module_mapped(mod("demomod").c_str()));
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    char buf[16];
    CHECK(!strcmp(sim_module_param("demomod", "demo_mode", buf, sizeof buf), "1"));
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(sim_violation_count() == 0);

    // a program binding the object itself is caught at the unload
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(dlsym(RTLD_DEFAULT, "demo_counter") != nullptr);
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(violated("demomod: still mapped after unload"));
    CHECK(sim_module_load(mod("demomod").c_str(), "") == -EBUSY);
    CHECK(sim_printk_find(0, "demomod: still mapped from an earlier load") >= 0);
    return 0;
}

TEST(Module, ReloadGetsFreshModuleData) { EXPECT_EQ(run(fresh_data), 0); }

// Module symbols visible without an export are reported.
int visibility(void *)
{
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(sim_module_load(mod("leakmod").c_str(), "") == 0);
    CHECK(!violated("demomod:"));
    CHECK(violated("leakmod: leak_visible is visible to other modules but not exported"));
    CHECK(sim_module_unload("leakmod") == 0);
    CHECK(sim_module_unload("demomod") == 0);
    return 0;
}

TEST(Module, VisibleNonExportsAreReported) { EXPECT_EQ(run(visibility), 0); }

int bad_params(void *)
{
    struct {
        const char *params;
        int rc;
        const char *line;
    } cases[] = {
        {"nosuch=1", -ENOENT, "Unknown parameter `nosuch'"},
        {"demo_mode=256", -EINVAL, "invalid for parameter `demo_mode'"},
        {"demo_mode=abc", -EINVAL, "`abc' invalid"},
        {"demo_mode=-1", -EINVAL, "`-1' invalid"},
    };
    for (auto &c : cases) {
        sim_printk_clear();
        CHECK(sim_module_load(mod("demomod").c_str(), c.params) == c.rc);
        CHECK(sim_printk_find(0, c.line) >= 0);
        CHECK(sim_module_count() == 0);
    }
    CHECK(sim_module_load(mod("demomod").c_str(), "demo_mode=0xff demo_fail=x") == 0);
    char buf[16];
    CHECK(!strcmp(sim_module_param("demomod", "demo_mode", buf, sizeof buf), "255"));
    CHECK(!strcmp(sim_module_param("demomod", "demo_fail", buf, sizeof buf), "x"));
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, BadParametersRefuseTheLoad) { EXPECT_EQ(run(bad_params), 0); }

struct InitFail {
    const char *site;
    int rc;
    const char *line;
};

int init_fail(void *arg)
{
    const InitFail *f = (const InitFail *)arg;
    sim_fail(f->site, 0, 1);
    CHECK(sim_module_load(mod("demomod").c_str(), "") == f->rc);
    if (f->line)
        CHECK(sim_printk_find(0, f->line) >= 0);
    // The failed init released everything it had taken.
    CHECK(sim_violation_count() == 0);
    CHECK(sim_module_count() == 0);
    CHECK(sim_kmem_live() == 0);
    CHECK(sim_srv_count() == 0);
    CHECK(sim_plend_open_areas() == 0);
    CHECK(sim_pending_timers() == 0);
    CHECK(!sim_proc_exists("obru/hw/demo"));
    // and a later load works
    sim_fail_clear();
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(sim_module_unload("demomod") == 0);
    return 0;
}

TEST(Module, InitFailuresLeaveNothingBehind)
{
    InitFail cases[] = {
        {"plend_dbg_init", -1, "plend_dbg_init() failed for demo"},
        {"kmalloc", -ENOMEM, nullptr},
        {"pci_register_driver", -ENOMEM, nullptr},
        {"proc_mkdir", -ENOMEM, nullptr},
        {"register_chrdev", -EBUSY, nullptr},
        {"srv_register", -ENOMEM, "<1> Could not register sys service calls, error = -12"},
    };
    for (auto &c : cases)
        EXPECT_EQ(run(init_fail, &c), 0) << c.site;
}

std::map<uint64_t, uint32_t> g_regs;
uint64_t dev_read(void *, uint64_t off, int) { return g_regs[off]; }
void dev_write(void *, uint64_t off, int, uint64_t v)
{
    if (off == 0x24)
        g_regs[off] &= ~(uint32_t)v; // write 1 to clear
    else
        g_regs[off] = (uint32_t)v;
}
const sim_mmio_ops dev_ops = {dev_read, dev_write};

int device_irq_work_ioctl(void *)
{
    sim_pci_desc d = {};
    d.vendor = 0x1234;
    d.device = 0x5678;
    d.bar[0].start = 0xe0000000;
    d.bar[0].len = 0x1000;
    int idx = sim_pci_add(&d);
    CHECK(sim_mmio_add(0xe0000000, 0x1000, &dev_ops, nullptr, "demo") == 0);
    CHECK(sim_module_load(mod("demomod").c_str(), "") == 0);
    CHECK(sim_pci_bound(idx) && sim_pci_enabled(idx) == 1);
    CHECK(sim_irq_handlers(15) == 1);
    CHECK(sim_raise_irq(15) == 0); // cause bit clear: not ours
    g_regs[0x24] = 0xc0;
    CHECK(sim_raise_irq(15) == 1);
    CHECK(g_regs[0x24] == 0x80);
    CHECK(sim_pending_work() == 1 && sim_rekl_count() == 0);
    CHECK(sim_run_work() == 1);
    int id, lvl;
    CHECK(sim_rekl_count() == 1 && !strcmp(sim_rekl_text(0, &id, &lvl), "demo work ran 1\n") && id == 510);
    int major = sim_chrdev_registered("demo");
    uint32_t *arg = (uint32_t *)sim_user_alloc(4);
    CHECK(sim_ioctl((unsigned)major, 0, _IOR('C', 1, u32), (unsigned long)arg, 0) == 0 && *arg == 2);
    *arg = 0;
    CHECK(sim_ioctl((unsigned)major, 0, _IOR('C', 1, u32), (uint32_t)(uintptr_t)arg, 1) == 0 && *arg == 2);
    CHECK(sim_ioctl((unsigned)major, 0, _IOR('C', 1, u32), 0, 0) == -EFAULT);
    // services with both flags; a short user record faults
    uint32_t *rec = (uint32_t *)sim_user_alloc(8);
    rec[0] = 1;
    rec[1] = 2;
    CHECK(sim_srv_invoke_user(300, 0, rec) == 0 && rec[1] == 8);
    void *shortrec = sim_user_alloc(4);
    CHECK(sim_srv_invoke_user(300, 0, shortrec) == -EFAULT);
    uint32_t k[2] = {1, 2};
    CHECK(sys_srv_invoke(300, k) == 0 && k[1] == 8);
    CHECK(sim_plend_count("demo", 100) == 2);
    CHECK(sim_module_unload("demomod") == 0);
    CHECK(!sim_pci_bound(idx) && sim_pci_enabled(idx) == 0);
    CHECK(sim_irq_handlers(15) == 0);
    CHECK(sim_mmio_mapped(0xe0000000) == 0);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, DeviceInterruptWorkAndIoctl) { EXPECT_EQ(run(device_irq_work_ioctl), 0); }

int leftovers(void *)
{
    CHECK(sim_module_load(mod("leakmod").c_str(), "") == 0);
    CHECK(sim_module_unload("leakmod") == 0);
    const char *kinds[] = {"timer", "/proc/obru/hw/leak", "bytes allocated", "service 0x12d", "interrupt 16",
                           "debug area leak", "inter-module name leak_name"};
    for (const char *k : kinds)
        CHECK(violated(k));
    // The runtime dropped them: nothing points into the closed object.
    CHECK(sim_pending_timers() == 0 && sim_srv_count() == 0 && sim_irq_handlers(16) == 0 && sim_kmem_live() == 0);
    CHECK(sim_run_all() == 0);
    return 0;
}

TEST(Module, LeftoversAtUnloadAreReported) { EXPECT_EQ(run(leftovers), 0); }

int cycles(void *)
{
    std::string path = mod("demomod");
    size_t procs = sim_proc_count();
    for (int i = 0; i < 100; i++) {
        CHECK(sim_module_load(path.c_str(), "") == 0);
        sim_tick_jiffies(20);
        char out[128];
        // fresh module data on every load
        CHECK(sim_proc_read("obru/hw/demo/state", out, sizeof out, 0) > 0);
        CHECK(strstr(out, "ticks 1 ") != nullptr);
        CHECK(sim_module_unload("demomod") == 0);
    }
    CHECK(sim_kmem_live() == 0);
    CHECK(sim_proc_count() == procs);
    CHECK(sim_violation_count() == 0);
    return 0;
}

TEST(Module, HundredLoadUnloadCyclesLeakNothing) { EXPECT_EQ(run(cycles), 0); }

} // namespace
