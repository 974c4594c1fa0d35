// Module loading (dlopen), parameters, exports, the modules each one links
// against, the inter-module table and the leftover checks at unload; the
// reset of the whole machine and runs in a forked child.
#include "internal.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ksim {

struct Module {
    std::string name, path;
    void *handle = nullptr;
    const void *base = nullptr;
    std::vector<const ksim_param *> params;
    std::vector<std::pair<std::string, std::string>> info;
    std::vector<std::pair<std::string, const void *>> exports;
    std::vector<std::string> uses; // loaded modules whose exports it links against
    void (*cleanup)(void) = nullptr;
    int refs = 0;       // calls inside it and open files of its devices
    bool going = false; // being unloaded: no new references
};

static std::recursive_mutex g_mod_mu;
static std::vector<std::unique_ptr<Module>> g_mods;
static Module *g_loading;
static Module g_builtin; // objects linked into the program itself
// Guards refs, going and changes of g_mods, so a reference can be taken
// from any thread while a load or unload holds g_mod_mu.
static std::mutex g_ref_mu;
static thread_local std::vector<std::string> t_strs;

struct Inter {
    std::string name;
    const void *ptr;
    std::string owner;
};
static std::mutex g_im_mu;
static std::vector<Inter> g_inter;

bool in_object(const void *addr, const void *base)
{
    if (!addr || !base)
        return false;
    Dl_info info;
    if (!dladdr(addr, &info))
        return false;
    return info.dli_fbase == base;
}

static Module *target() { return g_loading ? g_loading : &g_builtin; }

static Module *find_mod(const char *name)
{
    for (auto &m : g_mods)
        if (m->name == name)
            return m.get();
    return nullptr;
}

static std::string mod_name(const char *path)
{
    std::string s = path;
    size_t sl = s.rfind('/');
    if (sl != std::string::npos)
        s = s.substr(sl + 1);
    size_t dot = s.find('.');
    if (dot != std::string::npos)
        s = s.substr(0, dot);
    for (char &c : s)
        if (c == '-')
            c = '_';
    return s;
}

// Names the module needs that loaded modules export: those modules must
// stay until it is gone.
static void find_uses(Module *m, const ElfSymbols &syms)
{
    for (auto &other : g_mods) {
        if (other.get() == m)
            continue;
        bool used = false;
        for (const std::string &u : syms.undefined)
            for (auto &e : other->exports)
                used |= e.first == u;
        if (used)
            m->uses.push_back(other->name);
    }
}

// A module symbol that other modules can link against without an export
// is a leak of its internals (a visibility setting around a header, say).
static void check_visibility(Module *m, const ElfSymbols &syms)
{
    for (const std::string &d : syms.defined) {
        if (d == "init_module" || d == "cleanup_module" || d.empty() || d[0] == '_')
            continue;
        bool exported = false;
        for (auto &e : m->exports)
            exported |= e.first == d;
        if (!exported)
            violation("%s: %s is visible to other modules but not exported", m->name.c_str(), d.c_str());
    }
}

static std::string users_of(const std::string &name)
{
    std::string s;
    for (auto &m : g_mods)
        for (const std::string &u : m->uses)
            if (u == name)
                s += (s.empty() ? "" : ",") + m->name;
    return s;
}

static int set_param(Module *m, const std::string &key, const std::string &val)
{
    for (const ksim_param *p : m->params) {
        if (key != p->name)
            continue;
        std::string t = p->type;
        const char *v = val.c_str();
        char *end = nullptr;
        if (t == "charp") {
            // The string lives as long as the process, as a module parameter does.
            *(char **)p->addr = strdup(v);
            return 0;
        }
        if (t == "bool" || t == "invbool") {
            bool b;
            if (val == "1" || val == "y" || val == "Y" || val.empty())
                b = true;
            else if (val == "0" || val == "n" || val == "N")
                b = false;
            else
                return -EINVAL;
            if (t == "invbool")
                b = !b;
            if (p->size == sizeof(bool))
                *(bool *)p->addr = b;
            else
                *(int *)p->addr = b;
            return 0;
        }
        bool is_signed = t == "short" || t == "int" || t == "long";
        if (is_signed) {
            long long x = strtoll(v, &end, 0);
            if (!*v || *end)
                return -EINVAL;
            if ((t == "short" && (x < -32768 || x > 32767)) || (t == "int" && (x < INT32_MIN || x > INT32_MAX)))
                return -EINVAL;
            if (p->size == 2)
                *(int16_t *)p->addr = (int16_t)x;
            else if (p->size == 4)
                *(int32_t *)p->addr = (int32_t)x;
            else
                *(int64_t *)p->addr = x;
            return 0;
        }
        if (*v == '-')
            return -EINVAL;
        unsigned long long x = strtoull(v, &end, 0);
        if (!*v || *end)
            return -EINVAL;
        unsigned long long maxv = p->size >= 8 ? ~0ULL : ((1ULL << (p->size * 8)) - 1);
        if (t == "byte")
            maxv = 0xff;
        if (x > maxv)
            return -EINVAL;
        if (p->size == 1)
            *(uint8_t *)p->addr = (uint8_t)x;
        else if (p->size == 2)
            *(uint16_t *)p->addr = (uint16_t)x;
        else if (p->size == 4)
            *(uint32_t *)p->addr = (uint32_t)x;
        else
            *(uint64_t *)p->addr = x;
        return 0;
    }
    printk(KERN_ERR "%s: Unknown parameter `%s'\n", m->name.c_str(), key.c_str());
    return -ENOENT;
}

static void sweep_all(Module *m)
{
    sweep_deferred_work(m->base, m->name.c_str());
    sweep_interrupts(m->base, m->name.c_str());
    sweep_bus(m->base, m->name.c_str());
    sweep_files(m->base, m->name.c_str());
    sweep_plat(m->base, m->name.c_str());
    sweep_mem(m->base, m->name.c_str());
    sweep_modules(m->base, m->name.c_str());
}

bool module_ref_get(const void *addr, Module **owner)
{
    *owner = nullptr;
    Dl_info info;
    if (!addr || !dladdr(addr, &info))
        return true;
    std::lock_guard<std::mutex> r(g_ref_mu);
    for (auto &m : g_mods)
        if (m->base && m->base == info.dli_fbase) {
            if (m->going)
                return false;
            m->refs++;
            *owner = m.get();
            return true;
        }
    return true;
}

void module_ref_put(Module *owner)
{
    if (!owner)
        return;
    std::lock_guard<std::mutex> r(g_ref_mu);
    owner->refs--;
}

int module_refs(const char *name)
{
    std::lock_guard<std::mutex> r(g_ref_mu);
    for (auto &m : g_mods)
        if (m->name == name)
            return m->refs;
    return -ENOENT;
}

void sweep_modules(const void *base, const char *mod)
{
    std::lock_guard<std::mutex> g(g_im_mu);
    for (size_t i = 0; i < g_inter.size();) {
        if (g_inter[i].owner == mod || in_object(g_inter[i].ptr, base)) {
            violation("%s: inter-module name %s not withdrawn at unload", mod, g_inter[i].name.c_str());
            g_inter.erase(g_inter.begin() + (long)i);
        } else
            i++;
    }
}

void reset_modules()
{
    std::lock_guard<std::mutex> g(g_im_mu);
    g_inter.clear();
}

} // namespace ksim

using namespace ksim;

extern "C" {

void ksim_register_param(const struct ksim_param *p)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    target()->params.push_back(p);
}
void ksim_register_info(const char *key, const char *value)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    target()->info.push_back({key, value});
}
void ksim_register_export(const char *name, const void *addr)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    target()->exports.push_back({name, addr});
}

int sim_module_load(const char *path, const char *params)
{
    check_sleep("module load");
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    std::string name = mod_name(path);
    if (find_mod(name.c_str()))
        return -EEXIST;
    if (sim_module_mapped(path)) {
        // its constructors would not run again, nor its data start afresh
        printk(KERN_ERR "%s: still mapped from an earlier load, so it would keep its old data\n", name.c_str());
        return -EBUSY;
    }
    std::unique_ptr<Module> m(new Module());
    m->name = name;
    m->path = path;
    g_loading = m.get();
    dlerror();
    void *h = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    g_loading = nullptr;
    if (!h) {
        const char *e = dlerror();
        std::string err = e ? e : "?";
        size_t u = err.find("undefined symbol: ");
        if (u != std::string::npos)
            printk(KERN_ERR "%s: Unknown symbol %s\n", name.c_str(), err.substr(u + 18).c_str());
        else
            printk(KERN_ERR "%s: cannot load: %s\n", name.c_str(), err.c_str());
        return -ENOENT;
    }
    m->handle = h;
    // A bare name was found by the loader's search: read the file it took.
    struct link_map *lm = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && lm->l_name[0])
        m->path = lm->l_name;
    ElfSymbols syms;
    if (read_dynamic_symbols(m->path.c_str(), &syms)) {
        find_uses(m.get(), syms);
        check_visibility(m.get(), syms);
    }
    auto init = (int (*)(void))dlsym(h, "init_module");
    m->cleanup = (void (*)(void))dlsym(h, "cleanup_module");
    Dl_info info;
    const void *probe = init ? (const void *)init : (m->cleanup ? (const void *)m->cleanup : nullptr);
    if (probe && dladdr(probe, &info))
        m->base = info.dli_fbase;
    // name=value words
    std::string p = params ? params : "";
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && (p[i] == ' ' || p[i] == '\t'))
            i++;
        size_t j = i;
        while (j < p.size() && p[j] != ' ' && p[j] != '\t')
            j++;
        if (j > i) {
            std::string w = p.substr(i, j - i);
            size_t eq = w.find('=');
            int rc = set_param(m.get(), w.substr(0, eq), eq == std::string::npos ? "" : w.substr(eq + 1));
            if (rc) {
                if (rc == -EINVAL)
                    printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name.c_str(),
                           eq == std::string::npos ? "" : w.substr(eq + 1).c_str(), w.substr(0, eq).c_str());
                dlclose(h);
                return rc;
            }
        }
        i = j;
    }
    Module *mp = m.get();
    {
        std::lock_guard<std::mutex> r(g_ref_mu);
        g_mods.push_back(std::move(m));
    }
    int rc = init ? init() : 0;
    if (rc) {
        // A failed init must leave nothing behind.
        {
            std::lock_guard<std::mutex> r(g_ref_mu);
            mp->going = true;
        }
        sweep_all(mp);
        {
            std::lock_guard<std::mutex> r(g_ref_mu);
            g_mods.pop_back();
        }
        dlclose(h);
    }
    return rc;
}

int sim_module_unload(const char *name)
{
    check_sleep("module unload");
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    Module *m = find_mod(name);
    if (!m)
        return -ENOENT;
    std::string users = users_of(m->name);
    if (!users.empty()) {
        printk(KERN_ERR "%s: Module is in use by: %s\n", name, users.c_str());
        return -EBUSY;
    }
    {
        // A call still inside or a file still open would run into the
        // closed object; once going, no new one starts.
        std::lock_guard<std::mutex> r(g_ref_mu);
        if (m->refs) {
            printk(KERN_ERR "%s: Module is in use\n", name);
            return -EBUSY;
        }
        m->going = true;
    }
    if (m->cleanup)
        m->cleanup();
    sweep_all(m);
    void *h = m->handle;
    std::string path = m->path, mname = m->name;
    {
        std::lock_guard<std::mutex> r(g_ref_mu);
        for (size_t i = 0; i < g_mods.size(); i++)
            if (g_mods[i].get() == m) {
                g_mods.erase(g_mods.begin() + (long)i);
                break;
            }
    }
    dlclose(h);
    // Something else binds to the object (the program looked one of its
    // symbols up itself): its next load would keep the old module data.
    if (sim_module_mapped(path.c_str()))
        violation("%s: still mapped after unload, so a reload would keep its old data; reach its exports "
                  "through sim_module_symbol",
                  mname.c_str());
    return 0;
}

int sim_module_mapped(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return 0;
    dlclose(h);
    return 1;
}

const void *sim_module_symbol(const char *sym)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    if (!sym)
        return nullptr;
    for (auto &m : g_mods)
        for (auto &e : m->exports)
            if (e.first == sym)
                return e.second;
    return nullptr;
}

const char *sim_module_users(const char *name, char *buf, size_t len)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    if (!name || !find_mod(name) || !buf || !len)
        return nullptr;
    snprintf(buf, len, "%s", users_of(name).c_str());
    return buf;
}

size_t sim_module_count(void)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    return g_mods.size();
}
const char *sim_module_name(size_t i)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    return i < g_mods.size() ? g_mods[i]->name.c_str() : nullptr;
}
static Module *mod_or_builtin(const char *name)
{
    if (!name || !*name)
        return &g_builtin;
    return find_mod(name);
}
const char *sim_module_info(const char *name, const char *key)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    Module *m = mod_or_builtin(name);
    if (!m)
        return nullptr;
    for (auto &kv : m->info)
        if (kv.first == key)
            return kv.second.c_str();
    return nullptr;
}
size_t sim_module_export_count(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    Module *m = mod_or_builtin(name);
    return m ? m->exports.size() : 0;
}
const char *sim_module_export_name(const char *name, size_t i)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    Module *m = mod_or_builtin(name);
    return m && i < m->exports.size() ? m->exports[i].first.c_str() : nullptr;
}
const char *sim_module_param_name(const char *name, size_t i)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    Module *m = mod_or_builtin(name);
    return m && i < m->params.size() ? m->params[i]->name : nullptr;
}
const char *sim_module_param(const char *name, const char *param, char *buf, size_t len)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_mu);
    Module *m = mod_or_builtin(name);
    if (!m || !buf || !len)
        return nullptr;
    for (const ksim_param *p : m->params) {
        if (strcmp(p->name, param) != 0)
            continue;
        std::string t = p->type;
        if (t == "charp")
            snprintf(buf, len, "%s", *(char **)p->addr ? *(char **)p->addr : "(null)");
        else if (t == "bool" || t == "invbool")
            snprintf(buf, len, "%c", (p->size == 1 ? *(bool *)p->addr : *(int *)p->addr) ? 'Y' : 'N');
        else if (t == "short" || t == "int" || t == "long")
            snprintf(buf, len, "%lld",
                     p->size == 2   ? (long long)*(int16_t *)p->addr
                     : p->size == 4 ? (long long)*(int32_t *)p->addr
                                    : (long long)*(int64_t *)p->addr);
        else
            snprintf(buf, len, "%llu",
                     p->size == 1   ? (unsigned long long)*(uint8_t *)p->addr
                     : p->size == 2 ? (unsigned long long)*(uint16_t *)p->addr
                     : p->size == 4 ? (unsigned long long)*(uint32_t *)p->addr
                                    : (unsigned long long)*(uint64_t *)p->addr);
        return buf;
    }
    return nullptr;
}

// ---- reference counts -----------------------------------------------------------------

int try_module_get(struct module *m)
{
    Module *owner;
    return module_ref_get(m, &owner) ? 1 : 0;
}
void module_put(struct module *m)
{
    Dl_info info;
    if (!m || !dladdr(m, &info))
        return;
    std::lock_guard<std::mutex> r(g_ref_mu);
    for (auto &mod : g_mods)
        if (mod->base && mod->base == info.dli_fbase) {
            if (!mod->refs) {
                violation("module_put of %s, which holds no reference", mod->name.c_str());
                return;
            }
            mod->refs--;
        }
}

// ---- inter-module table ----------------------------------------------------------------

int inter_module_register(const char *name, struct module *owner, const void *ptr)
{
    if (should_fail("inter_module_register")) {
        printk(KERN_ERR "inter_module_register: no memory for '%s'\n", name);
        return -ENOMEM;
    }
    std::lock_guard<std::mutex> g(g_im_mu);
    for (auto &e : g_inter)
        if (e.name == name) {
            printk(KERN_ERR "inter_module_register: duplicate im %s from module %s\n", name,
                   owner && owner->name ? owner->name : "kernel");
            return -EEXIST;
        }
    g_inter.push_back(Inter{name, ptr, owner && owner->name ? owner->name : ""});
    return 0;
}
void inter_module_unregister(const char *name)
{
    std::lock_guard<std::mutex> g(g_im_mu);
    for (size_t i = 0; i < g_inter.size(); i++)
        if (g_inter[i].name == name) {
            g_inter.erase(g_inter.begin() + (long)i);
            return;
        }
    printk(KERN_ERR "inter_module_unregister: no entry for '%s'\n", name);
    violation("inter_module_unregister of %s, which is not registered", name);
}
const void *inter_module_get(const char *name)
{
    std::lock_guard<std::mutex> g(g_im_mu);
    for (auto &e : g_inter)
        if (e.name == name)
            return e.ptr;
    return nullptr;
}
const void *inter_module_get_request(const char *name, const char *module) { return inter_module_get(name); }
void inter_module_put(const char *name) {}

size_t sim_inter_module_count(void)
{
    std::lock_guard<std::mutex> g(g_im_mu);
    return g_inter.size();
}
const char *sim_inter_module_name(size_t i)
{
    std::lock_guard<std::mutex> g(g_im_mu);
    return i < g_inter.size() ? g_inter[i].name.c_str() : nullptr;
}
const void *sim_inter_module_lookup(const char *name) { return inter_module_get(name); }

// ---- whole machine ----------------------------------------------------------------------

void sim_reset(void)
{
    {
        std::lock_guard<std::recursive_mutex> g(g_mod_mu);
        if (!g_mods.empty())
            violation("sim_reset with %zu module(s) still loaded", g_mods.size());
    }
    reset_deferred_work();
    reset_interrupts();
    reset_cpus();
    reset_fault_injection();
    reset_time();
    reset_lock_order();
    reset_bus();
    reset_user();
    reset_files();
    reset_plat();
    reset_modules();
    reset_printk();
    sim_violation_clear();
}

void sim_logs_clear(void)
{
    sim_printk_clear();
    sim_plend_clear();
    sim_rekl_clear();
    sim_log_clear();
}

int sim_fork_run(int (*fn)(void *), void *arg)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = fn(arg);
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xff);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

} // extern "C"
