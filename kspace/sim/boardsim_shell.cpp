// The command language of boardsim (see README.md).
#include "boardsim_shell.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ksim/sim.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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
}

namespace {

struct Model {
    void *handle;
    int (*command)(const char *cmd);
};

struct Shell {
    int line = 0;
    bool failed = false;
    bool sandbox = false;
    std::string where;
    std::vector<Model> models;

    void err(const std::string &m)
    {
        fprintf(stderr, "boardsim: %s:%d: %s\n", where.c_str(), line, m.c_str());
        failed = true;
    }

    static bool num(const std::string &s, uint64_t *v)
    {
        if (s.empty())
            return false;
        char *end = nullptr;
        errno = 0;
        if (s[0] == '-') {
            long long x = strtoll(s.c_str(), &end, 0);
            *v = (uint64_t)x;
        } else
            *v = strtoull(s.c_str(), &end, 0);
        return errno == 0 && end && *end == 0;
    }

    bool args(const std::vector<std::string> &t, size_t lo, size_t hi)
    {
        if (t.size() - 1 < lo || t.size() - 1 > hi) {
            err("wrong number of arguments for " + t[0]);
            return false;
        }
        return true;
    }

    bool nums(const std::vector<std::string> &t, size_t from, size_t n, uint64_t *out)
    {
        for (size_t i = 0; i < n; i++)
            if (!num(t[from + i], &out[i])) {
                err("not a number: " + t[from + i]);
                return false;
            }
        return true;
    }

    static void hexdump(const uint8_t *p, size_t n)
    {
        printf("data:");
        for (size_t i = 0; i < n; i++)
            printf(" %02x", p[i]);
        printf("\n");
    }

    template <typename F> F sym(const char *name)
    {
        return (F)dlsym(RTLD_DEFAULT, name);
    }

    void invoke(const std::vector<std::string> &t)
    {
        uint64_t id, case_id = 0;
        if (t.size() < 2 || !num(t[1], &id) || id > 0xffffffffu) {
            err("invoke <id> [case <c>] [user|kernel] [u32 <v>...|bytes <hex>|size <n>|value <v>]");
            return;
        }
        bool user = false, has_case = false, plain = false;
        std::vector<uint8_t> data;
        uint64_t value = 0;
        size_t i = 2;
        while (i < t.size()) {
            const std::string &w = t[i];
            if (w == "case" && i + 1 < t.size() && num(t[i + 1], &case_id)) {
                has_case = true;
                i += 2;
            } else if (w == "user" || w == "kernel") {
                user = w == "user";
                i++;
            } else if (w == "u32") {
                for (i++; i < t.size(); i++) {
                    uint64_t v;
                    if (!num(t[i], &v))
                        break;
                    uint32_t x = (uint32_t)v;
                    data.insert(data.end(), (uint8_t *)&x, (uint8_t *)&x + 4);
                }
            } else if (w == "bytes" && i + 1 < t.size()) {
                const std::string &h = t[i + 1];
                if (h.size() % 2) {
                    err("odd number of hex digits");
                    return;
                }
                for (size_t k = 0; k < h.size(); k += 2) {
                    char b[3] = {h[k], h[k + 1], 0};
                    char *end;
                    long v = strtol(b, &end, 16);
                    if (*end) {
                        err("bad hex: " + h);
                        return;
                    }
                    data.push_back((uint8_t)v);
                }
                i += 2;
            } else if (w == "size" && i + 1 < t.size() && num(t[i + 1], &value) && value <= (1u << 20)) {
                data.resize(data.size() + value);
                i += 2;
            } else if (w == "value" && i + 1 < t.size() && num(t[i + 1], &value)) {
                plain = true;
                i += 2;
            } else {
                err("bad invoke argument: " + w);
                return;
            }
        }
        void *ptr = nullptr;
        void *ublock = nullptr;
        if (plain)
            ptr = (void *)(uintptr_t)value;
        else if (!data.empty()) {
            if (user) {
                ublock = sim_user_alloc(data.size());
                if (!ublock) {
                    err("user arena full");
                    return;
                }
                memcpy(ublock, data.data(), data.size());
                ptr = ublock;
            } else
                ptr = data.data();
        }
        int rc;
        if (user)
            rc = sim_srv_invoke_user((uint32_t)id, (uint32_t)case_id, ptr);
        else if (has_case)
            rc = sim_srv_invoke_case((uint32_t)id, (uint32_t)case_id, ptr);
        else
            rc = sys_srv_invoke((uint32_t)id, ptr);
        printf("invoke %#llx: rc=%d\n", (unsigned long long)id, rc);
        if (!plain && !data.empty())
            hexdump(user ? (const uint8_t *)ublock : data.data(), data.size());
        if (ublock)
            sim_user_free(ublock);
    }

    void sig(const std::vector<std::string> &t)
    {
        uint64_t v[2];
        if (t.size() < 3 || !num(t[2], &v[0])) {
            err("sig get|set|is_set|assert|clear <id> [value]");
            return;
        }
        uint32_t id = (uint32_t)v[0];
        const std::string &op = t[1];
        if (op == "get") {
            auto f = sym<int (*)(uint32_t, uint32_t *)>("sys_card_ctrl_get_reg");
            if (!f)
                return err("no module exports sys_card_ctrl_get_reg");
            uint32_t out = 0;
            int rc = f(id, &out);
            printf("sig %#x: rc=%d value=0x%08x\n", id, rc, out);
        } else if (op == "set") {
            if (t.size() != 4 || !num(t[3], &v[1]))
                return err("sig set <id> <value>");
            auto f = sym<int (*)(uint32_t, uint32_t)>("sys_card_ctrl_set_reg");
            if (!f)
                return err("no module exports sys_card_ctrl_set_reg");
            printf("sig %#x: rc=%d\n", id, f(id, (uint32_t)v[1]));
        } else if (op == "is_set" || op == "assert" || op == "clear") {
            const char *name = op == "is_set" ? "sys_card_ctrl_is_set"
                               : op == "assert" ? "sys_card_ctrl_set"
                                                : "sys_card_ctrl_clear";
            auto f = sym<int (*)(uint32_t)>(name);
            if (!f)
                return err(std::string("no module exports ") + name);
            printf("sig %#x: rc=%d\n", id, f(id));
        } else
            err("unknown sig operation " + op);
    }

    void poke(const std::vector<std::string> &t, bool write)
    {
        uint64_t v[3] = {0, 0, 4};
        size_t need = write ? 2 : 1;
        if (!args(t, need, need + 1) || !nums(t, 1, t.size() - 1, v))
            return;
        uint64_t width = write ? (t.size() == 4 ? v[2] : 4) : (t.size() == 3 ? v[1] : 4);
        if (width != 1 && width != 2 && width != 4)
            return err("width must be 1, 2 or 4");
        void *m = ioremap_nocache(v[0], (unsigned long)width);
        if (!m)
            return err("cannot map that address");
        if (write) {
            if (width == 1)
                writeb((uint8_t)v[1], m);
            else if (width == 2)
                writew((uint16_t)v[1], m);
            else
                writel((uint32_t)v[1], m);
        } else {
            uint32_t x = width == 1 ? readb(m) : width == 2 ? readw(m) : readl(m);
            printf("%#llx: 0x%0*x\n", (unsigned long long)v[0], (int)width * 2, x);
        }
        iounmap(m);
    }

    void model(const std::vector<std::string> &t)
    {
        if (t.size() < 2)
            return err("model <path.so> [args]");
        void *h = dlopen(t[1].c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!h)
            return err(std::string("cannot load model: ") + dlerror());
        auto init = (int (*)(const char *))dlsym(h, "sim_model_init");
        auto cmd = (int (*)(const char *))dlsym(h, "sim_model_command");
        std::string rest;
        for (size_t i = 2; i < t.size(); i++)
            rest += (i > 2 ? " " : "") + t[i];
        if (!init)
            return err("model has no sim_model_init");
        int rc = init(rest.c_str());
        if (rc)
            return err("model init failed: " + std::to_string(rc));
        models.push_back(Model{h, cmd});
    }

    void run(const std::string &text)
    {
        std::vector<std::string> t;
        std::istringstream ss(text);
        std::string w;
        while (ss >> w) {
            if (w[0] == '#')
                break;
            t.push_back(w);
        }
        if (t.empty())
            return;
        const std::string &c = t[0];
        uint64_t v[4];
        if (sandbox && (c == "load" || c == "model" || c == "unload" || c == "tick" || c == "card"))
            return err("command not available here: " + c);
        if (c == "load") {
            if (t.size() < 2)
                return err("load <path.so> [param=value ...]");
            std::string params;
            for (size_t i = 2; i < t.size(); i++)
                params += (i > 2 ? " " : "") + t[i];
            int rc = sim_module_load(t[1].c_str(), params.c_str());
            printf("load %s: rc=%d\n", t[1].c_str(), rc);
            if (rc)
                failed = true;
        } else if (c == "unload") {
            if (!args(t, 1, 1))
                return;
            int rc = sim_module_unload(t[1].c_str());
            printf("unload %s: rc=%d\n", t[1].c_str(), rc);
            if (rc)
                failed = true;
        } else if (c == "modules") {
            for (size_t i = 0; i < sim_module_count(); i++)
                printf("%s\n", sim_module_name(i));
        } else if (c == "invoke") {
            invoke(t);
        } else if (c == "sig") {
            sig(t);
        } else if (c == "irq") {
            if (args(t, 1, 1) && nums(t, 1, 1, v))
                printf("irq %llu: handled %d\n", (unsigned long long)v[0], sim_raise_irq((unsigned)v[0]));
        } else if (c == "time") {
            if (args(t, 1, 1) && nums(t, 1, 1, v))
                sim_time_advance_us(v[0]);
        } else if (c == "jiffies") {
            if (args(t, 1, 1) && nums(t, 1, 1, v))
                sim_time_advance_jiffies((unsigned long)v[0]);
        } else if (c == "run") {
            printf("ran %d\n", sim_run_all());
        } else if (c == "tick") {
            if (!args(t, 1, 1) || !nums(t, 1, 1, v))
                return;
            if (v[0] > 10000000)
                return err("tick: at most 10000000 jiffies at a time");
            printf("ran %d\n", sim_tick_jiffies((unsigned long)v[0]));
        } else if (c == "read") {
            poke(t, false);
        } else if (c == "write") {
            poke(t, true);
        } else if (c == "in") {
            if (args(t, 1, 1) && nums(t, 1, 1, v))
                printf("port %#llx: 0x%02x\n", (unsigned long long)v[0], inb((unsigned long)v[0]));
        } else if (c == "out") {
            if (args(t, 2, 2) && nums(t, 1, 2, v))
                outb((uint8_t)v[1], (unsigned long)v[0]);
        } else if (c == "proc") {
            if (!args(t, 1, 1))
                return;
            std::vector<char> buf(1 << 20);
            long n = sim_proc_read(t[1].c_str(), buf.data(), buf.size(), 0);
            if (n < 0)
                return err("proc read: " + std::to_string(n));
            fwrite(buf.data(), 1, strlen(buf.data()), stdout);
        } else if (c == "ioctl") {
            if (t.size() < 5 || t.size() > 6 || (t.size() == 6 && t[5] != "compat"))
                return err("ioctl <major> <minor> <cmd> <arg|buf:n> [compat]");
            if (!nums(t, 1, 3, v))
                return;
            void *ub = nullptr;
            size_t ulen = 0;
            uint64_t arg = 0;
            if (t[4].compare(0, 4, "buf:") == 0) {
                uint64_t n;
                if (!num(t[4].substr(4), &n) || n > (1u << 20))
                    return err("bad buffer size");
                ulen = (size_t)n;
                ub = sim_user_alloc(ulen);
                arg = (uintptr_t)ub;
            } else if (!num(t[4], &arg))
                return err("not a number: " + t[4]);
            long rc = sim_ioctl((unsigned)v[0], (unsigned)v[1], (unsigned)v[2], (unsigned long)arg, t.size() == 6);
            printf("ioctl %#x: rc=%ld\n", (unsigned)v[2], rc);
            if (ub) {
                hexdump((const uint8_t *)ub, ulen);
                sim_user_free(ub);
            }
        } else if (c == "printk") {
            if (t.size() > 1 && t[1] == "clear")
                return sim_printk_clear();
            for (size_t i = 0; i < sim_printk_count(); i++) {
                const char *s = sim_printk_text(i);
                size_t n = strlen(s);
                printf("<%d> %s%s", sim_printk_level(i), s, n && s[n - 1] == '\n' ? "" : "\n");
            }
        } else if (c == "plend") {
            for (size_t i = 0; i < sim_plend_all_count(); i++) {
                const char *area;
                int elem;
                const char *s = sim_plend_all(i, &area, &elem);
                if (t.size() > 1 && t[1] != area)
                    continue;
                size_t n = strlen(s);
                printf("%s/%d: %s%s", area, elem, s, n && s[n - 1] == '\n' ? "" : "\n");
            }
        } else if (c == "nofilter") {
            if (args(t, 3, 3) && nums(t, 2, 1, v))
                sim_plend_set_nofilter(t[1].c_str(), (int)v[0], t[3] == "on");
        } else if (c == "rekl") {
            for (size_t i = 0; i < sim_rekl_count(); i++) {
                int id, lvl;
                const char *s = sim_rekl_text(i, &id, &lvl);
                printf("%d/%d: %s%s", id, lvl, s, strlen(s) && s[strlen(s) - 1] == '\n' ? "" : "\n");
            }
        } else if (c == "log") {
            if (t.size() > 1 && t[1] == "clear")
                return sim_log_clear();
            sim_access a;
            for (size_t i = 0; sim_log_get(i, &a) == 0; i++)
                printf("%c%d %#llx 0x%llx\n", a.kind, a.width, (unsigned long long)a.addr,
                       (unsigned long long)a.value);
        } else if (c == "srv") {
            std::vector<char> buf(1 << 16);
            sim_srv_dump(buf.data(), buf.size());
            fputs(buf.data(), stdout);
        } else if (c == "violations") {
            for (size_t i = 0; i < sim_violation_count(); i++)
                printf("violation: %s\n", sim_violation_text(i));
        } else if (c == "fail") {
            if (!args(t, 3, 4) || !nums(t, 2, t.size() - 2, v))
                return;
            sim_fail(t[1].c_str(), (int)v[0], (int)v[1]);
            if (t.size() == 5)
                sim_fail_rc(t[1].c_str(), (int)v[2]);
        } else if (c == "signal") {
            if (args(t, 1, 1))
                sim_task_signal(nullptr, t[1] == "on");
        } else if (c == "echo") {
            printf("%s\n", text.substr(text.find("echo") + 4 + (text.size() > text.find("echo") + 4)).c_str());
        } else if (c == "expect") {
            std::string needle = text.substr(text.find("expect") + 6);
            size_t b = needle.find_first_not_of(" \t");
            needle = b == std::string::npos ? "" : needle.substr(b);
            if (sim_printk_find(0, needle.c_str()) < 0 && sim_plend_find(nullptr, -1, needle.c_str()) < 0)
                err("expected line not found: " + needle);
        } else if (c == "model") {
            model(t);
        } else if (c == "card") {
            std::string rest = text.substr(text.find("card") + 4);
            for (auto it = models.rbegin(); it != models.rend(); ++it)
                if (it->command) {
                    int rc = it->command(rest.c_str());
                    if (rc)
                        err("card command failed: " + std::to_string(rc));
                    return;
                }
            err("no model takes card commands");
        } else
            err("unknown command " + c);
    }

    void script(std::istream &in, const std::string &name)
    {
        where = name;
        line = 0;
        std::string l;
        while (std::getline(in, l)) {
            line++;
            run(l);
            fflush(stdout);
        }
    }
};

} // namespace

int boardsim_run(std::istream &in, const char *name, bool sandbox, BoardsimShell **keep)
{
    Shell *sh = keep && *keep ? (Shell *)*keep : new Shell();
    sh->sandbox = sandbox;
    sh->script(in, name);
    int rc = sh->failed ? 1 : 0;
    if (keep)
        *keep = (BoardsimShell *)sh;
    else
        delete sh;
    return rc;
}

void boardsim_free(BoardsimShell *sh) { delete (Shell *)sh; }

