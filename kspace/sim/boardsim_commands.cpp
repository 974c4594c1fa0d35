// The commands that drive the simulated card: modules and kernel calls,
// user memory and the task, time, device accesses and hardware models,
// platform services, and the captured logs.
#include "boardsim_session.h"
#include "boardsim_events.h"

#include <dlfcn.h>
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <ksim/sim.h>

extern "C" {
// Kernel side calls used to poke the card directly.
void *ioremap_nocache(uint64_t phys, unsigned long size);
void iounmap(volatile void *addr);
uint8_t readb(const volatile void *a);
uint16_t readw(const volatile void *a);
uint32_t readl(const volatile void *a);
void writeb(uint8_t v, volatile void *a);
void writew(uint16_t v, volatile void *a);
void writel(uint32_t v, volatile void *a);
uint8_t inb(unsigned long port);
void outb(uint8_t v, unsigned long port);
int sys_srv_invoke(uint32_t id, void *data);
extern volatile unsigned long jiffies;
}

namespace boardsim {

namespace {

// The capabilities of Linux 3.14, by number.
const char *const kCaps[] = {
    "CAP_CHOWN",        "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER",       "CAP_FSETID",
    "CAP_KILL",         "CAP_SETGID",       "CAP_SETUID",          "CAP_SETPCAP",      "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",  "CAP_NET_RAW",      "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",    "CAP_SYS_MODULE",   "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",   "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",    "CAP_SYS_ADMIN",    "CAP_SYS_BOOT",        "CAP_SYS_NICE",     "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",     "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",         "CAP_LEASE",        "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP",     "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",    "CAP_SYSLOG",
    "CAP_WAKE_ALARM",   "CAP_BLOCK_SUSPEND",
};
constexpr int kNumCaps = sizeof kCaps / sizeof kCaps[0];

// The task's width for the length of one call.
class CallerWidth {
public:
    explicit CallerWidth(Caller c) : saved_(sim_task_compat())
    {
        if (c != Caller::Kernel)
            sim_task_set_compat(c == Caller::User32);
    }
    ~CallerWidth() { sim_task_set_compat(saved_); }

private:
    int saved_;
};

std::string rest(const std::vector<Word> &w, size_t from)
{
    std::string s;
    for (size_t i = from; i < w.size(); i++)
        s += (i > from ? " " : "") + w[i].text;
    return s;
}

template <class F> F exported(const char *name) { return reinterpret_cast<F>(const_cast<void *>(sim_module_symbol(name))); }

} // namespace

// ---- modules and kernel calls ---------------------------------------------------------------

void Session::cmd_load(const std::vector<Word> &w)
{
    if (w.size() < 2) {
        err("load <path.so> [param=value ...]");
        return;
    }
    int rc = sim_module_load(w[1].text.c_str(), rest(w, 2).c_str());
    out("load %s: rc=%d\n", w[1].text.c_str(), rc);
    failing_rc(rc);
}

void Session::cmd_unload(const std::vector<Word> &w)
{
    if (!nargs(w, 1, 1))
        return;
    char users[512];
    const char *u = sim_module_users(w[1].text.c_str(), users, sizeof users);
    int rc = sim_module_unload(w[1].text.c_str());
    if (rc == -EBUSY && u && *u)
        out("unload %s: rc=%d (in use by %s)\n", w[1].text.c_str(), rc, u);
    else if (rc == -EBUSY)
        out("unload %s: rc=%d (in use)\n", w[1].text.c_str(), rc); // a call inside it or an open file
    else if (rc == -ENOENT)
        out("unload %s: rc=%d (not loaded)\n", w[1].text.c_str(), rc);
    else
        out("unload %s: rc=%d\n", w[1].text.c_str(), rc);
    failing_rc(rc);
}

void Session::cmd_modules(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 0))
        return;
    for (size_t i = 0; i < sim_module_count(); i++) {
        const char *n = sim_module_name(i);
        char users[512];
        const char *u = sim_module_users(n, users, sizeof users);
        if (u && *u)
            out("%s used by %s\n", n, u);
        else
            out("%s\n", n);
    }
}

void Session::cmd_modinfo(const std::vector<Word> &w)
{
    if (!nargs(w, 1, 1))
        return;
    const char *m = w[1].text.c_str();
    char users[512];
    if (!sim_module_users(m, users, sizeof users)) {
        err(w[1].text + " is not loaded");
        return;
    }
    for (const char *key : {"license", "description", "author", "version", "alias"}) {
        const char *v = sim_module_info(m, key);
        if (v || !strcmp(key, "license") || !strcmp(key, "description"))
            out("%s: %s\n", key, v ? v : "none");
    }
    for (size_t i = 0; const char *p = sim_module_param_name(m, i); i++) {
        char val[256];
        const char *desc = sim_module_info(m, ("parmdesc:" + std::string(p)).c_str());
        out("parm: %s=%s%s%s%s\n", p, sim_module_param(m, p, val, sizeof val), desc ? " (" : "", desc ? desc : "",
            desc ? ")" : "");
    }
    for (size_t i = 0; i < sim_module_export_count(m); i++)
        out("export: %s\n", sim_module_export_name(m, i));
    out("used by: %s\n", *users ? users : "none");
}

void Session::cmd_invoke(const std::vector<Word> &w)
{
    int64_t id, case_id = 0;
    if (w.size() < 2 || !parse_number(w[1].text, &id) || id < 0 || id > 0xffffffffLL) {
        err("invoke <id> [case <c>] [kernel|user|user32|user64] [record] (help invoke)");
        return;
    }
    size_t i = 2;
    bool has_case = false;
    Caller caller = Caller::Kernel;
    if (i + 1 < w.size() && w[i].text == "case") {
        if (!number(w, i + 1, &case_id, "case id", 0, 0xffffffffLL))
            return;
        has_case = true;
        i += 2;
    }
    if (i < w.size()) {
        const std::string &c = w[i].text;
        if (c == "kernel" || c == "user" || c == "user32" || c == "user64") {
            caller = c == "kernel"   ? Caller::Kernel
                     : c == "user32" ? Caller::User32
                     : c == "user64" ? Caller::User64
                                     : (sim_task_compat() ? Caller::User32 : Caller::User64);
            i++;
        }
    }
    Record rec;
    std::string e;
    if (!parse_record(w, &i, caller, buffers, &rec, &e)) {
        err(e);
        return;
    }
    if (i < w.size()) {
        err("bad invoke argument: " + w[i].text + " (help invoke)");
        return;
    }
    if (sandboxed() && rec.plain && rec.value && caller == Caller::Kernel) {
        err("a kernel call with a raw pointer value is not available here");
        return;
    }
    void *ptr = nullptr;
    UserBlock ublock;
    UserBlock *named = rec.buffer.empty() ? nullptr : buffers.find(rec.buffer);
    if (rec.plain)
        ptr = (void *)(uintptr_t)rec.value;
    else if (named)
        ptr = named->data();
    else if (!rec.bytes.empty()) {
        if (caller != Caller::Kernel) {
            ublock = UserBlock(rec.bytes.size());
            if (!ublock.ok()) {
                err("user arena full");
                return;
            }
            memcpy(ublock.data(), rec.bytes.data(), rec.bytes.size());
            ptr = ublock.data();
        } else
            ptr = rec.bytes.data();
    }
    int rc;
    {
        CallerWidth width(caller);
        if (caller != Caller::Kernel)
            rc = sim_srv_invoke_user((uint32_t)id, (uint32_t)case_id, ptr);
        else if (has_case)
            rc = sim_srv_invoke_case((uint32_t)id, (uint32_t)case_id, ptr);
        else
            rc = sys_srv_invoke((uint32_t)id, ptr);
    }
    out("invoke %#llx: rc=%d\n", (unsigned long long)id, rc);
    last.has_rc = true;
    last.rc = rc;
    const uint8_t *p = named ? named->data() : ublock.ok() ? ublock.data() : rec.bytes.data();
    size_t n = named ? named->size() : rec.bytes.size();
    if (!rec.plain && n) {
        last.has_data = true;
        last.data.assign(p, p + n);
        out("data: %s\n", hex(p, n).c_str());
    }
}

void Session::cmd_ioctl(const std::vector<Word> &w)
{
    if (w.size() < 5 || w.size() > 6 || (w.size() == 6 && w[5].text != "compat")) {
        err("ioctl <major>|<name> <minor> <cmd> <arg|buf:n|@buffer> [compat]");
        return;
    }
    int64_t v[3];
    // A device name stands for the major it was given at registration,
    // which depends on what else registered one first. A name nothing
    // registered opens major 0, which is never given out: -ENXIO, as a
    // node whose driver is gone.
    const std::string &dev = w[1].text;
    bool named = !dev.empty() && !isdigit((unsigned char)dev[0]);
    if (named) {
        int major = sim_chrdev_registered(dev.c_str());
        v[0] = major < 0 ? 0 : major;
    }
    if ((!named && !number(w, 1, &v[0], "major", 0, 0xfff)) || !number(w, 2, &v[1], "minor", 0, 0xfffff) ||
        !number(w, 3, &v[2], "cmd", 0, 0xffffffffLL))
        return;
    bool compat = w.size() == 6;
    UserBlock ub;
    UserBlock *b = nullptr;
    uint64_t arg = 0;
    const std::string &a = w[4].text;
    if (a.compare(0, 4, "buf:") == 0) {
        int64_t n;
        if (!parse_number(a.substr(4), &n) || n < 0 || n > (int64_t)kMaxBuffer) {
            err("bad buffer size");
            return;
        }
        ub = UserBlock((size_t)n);
        b = &ub;
    } else if (a[0] == '@') {
        b = buffers.find(a.substr(1));
        if (!b) {
            err("no buffer " + a.substr(1));
            return;
        }
    } else if (!parse_number(a, (int64_t *)&arg)) {
        err("not a number: " + a);
        return;
    }
    if (b)
        arg = (uintptr_t)b->data();
    long rc;
    {
        CallerWidth width(compat ? Caller::User32 : Caller::User64);
        rc = sim_ioctl((unsigned)v[0], (unsigned)v[1], (unsigned)v[2], (unsigned long)arg, compat);
    }
    out("ioctl %#x: rc=%ld\n", (unsigned)v[2], rc);
    last.has_rc = true;
    last.rc = rc;
    if (b) {
        last.has_data = true;
        last.data.assign(b->data(), b->data() + b->size());
        out("data: %s\n", hex(b->data(), b->size()).c_str());
    }
}

void Session::cmd_sig(const std::vector<Word> &w)
{
    int64_t id, v = 0;
    if (w.size() < 3 || !parse_number(w[2].text, &id) || id < 0 || id > 0xffffffffLL) {
        err("sig get|field|is_set|assert|clear <id>, sig set|setfield <id> <value>");
        return;
    }
    const std::string &op = w[1].text;
    bool setter = op == "set" || op == "setfield";
    if (!nargs(w, setter ? 3 : 2, setter ? 3 : 2) || (setter && !number(w, 3, &v, "value", -0x80000000LL, 0xffffffffLL)))
        return;
    int rc;
    if (op == "get" || op == "field") {
        const char *name = op == "get" ? "sys_card_ctrl_get_reg" : "sys_card_ctrl_get_reg_field";
        auto f = exported<int (*)(uint32_t, uint32_t *)>(name);
        if (!f)
            return err(std::string("no module exports ") + name);
        uint32_t val = 0;
        rc = f((uint32_t)id, &val);
        out("sig %#x: rc=%d value=0x%08x\n", (unsigned)id, rc, val);
        last.values.push_back(val);
    } else if (setter) {
        const char *name = op == "set" ? "sys_card_ctrl_set_reg" : "sys_card_ctrl_set_reg_field";
        auto f = exported<int (*)(uint32_t, uint32_t)>(name);
        if (!f)
            return err(std::string("no module exports ") + name);
        rc = f((uint32_t)id, (uint32_t)v);
        out("sig %#x: rc=%d\n", (unsigned)id, rc);
    } else if (op == "is_set" || op == "assert" || op == "clear") {
        const char *name = op == "is_set" ? "sys_card_ctrl_is_set"
                           : op == "assert" ? "sys_card_ctrl_set"
                                            : "sys_card_ctrl_clear";
        auto f = exported<int (*)(uint32_t)>(name);
        if (!f)
            return err(std::string("no module exports ") + name);
        rc = f((uint32_t)id);
        out("sig %#x: rc=%d\n", (unsigned)id, rc);
        if (op == "is_set")
            last.values.push_back(rc);
    } else
        return err("unknown sig operation " + op);
    last.has_rc = true;
    last.rc = rc;
}

void Session::cmd_irq(const std::vector<Word> &w)
{
    int64_t n;
    if (!nargs(w, 1, 1) || !number(w, 1, &n, "interrupt line", 0, 1023))
        return;
    int handled = sim_raise_irq((unsigned)n);
    out("irq %lld: handled %d\n", (long long)n, handled);
    last.values.push_back(handled);
}

void Session::cmd_proc(const std::vector<Word> &w)
{
    if (w.size() < 2) {
        err("proc [read] <path>, proc write <path> <text>, proc mode <path>, proc ls <dir>");
        return;
    }
    const std::string &op = w[1].text;
    if (op == "write") {
        if (w.size() < 4) {
            err("proc write <path> <text>");
            return;
        }
        std::string text = rest(w, 3);
        long n = sim_proc_write(w[2].text.c_str(), text.data(), text.size());
        out("proc write %s: rc=%ld\n", w[2].text.c_str(), n);
        last.has_rc = true;
        last.rc = n;
        if (n < 0)
            failing_rc(n);
        return;
    }
    if (op == "mode" || op == "ls") {
        if (!nargs(w, 2, 2))
            return;
        if (op == "mode") {
            int m = sim_proc_mode(w[2].text.c_str());
            if (m < 0)
                return err("no /proc/" + w[2].text);
            out("/proc/%s: mode %04o%s\n", w[2].text.c_str(), m & 07777, (m & 0040000) ? " (folder)" : "");
            last.values.push_back(m & 07777);
            return;
        }
        long n = sim_proc_list(w[2].text.c_str(), nullptr, 0);
        if (n < 0)
            return err("proc ls " + w[2].text + ": " + (n == -ENOTDIR ? "not a folder" : "no such folder"));
        std::vector<char> buf((size_t)n + 1);
        sim_proc_list(w[2].text.c_str(), buf.data(), buf.size());
        write_out(buf.data());
        return;
    }
    size_t at = op == "read" ? 2 : 1;
    if (!nargs(w, at, at))
        return;
    std::vector<char> buf(1 << 20);
    long n = sim_proc_read(w[at].text.c_str(), buf.data(), buf.size(), 0);
    if (n < 0) {
        out("proc read %s: rc=%ld\n", w[at].text.c_str(), n);
        failing_rc(n);
        return;
    }
    last.has_rc = true;
    write_out(buf.data());
}

void Session::cmd_buffer(const std::vector<Word> &w)
{
    if (!nargs(w, 1, 3))
        return;
    const std::string &name = w[1].text;
    if (w.size() == 3 && w[2].text == "free") {
        if (!buffers.find(name))
            return err("no buffer " + name);
        buffers.drop(name);
        return;
    }
    if (w.size() >= 3) {
        int64_t n;
        std::vector<uint8_t> init;
        if (!number(w, 2, &n, "size", 0, (int64_t)kMaxBuffer))
            return;
        if (w.size() == 4 && !parse_hex(w[3].text, &init))
            return err("buffer contents: an even number of hex digits");
        std::string e;
        if (!buffers.make(name, (size_t)n, init, &e))
            return err(e);
    }
    UserBlock *b = buffers.find(name);
    if (!b)
        return err("no buffer " + name + " (buffer " + name + " <size> makes one)");
    out("buffer %s at %#llx: %s\n", name.c_str(), (unsigned long long)(uintptr_t)b->data(),
        hex(b->data(), b->size()).c_str());
    last.has_data = true;
    last.data.assign(b->data(), b->data() + b->size());
}

void Session::cmd_task(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 2))
        return;
    if (w.size() == 2) {
        err("task " + w[1].text + " needs a value (help task)");
        return;
    }
    if (w.size() == 3) {
        const std::string &k = w[1].text, &v = w[2].text;
        if (k == "pid") {
            int64_t pid;
            if (!number(w, 2, &pid, "pid", 1, 4194304))
                return;
            sim_task_set((int)pid, nullptr);
        } else if (k == "name") {
            if (v.empty() || v.size() > 15)
                return err("a task name has 1 to 15 characters");
            sim_task_set(sim_task_pid(), v.c_str());
        } else if (k == "caps") {
            uint64_t caps = 0;
            int64_t mask;
            if (v == "all")
                caps = ~0ull;
            else if (v == "none")
                caps = 0;
            else if (parse_number(v, &mask))
                caps = (uint64_t)mask;
            else {
                size_t from = 0;
                while (from <= v.size()) {
                    size_t comma = v.find(',', from);
                    std::string c = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                    int bit = -1;
                    for (int i = 0; i < kNumCaps; i++)
                        if (c == kCaps[i] || ("CAP_" + c) == kCaps[i])
                            bit = i;
                    if (bit < 0)
                        return err("unknown capability " + c);
                    caps |= 1ull << bit;
                    if (comma == std::string::npos)
                        break;
                    from = comma + 1;
                }
            }
            sim_task_set_caps(caps);
        } else if (k == "compat") {
            bool on;
            if (!on_off(w, 2, &on))
                return;
            sim_task_set_compat(on);
        } else
            return err("task pid|name|caps|compat, not " + k);
    }
    uint64_t caps = sim_task_caps();
    std::string names;
    if (caps == ~0ull)
        names = "all";
    else if (!caps)
        names = "none";
    else
        for (int i = 0; i < 64; i++)
            if ((caps >> i) & 1)
                names += (names.empty() ? "" : ",") + (i < kNumCaps ? std::string(kCaps[i]) : std::to_string(i));
    out("task pid %d name %s %s caps %s\n", sim_task_pid(), sim_task_comm(), sim_task_compat() ? "32-bit" : "64-bit",
        names.c_str());
    last.values = {sim_task_pid(), (int64_t)caps, sim_task_compat()};
}

void Session::cmd_signal(const std::vector<Word> &w)
{
    bool on;
    if (nargs(w, 1, 1) && on_off(w, 1, &on))
        sim_task_signal(nullptr, on);
}

void Session::cmd_fail(const std::vector<Word> &w)
{
    if (w.size() == 2 && w[1].text == "clear") {
        sim_fail_clear();
        return;
    }
    if (w.size() == 2 && w[1].text == "sites") {
        for (size_t i = 0; const char *s = sim_fail_site(i); i++)
            out("%s\n", s);
        return;
    }
    if (w.size() == 3 && w[1].text == "hits") {
        bool known = false;
        for (size_t i = 0; const char *s = sim_fail_site(i); i++)
            known = known || w[2].text == s;
        if (!known)
            return err("unknown fault site " + w[2].text + " (fail sites lists them)");
        int hits = sim_fail_hits(w[2].text.c_str());
        out("%d\n", hits);
        last.values.push_back(hits);
        return;
    }
    int64_t skip, count, rc = 0;
    if (!nargs(w, 3, 4) || !number(w, 2, &skip, "skip", 0, 0x7fffffff) ||
        !number(w, 3, &count, "count", -1, 0x7fffffff) || (w.size() == 5 && !number(w, 4, &rc, "rc", -4095, 0)))
        return;
    if (sim_fail(w[1].text.c_str(), (int)skip, (int)count))
        return err("unknown fault site " + w[1].text + " (fail sites lists them)");
    if (w.size() == 5)
        sim_fail_rc(w[1].text.c_str(), (int)rc);
}

void Session::cmd_busywait(const std::vector<Word> &w)
{
    int64_t us;
    if (!nargs(w, 0, 1))
        return;
    if (w.size() == 2) {
        if (!number(w, 1, &us, "limit", 0, 1000000000000LL))
            return;
        sim_busy_wait_limit((uint64_t)us);
    }
    out("busy-wait limit %llu us\n", (unsigned long long)sim_busy_wait_limit_get());
    last.values.push_back((int64_t)sim_busy_wait_limit_get());
}

// ---- time ---------------------------------------------------------------------------------------

void Session::cmd_time(const std::vector<Word> &w)
{
    int64_t us;
    if (!nargs(w, 0, 1))
        return;
    if (w.size() == 2) {
        if (!number(w, 1, &us, "microseconds", 0, 1000000000000LL))
            return;
        sim_time_advance_us((uint64_t)us);
        return;
    }
    out("time %llu us, jiffies %lu\n", (unsigned long long)sim_time_us(), (unsigned long)jiffies);
    last.values = {(int64_t)sim_time_us(), (int64_t)jiffies};
}

void Session::cmd_jiffies(const std::vector<Word> &w)
{
    int64_t n;
    if (!nargs(w, 0, 1))
        return;
    if (w.size() == 2) {
        if (!number(w, 1, &n, "jiffies", 0, 1000000000LL))
            return;
        sim_time_advance_jiffies((unsigned long)n);
        return;
    }
    out("jiffies %lu\n", (unsigned long)jiffies);
    last.values.push_back((int64_t)jiffies);
}

void Session::cmd_run(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 0))
        return;
    int n = sim_run_all();
    out("ran %d\n", n);
    last.values.push_back(n);
}

void Session::cmd_tick(const std::vector<Word> &w)
{
    int64_t n;
    if (!nargs(w, 1, 1) || !number(w, 1, &n, "jiffies", 0))
        return;
    if (n > 10000000)
        return err("tick: at most 10000000 jiffies at a time");
    int r = sim_tick_jiffies((unsigned long)n);
    out("ran %d\n", r);
    last.values.push_back(r);
}

// ---- hardware ------------------------------------------------------------------------------------

static bool poke_width(Session *s, const std::vector<Word> &w, size_t i, int *width)
{
    int64_t v = 4;
    if (i < w.size() && !s->number(w, i, &v, "width"))
        return false;
    if (v != 1 && v != 2 && v != 4) {
        s->err("width must be 1, 2 or 4");
        return false;
    }
    *width = (int)v;
    return true;
}

void Session::cmd_read(const std::vector<Word> &w)
{
    int64_t addr;
    int width;
    if (!nargs(w, 1, 2) || !number(w, 1, &addr, "address", 0) || !poke_width(this, w, 2, &width))
        return;
    void *m = ioremap_nocache((uint64_t)addr, (unsigned long)width);
    if (!m)
        return err("cannot map that address");
    uint32_t x = width == 1 ? readb(m) : width == 2 ? readw(m) : readl(m);
    iounmap(m);
    out("%#llx: 0x%0*x\n", (unsigned long long)addr, width * 2, x);
    last.values.push_back(x);
}

void Session::cmd_write(const std::vector<Word> &w)
{
    int64_t addr, v;
    int width;
    if (!nargs(w, 2, 3) || !number(w, 1, &addr, "address", 0) || !number(w, 2, &v, "value") ||
        !poke_width(this, w, 3, &width))
        return;
    void *m = ioremap_nocache((uint64_t)addr, (unsigned long)width);
    if (!m)
        return err("cannot map that address");
    if (width == 1)
        writeb((uint8_t)v, m);
    else if (width == 2)
        writew((uint16_t)v, m);
    else
        writel((uint32_t)v, m);
    iounmap(m);
}

void Session::cmd_in(const std::vector<Word> &w)
{
    int64_t port;
    if (!nargs(w, 1, 1) || !number(w, 1, &port, "port", 0, 0xffff))
        return;
    uint8_t v = inb((unsigned long)port);
    out("port %#llx: 0x%02x\n", (unsigned long long)port, v);
    last.values.push_back(v);
}

void Session::cmd_out(const std::vector<Word> &w)
{
    int64_t port, v;
    if (nargs(w, 2, 2) && number(w, 1, &port, "port", 0, 0xffff) && number(w, 2, &v, "value", 0, 0xff))
        outb((uint8_t)v, (unsigned long)port);
}

void Session::cmd_model(const std::vector<Word> &w)
{
    if (w.size() < 2)
        return err("model <path.so> [args]");
    void *h = dlopen(w[1].text.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h)
        return err(std::string("cannot load model: ") + dlerror());
    // a model built for another interface would be called with records
    // of another layout: refuse it before any call
    const uint32_t *version = (const uint32_t *)dlsym(h, "sim_model_interface");
    if (!version || *version != SIM_MODEL_INTERFACE) {
        std::string msg = "model " + w[1].text +
                          (version ? " was built for model interface version " + std::to_string(*version)
                                   : " states no model interface version") +
                          ", boardsim has version " + std::to_string(SIM_MODEL_INTERFACE);
        dlclose(h);
        return err(msg);
    }
    auto init = (sim_model_init_fn)dlsym(h, "sim_model_init");
    Model m;
    m.handle = h;
    m.command = (sim_model_command_fn)dlsym(h, "sim_model_command");
    m.help = (sim_model_help_fn)dlsym(h, "sim_model_help");
    if (!init)
        return err("model has no sim_model_init");
    static sim_model_reply reply;
    int rc = init(rest(w, 2).c_str(), &reply);
    if (rc)
        return err(std::string("model init failed: ") + (reply.error[0] ? reply.error : std::to_string(rc).c_str()));
    models.push_back(m);
}

void Session::cmd_card(const std::vector<Word> &w)
{
    for (auto it = models.rbegin(); it != models.rend(); ++it)
        if (it->command) {
            static sim_model_reply reply;
            int rc = it->command(rest(w, 1).c_str(), &reply);
            reply.text[sizeof reply.text - 1] = 0;
            reply.error[sizeof reply.error - 1] = 0;
            write_out(reply.text);
            if (rc)
                return err(std::string("card: ") + (reply.error[0] ? reply.error : "command failed"));
            for (int i = 0; i < reply.nvalues && i < SIM_MODEL_VALUES; i++)
                last.values.push_back((int64_t)reply.value[i]);
            return;
        }
    err("no model takes card commands");
}

// ---- platform --------------------------------------------------------------------------------------

void Session::cmd_fake(const std::vector<Word> &w)
{
    int64_t id, rc;
    if (w.size() == 3 && (w[1].text == "remove" || w[1].text == "calls")) {
        if (!number(w, 2, &id, "service id", 0, 0xffffffffLL))
            return;
        if (w[1].text == "remove") {
            sim_srv_fake_remove((uint32_t)id);
            return;
        }
        int n = sim_srv_fake_calls((uint32_t)id);
        out("fake %#llx: %d calls\n", (unsigned long long)id, n);
        last.values.push_back(n);
        return;
    }
    if (w.size() != 3 && w.size() != 5)
        return err("fake <id> <rc> [bytes <hex>], fake remove <id>, fake calls <id>");
    std::vector<uint8_t> bytes;
    if (!number(w, 1, &id, "service id", 0, 0xffffffffLL) || !number(w, 2, &rc, "rc", -0x80000000LL, 0x7fffffff))
        return;
    if (w.size() == 5 && (w[3].text != "bytes" || !parse_hex(w[4].text, &bytes) || bytes.size() > kMaxBuffer))
        return err("fake <id> <rc> bytes <hex>");
    int r = sim_srv_fake((uint32_t)id, (int)rc, bytes.data(), bytes.size());
    if (r == -EEXIST)
        return err("service " + w[1].text + " is served already");
    if (r)
        return err("service " + w[1].text + " cannot be faked (plain and loop ids only)");
}

void Session::cmd_i2c(const std::vector<Word> &w)
{
    int64_t bus, addr, off, n;
    if (w.size() < 4)
        return err("i2c add|set|get|remove <bus> <addr> ... (help i2c)");
    const std::string &op = w[1].text;
    if (!number(w, 2, &bus, "bus", 0, 15) || !number(w, 3, &addr, "address", 0, 0xff))
        return;
    if (op == "add") {
        if (!nargs(w, 4, 4) || !number(w, 4, &n, "size", 1, 65536))
            return;
        if (sim_i2c_add_mem((int)bus, (uint8_t)addr, (size_t)n))
            return err("an i2c device is at that address already");
        return;
    }
    if (op == "remove") {
        if (nargs(w, 3, 3))
            sim_i2c_remove((int)bus, (uint8_t)addr);
        return;
    }
    uint8_t *mem = sim_i2c_mem((int)bus, (uint8_t)addr);
    size_t size = sim_i2c_size((int)bus, (uint8_t)addr);
    if (op != "set" && op != "get")
        return err("i2c add|set|get|remove, not " + op);
    if (!mem)
        return err("no i2c device at that address (i2c add first)");
    if (!nargs(w, 5, 5) || !number(w, 4, &off, "offset", 0, (int64_t)size - 1))
        return;
    if (op == "set") {
        std::vector<uint8_t> b;
        if (!parse_hex(w[5].text, &b) || b.size() > size - (size_t)off)
            return err("i2c set: hex bytes that fit in the device");
        memcpy(mem + off, b.data(), b.size());
        return;
    }
    if (!number(w, 5, &n, "count", 1, (int64_t)(size - (size_t)off)))
        return;
    last.has_data = true;
    last.data.assign(mem + off, mem + off + n);
    out("i2c %lld 0x%02llx: %s\n", (long long)bus, (long long)addr, hex(mem + off, (size_t)n).c_str());
}

void Session::cmd_gsi(const std::vector<Word> &w)
{
    int64_t gsi, rc;
    if (nargs(w, 2, 2) && number(w, 1, &gsi, "gsi", 0, 1023) && number(w, 2, &rc, "rc", -4095, 1023))
        sim_gsi_result((uint32_t)gsi, (int)rc);
}

void Session::cmd_cpus(const std::vector<Word> &w)
{
    int64_t possible, present, online;
    if (nargs(w, 3, 3) && number(w, 1, &possible, "possible", 1, 64) && number(w, 2, &present, "present mask") &&
        number(w, 3, &online, "online mask"))
        sim_cpus((int)possible, (uint64_t)present, (uint64_t)online);
}

void Session::cmd_msr(const std::vector<Word> &w)
{
    int64_t cpu, msr, v;
    if (!nargs(w, 3, 3) || !number(w, 1, &cpu, "cpu", 0, 63) || !number(w, 2, &msr, "msr", 0, 0xffffffffLL))
        return;
    if (w[3].text == "fault")
        sim_msr_fault((int)cpu, (uint32_t)msr);
    else if (number(w, 3, &v, "value"))
        sim_msr_set((int)cpu, (uint32_t)msr, (uint64_t)v);
}

void Session::cmd_wdt(const std::vector<Word> &w)
{
    struct Hooks {
        int (*test)(void);
        int (*set)(void);
        int (*clear)(void);
    };
    if (!nargs(w, 1, 1))
        return;
    const Hooks *h = static_cast<const Hooks *>(sim_wdt_funcs());
    if (!h)
        return err("no watchdog hooks are registered");
    const std::string &op = w[1].text;
    int (*fn)(void) = op == "test" ? h->test : op == "set" ? h->set : op == "clear" ? h->clear : nullptr;
    if (!fn)
        return err("wdt test|set|clear, not " + op);
    int rc = fn();
    out("wdt %s: rc=%d\n", op.c_str(), rc);
    last.has_rc = true;
    last.rc = rc;
}

// ---- logs ------------------------------------------------------------------------------------------

static void print_lines(Session *s, const std::string &prefix, const char *text)
{
    size_t n = strlen(text);
    s->out("%s%s%s", prefix.c_str(), text, n && text[n - 1] == '\n' ? "" : "\n");
}

void Session::cmd_printk(const std::vector<Word> &w)
{
    if (w.size() == 2 && w[1].text == "clear")
        return sim_printk_clear();
    if (!nargs(w, 0, 0))
        return;
    for (size_t i = 0; i < sim_printk_count(); i++)
        print_lines(this, "<" + std::to_string(sim_printk_level(i)) + "> ", sim_printk_text(i));
}

void Session::cmd_plend(const std::vector<Word> &w)
{
    if (w.size() == 2 && w[1].text == "clear")
        return sim_plend_clear();
    if (!nargs(w, 0, 1))
        return;
    for (size_t i = 0; i < sim_plend_all_count(); i++) {
        const char *area;
        int elem;
        const char *s = sim_plend_all(i, &area, &elem);
        if (w.size() > 1 && w[1].text != area)
            continue;
        print_lines(this, std::string(area) + "/" + std::to_string(elem) + ": ", s);
    }
}

size_t Session::events_from()
{
    // plend clear (or clear) empties the whole list
    if (first_event > sim_plend_event_total())
        first_event = 0;
    return first_event;
}

void Session::cmd_hist(const std::vector<Word> &w)
{
    if (w.size() == 2 && w[1].text == "clear") {
        first_event = sim_plend_event_total();
        return;
    }
    if (!nargs(w, 0, 1))
        return;
    for (const std::string &l : event_lines(events_from()))
        if (w.size() == 1 || l.compare(0, w[1].text.size() + 2, w[1].text + ": ") == 0)
            out("%s\n", l.c_str());
}

void Session::cmd_nofilter(const std::vector<Word> &w)
{
    int64_t elem;
    bool on;
    if (!nargs(w, 3, 3) || !number(w, 2, &elem, "element", 0, 0x7fffffff) || !on_off(w, 3, &on))
        return;
    const std::string &area = w[1].text;
    if (area != "*") {
        int n = sim_plend_area_elems(area.c_str());
        if (n < 0)
            return err("no debug area " + area + " is open (nofilter * <elem> on reaches areas not open yet)");
        if (elem < 100 || elem >= 100 + n)
            return err("debug area " + area + " has the elements 100 to " + std::to_string(99 + n));
    }
    sim_plend_set_nofilter(area.c_str(), (int)elem, on);
}

void Session::cmd_rekl(const std::vector<Word> &w)
{
    if (w.size() == 2 && w[1].text == "clear")
        return sim_rekl_clear();
    if (!nargs(w, 0, 0))
        return;
    for (size_t i = 0; i < sim_rekl_count(); i++) {
        int id, lvl;
        const char *s = sim_rekl_text(i, &id, &lvl);
        print_lines(this, std::to_string(id) + "/" + std::to_string(lvl) + ": ", s);
    }
}

void Session::cmd_log(const std::vector<Word> &w)
{
    if (w.size() == 2 && w[1].text == "clear")
        return sim_log_clear();
    if (!nargs(w, 0, 0))
        return;
    sim_access a;
    for (size_t i = 0; sim_log_get(i, &a) == 0; i++)
        out("%c%d %#llx 0x%llx\n", a.kind, a.width, (unsigned long long)a.addr, (unsigned long long)a.value);
}

void Session::cmd_srv(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 0))
        return;
    std::vector<char> buf(sim_srv_dump(nullptr, 0) + 1);
    sim_srv_dump(buf.data(), buf.size());
    write_out(buf.data());
}

void Session::cmd_violations(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 0))
        return;
    for (size_t i = 0; i < sim_violation_count(); i++)
        out("violation: %s\n", sim_violation_text(i));
}

void Session::cmd_clear(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 0))
        return;
    sim_logs_clear();
}

} // namespace boardsim
