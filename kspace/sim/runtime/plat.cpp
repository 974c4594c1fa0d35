// Platform facilities: the service registry, debug areas and failure log,
// watchdog hooks, GSI routing and the I2C master.
#include "internal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

static const uint32_t kAreaMagic = 0x504c4e44;

struct kplend_prdata {
    uint32_t magic = kAreaMagic;
    std::string name, desc;
    std::vector<std::string> elems;
    std::set<int> recording, nofilter;
    uint32_t hist_bytes = 0, uuid_bytes = 0;
    bool open = true;
    const void *ra = nullptr;
};

extern "C" {
i2c_stat_t i2c_stats;
u8 i2c_debug;
}

namespace ksim {

// ---- service registry ------------------------------------------------------------------

enum IdClass { PLAIN, LOOP, CASE, LIST, BAD };
static IdClass id_class(u32 id)
{
    if (id < MAX_STUB_SERVICE_IDS)
        return PLAIN;
    if (id >= SYSSRV_LOOP_ID_BASE && id < SYSSRV_LOOP_ID_MAX)
        return LOOP;
    if (id >= SYSSRV_CASE_ID_BASE && id < SYSSRV_CASE_ID_MAX)
        return CASE;
    if (id >= SYSSRV_LIST_CARD_OFFLINE && id < SYSSRV_LIST_ID_MAX)
        return LIST;
    return BAD;
}

struct Srv {
    u32 id;
    u32 cmd;
    IdClass cls;
    u32 case_id;
    int prio;
    sse_callback_t fn;
    std::string name;
    unsigned long seq;
};
static std::mutex g_srv_mu;
static std::vector<Srv> g_srv;
static unsigned long g_srv_seq;

static bool srv_taken(u32 id, IdClass cls, u32 case_id, sse_callback_t fn)
{
    for (auto &s : g_srv) {
        if (s.id != id)
            continue;
        if (cls == CASE && s.case_id != case_id)
            continue;
        if (cls == LIST && s.fn != fn)
            continue;
        return true;
    }
    return false;
}

static std::string row_name(const char *n)
{
    if (!n)
        return std::string();
    return std::string(n, strnlen(n, SYS_SRV_FUNC_NAME_LEN));
}

static int srv_add(const service_tbl_t *rows, int count, bool is_case, u32 case_id)
{
    int rc;
    if (should_fail("srv_register", &rc, -ENOMEM))
        return rc;
    if (!rows || count <= 0)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_srv_mu);
    for (int i = 0; i < count; i++) {
        IdClass c = id_class(rows[i].service);
        if (!rows[i].callme || (is_case ? c != CASE : (c != PLAIN && c != LOOP)))
            return -EINVAL;
        if (srv_taken(rows[i].service, c, case_id, rows[i].callme))
            return -EEXIST;
        for (int j = 0; j < i; j++)
            if (rows[j].service == rows[i].service)
                return -EEXIST;
    }
    for (int i = 0; i < count; i++)
        g_srv.push_back(Srv{rows[i].service, rows[i].cmd, id_class(rows[i].service), case_id, -1, rows[i].callme,
                            row_name(rows[i].func_name), g_srv_seq++});
    return 0;
}

static int srv_del(u32 id, IdClass cls, u32 case_id, sse_callback_t fn)
{
    std::lock_guard<std::mutex> g(g_srv_mu);
    for (size_t i = 0; i < g_srv.size(); i++) {
        Srv &s = g_srv[i];
        if (s.id == id && s.cls == cls && s.fn == fn && (cls != CASE || s.case_id == case_id)) {
            g_srv.erase(g_srv.begin() + (long)i);
            return 0;
        }
    }
    return -ENOENT;
}

// The handlers of one call, each with a reference on the module whose code
// it is, dropped when the call is over (also when a bounded call ends it).
struct SrvRun {
    std::vector<std::pair<Srv, Module *>> rows;
    ~SrvRun()
    {
        for (auto &r : rows)
            module_ref_put(r.second);
    }
};

static int srv_call(u32 id, u32 case_id, bool by_case, caller_flag_t flag, void *data)
{
    check_sleep("sys_srv_invoke");
    IdClass cls = id_class(id);
    SrvRun run;
    {
        // Taken while the row is still registered: its module cannot be
        // past its cleanup yet.
        std::lock_guard<std::mutex> g(g_srv_mu);
        for (auto &s : g_srv)
            if (s.id == id && (cls != CASE || !by_case || s.case_id == case_id)) {
                Module *owner;
                if (module_ref_get((const void *)s.fn, &owner)) // else its module is being unloaded
                    run.rows.emplace_back(s, owner);
            }
    }
    auto &rows = run.rows;
    if (rows.empty())
        return -ENODEV;
    if (cls == LIST) {
        std::stable_sort(rows.begin(), rows.end(), [](const std::pair<Srv, Module *> &a,
                                                      const std::pair<Srv, Module *> &b) {
            return a.first.prio < b.first.prio;
        });
        int first = 0;
        for (auto &r : rows) {
            int rc = r.first.fn(flag, r.first.cmd, data);
            if (rc && !first)
                first = rc;
        }
        return first;
    }
    if (rows.size() != 1)
        return -EINVAL; // a case service called without its case id
    return rows[0].first.fn(flag, rows[0].first.cmd, data);
}

struct Fake {
    int rc;
    std::vector<u8> bytes;
    int calls;
};
static std::mutex g_fake_mu;
static std::map<u32, Fake> g_fakes;
// Every call of a faked service in order: its id and the data argument.
static std::vector<std::pair<u32, uintptr_t>> g_fake_log;

static int fake_handler(caller_flag_t flag, u32 cmd, void *data)
{
    Fake f;
    {
        std::lock_guard<std::mutex> g(g_fake_mu);
        auto it = g_fakes.find(cmd);
        if (it == g_fakes.end())
            return -ENODEV;
        it->second.calls++;
        f = it->second;
        g_fake_log.emplace_back(cmd, (uintptr_t)data);
    }
    if (!f.bytes.empty() && data) {
        if (flag == CALLED_FROM_USER_SPACE) {
            if (copy_to_user(data, f.bytes.data(), f.bytes.size()))
                return -EFAULT;
        } else
            memcpy(data, f.bytes.data(), f.bytes.size());
    }
    return f.rc;
}

// ---- debug facility -----------------------------------------------------------------------

struct PlLine {
    std::string area;
    int elem;
    std::string text;
};
struct PlEvent {
    std::string area;
    u32 id;
    std::vector<u8> payload;
};
struct RkLine {
    int id, level;
    std::string text;
};
static std::mutex g_pl_mu;
// Kept until reset, so a stale handle stays checkable; a closed area is
// reopened in place under its name, so reload cycles add no areas.
static std::vector<std::unique_ptr<kplend_prdata>> g_areas;
static std::vector<PlLine> g_pl_lines;
static std::vector<PlEvent> g_pl_events;
static std::vector<RkLine> g_rekl;
static std::set<std::string> g_fail_areas;
static std::map<std::pair<std::string, int>, bool> g_nofilter_pref;

static kplend_prdata *area_ok(plend_handle_t h, const char *what)
{
    for (auto &a : g_areas)
        if (a.get() == h) {
            if (!a->open) {
                violation("%s on closed debug area %s", what, a->name.c_str());
                return nullptr;
            }
            return a.get();
        }
    violation("%s on an invalid debug area handle %p", what, (void *)h);
    return nullptr;
}

static bool elem_ok(kplend_prdata *a, int elem)
{
    return elem >= PLEND_FIRST_ELEM && elem < PLEND_FIRST_ELEM + (int)a->elems.size();
}

// ---- watchdog, GSI, I2C -------------------------------------------------------------------

static std::mutex g_misc_mu;
static welk_wdt_funcs_t *g_wdt;
struct Gsi {
    u32 gsi;
    int trigger, polarity;
};
static std::vector<Gsi> g_gsi;
static std::map<u32, int> g_gsi_rc;
static std::map<std::pair<int, int>, std::vector<u8>> g_i2c;

static int i2c_account(int rc)
{
    if (rc == -EREMOTEIO)
        __atomic_add_fetch(&i2c_stats.noack, 1, __ATOMIC_SEQ_CST);
    else if (rc == -EBUSY)
        __atomic_add_fetch(&i2c_stats.bb, 1, __ATOMIC_SEQ_CST);
    else if (rc == -ETIMEDOUT)
        __atomic_add_fetch(&i2c_stats.timeout, 1, __ATOMIC_SEQ_CST);
    return rc;
}

static int i2c_xfer(const char *site, int bus, u8 addr, int offset, u8 *rbuf, const u8 *wbuf, int len)
{
    check_sleep(site);
    __atomic_add_fetch(&i2c_stats.num_intr, 1, __ATOMIC_SEQ_CST);
    int rc;
    if (should_fail(site, &rc, -EREMOTEIO))
        return i2c_account(rc);
    if (len < 0 || (len && !(rbuf || wbuf)))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_misc_mu);
    auto it = g_i2c.find({bus, addr});
    if (it == g_i2c.end())
        return i2c_account(-EREMOTEIO);
    std::vector<u8> &mem = it->second;
    for (int i = 0; i < len; i++) {
        size_t at = (size_t)(offset < 0 ? i : offset + i);
        if (rbuf)
            rbuf[i] = at < mem.size() ? mem[at] : 0xff;
        else if (at < mem.size())
            mem[at] = wbuf[i];
    }
    return 0;
}

} // namespace ksim

using namespace ksim;

void ksim::sweep_plat(const void *base, const char *mod)
{
    {
        std::lock_guard<std::mutex> g(g_srv_mu);
        for (size_t i = 0; i < g_srv.size();) {
            if (in_object((const void *)g_srv[i].fn, base)) {
                violation("%s: service 0x%x (%s) still registered at unload", mod, g_srv[i].id,
                          g_srv[i].name.c_str());
                g_srv.erase(g_srv.begin() + (long)i);
            } else
                i++;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_pl_mu);
        for (auto &a : g_areas)
            if (a->open && in_object(a->ra, base)) {
                violation("%s: debug area %s not closed at unload", mod, a->name.c_str());
                a->open = false;
            }
    }
    std::lock_guard<std::mutex> g(g_misc_mu);
    if (g_wdt && (in_object(g_wdt, base) || in_object((const void *)g_wdt->welk_wdt_test, base))) {
        violation("%s: watchdog hooks still registered at unload", mod);
        g_wdt = nullptr;
    }
}

void ksim::reset_plat()
{
    {
        std::lock_guard<std::mutex> g(g_srv_mu);
        g_srv.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_fake_mu);
        g_fakes.clear();
        g_fake_log.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_pl_mu);
        g_areas.clear();
        g_pl_lines.clear();
        g_pl_events.clear();
        g_rekl.clear();
        g_fail_areas.clear();
        g_nofilter_pref.clear();
    }
    std::lock_guard<std::mutex> g(g_misc_mu);
    g_wdt = nullptr;
    g_gsi.clear();
    g_gsi_rc.clear();
    g_i2c.clear();
    memset(&i2c_stats, 0, sizeof i2c_stats);
    i2c_debug = 0;
}

extern "C" {

// ---- registry: kernel side -------------------------------------------------------------------

int sys_srv_register_multiple(const service_tbl_t *rows, int count) { return srv_add(rows, count, false, 0); }
int sys_srv_unregister_multiple(const service_tbl_t *rows, int count)
{
    if (!rows || count <= 0)
        return -EINVAL;
    int first = 0;
    for (int i = 0; i < count; i++) {
        int r = srv_del(rows[i].service, id_class(rows[i].service), 0, rows[i].callme);
        if (r && !first)
            first = r;
    }
    return first;
}
int sys_srv_register_case_multiple(const service_tbl_t *rows, sys_srvc_case_id_t case_id, int count)
{
    return srv_add(rows, count, true, case_id);
}
int sys_srv_unregister_caseMultiServices(const service_tbl_t *rows, sys_srvc_case_id_t case_id, int count)
{
    if (!rows || count <= 0)
        return -EINVAL;
    int first = 0;
    for (int i = 0; i < count; i++) {
        int r = srv_del(rows[i].service, CASE, case_id, rows[i].callme);
        if (r && !first)
            first = r;
    }
    return first;
}
int sys_srv_register_case(u32 id, u32 cmd, sys_srvc_case_id_t case_id, sse_callback_t fn, const char *name)
{
    service_tbl_t row;
    memset(&row, 0, sizeof row);
    row.service = id;
    row.cmd = cmd;
    row.callme = fn;
    if (name)
        strlcpy(row.func_name, name, sizeof row.func_name);
    return srv_add(&row, 1, true, case_id);
}
int sys_srv_unregister_case(u32 id, u32 cmd, sys_srvc_case_id_t case_id, sse_callback_t fn)
{
    return srv_del(id, CASE, case_id, fn);
}
int sys_srv_register_priority(u32 list_id, u32 cmd, u8 priority, sse_callback_t fn, const char *name)
{
    int rc;
    if (should_fail("srv_register", &rc, -ENOMEM))
        return rc;
    if (id_class(list_id) != LIST || !fn)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_srv_mu);
    if (srv_taken(list_id, LIST, 0, fn))
        return -EEXIST;
    g_srv.push_back(Srv{list_id, cmd, LIST, 0, priority, fn, row_name(name), g_srv_seq++});
    return 0;
}
int sys_srv_unregister_priority(u32 list_id, u32 cmd, sse_callback_t fn) { return srv_del(list_id, LIST, 0, fn); }
int sys_srv_invoke(u32 id, void *data) { return srv_call(id, 0, false, CALLED_FROM_KERNEL_SPACE, data); }

// ---- registry: test side ----------------------------------------------------------------------

int sim_srv_invoke(uint32_t id, uint32_t case_id, int flag, void *data)
{
    return srv_call(id, case_id, true, flag ? CALLED_FROM_USER_SPACE : CALLED_FROM_KERNEL_SPACE, data);
}
int sim_srv_invoke_user(uint32_t id, uint32_t case_id, void *user_ptr)
{
    return srv_call(id, case_id, true, CALLED_FROM_USER_SPACE, user_ptr);
}
int sim_srv_invoke_case(uint32_t id, uint32_t case_id, void *data)
{
    return srv_call(id, case_id, true, CALLED_FROM_KERNEL_SPACE, data);
}
int sim_srv_registered(uint32_t id, uint32_t case_id)
{
    std::lock_guard<std::mutex> g(g_srv_mu);
    int n = 0;
    for (auto &s : g_srv)
        if (s.id == id && (s.cls != CASE || s.case_id == case_id))
            n++;
    return n;
}
size_t sim_srv_count(void)
{
    std::lock_guard<std::mutex> g(g_srv_mu);
    return g_srv.size();
}
size_t sim_srv_dump(char *buf, size_t cap)
{
    std::string s;
    {
        std::lock_guard<std::mutex> g(g_srv_mu);
        for (auto &e : g_srv) {
            s += format("0x%x ", e.id);
            s += e.cls == CASE ? format("%u ", e.case_id) : std::string("- ");
            s += e.cls == LIST ? format("%d ", e.prio) : std::string("- ");
            s += format("%u %s\n", e.cmd, e.name.c_str());
        }
    }
    if (buf && cap) {
        size_t c = s.size() < cap - 1 ? s.size() : cap - 1;
        memcpy(buf, s.data(), c);
        buf[c] = 0;
    }
    return s.size();
}

int sim_srv_fake(uint32_t id, int rc, const void *bytes, size_t len)
{
    IdClass c = id_class(id);
    if (c != PLAIN && c != LOOP)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(g_srv_mu);
        if (srv_taken(id, c, 0, fake_handler))
            return -EEXIST;
        g_srv.push_back(Srv{id, id, c, 0, -1, fake_handler, "sim_srv_fake", g_srv_seq++});
    }
    std::lock_guard<std::mutex> g(g_fake_mu);
    Fake &f = g_fakes[id];
    f.rc = rc;
    f.bytes.assign((const u8 *)bytes, (const u8 *)bytes + (bytes ? len : 0));
    f.calls = 0;
    return 0;
}
int sim_srv_fake_calls(uint32_t id)
{
    std::lock_guard<std::mutex> g(g_fake_mu);
    auto it = g_fakes.find(id);
    return it == g_fakes.end() ? 0 : it->second.calls;
}
size_t sim_srv_fake_log(size_t i, uint32_t *id, uintptr_t *data)
{
    std::lock_guard<std::mutex> g(g_fake_mu);
    if (i < g_fake_log.size()) {
        if (id)
            *id = g_fake_log[i].first;
        if (data)
            *data = g_fake_log[i].second;
    }
    return g_fake_log.size();
}

void sim_srv_fake_log_clear(void)
{
    std::lock_guard<std::mutex> g(g_fake_mu);
    g_fake_log.clear();
}

void sim_srv_fake_remove(uint32_t id)
{
    srv_del(id, id_class(id), 0, fake_handler);
    std::lock_guard<std::mutex> g(g_fake_mu);
    g_fakes.erase(id);
}

// ---- debug facility -----------------------------------------------------------------------------

plend_handle_t plend_dbg_init(const char *name, const char *desc, int nelem, const char *const *elem_desc)
{
    const void *ra = __builtin_return_address(0);
    if (should_fail("plend_dbg_init") || !name || nelem < 0)
        return nullptr;
    std::lock_guard<std::mutex> g(g_pl_mu);
    if (g_fail_areas.count(name))
        return nullptr;
    kplend_prdata *closed = nullptr;
    for (auto &a : g_areas)
        if (a->name == name) {
            if (a->open) {
                violation("debug area %s opened twice", name);
                return nullptr;
            }
            closed = a.get();
        }
    std::unique_ptr<kplend_prdata> a(new kplend_prdata());
    a->name = name;
    a->desc = desc ? desc : "";
    for (int i = 0; i < nelem; i++)
        a->elems.push_back(elem_desc && elem_desc[i] ? elem_desc[i] : "");
    a->ra = ra;
    for (auto &kv : g_nofilter_pref)
        if ((kv.first.first == name || kv.first.first == "*") && kv.second)
            a->nofilter.insert(kv.first.second);
    if (closed) {
        *closed = std::move(*a);
        return closed;
    }
    g_areas.push_back(std::move(a));
    return g_areas.back().get();
}
syserr_t plend_hist_init(plend_handle_t h, u32 bytes)
{
    int rc;
    if (should_fail("plend_hist_init", &rc, -ENOMEM))
        return rc;
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_hist_init");
    if (!a)
        return -EINVAL;
    a->hist_bytes = bytes;
    return 0;
}
syserr_t plend_hist_init_for_uuid(plend_handle_t h, uuid_t uuid, u32 bytes)
{
    int rc;
    if (should_fail("plend_hist_init_for_uuid", &rc, -ENOMEM))
        return rc;
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_hist_init_for_uuid");
    if (!a)
        return -EINVAL;
    a->uuid_bytes = bytes;
    return 0;
}
int plend_hist_en_dbgelem(plend_handle_t h, int elem)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_hist_en_dbgelem");
    if (!a || !elem_ok(a, elem))
        return -EINVAL;
    a->recording.insert(elem);
    return 0;
}
int plend_chk_nofilter(plend_handle_t h, int elem)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_chk_nofilter");
    return a && a->nofilter.count(elem) ? 1 : 0;
}
int plend_is_hist_enabled_for_dbgelem(plend_handle_t h, int elem)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_is_hist_enabled_for_dbgelem");
    return a && a->recording.count(elem) ? 1 : 0;
}
void plend_log_hist_for_dbgelem(plend_handle_t h, int elem, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_log_hist_for_dbgelem");
    if (!a)
        return;
    if (!elem_ok(a, elem))
        violation("debug area %s has no element %d", a->name.c_str(), elem);
    g_pl_lines.push_back(PlLine{a->name, elem, s});
}
void plend_hist_event(plend_handle_t h, u32 event_id, u32 len, const void *payload)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_hist_event");
    if (!a)
        return;
    PlEvent e{a->name, event_id, {}};
    if (payload && len)
        e.payload.assign((const u8 *)payload, (const u8 *)payload + len);
    g_pl_events.push_back(std::move(e));
}
const char *plend_getmodname(plend_handle_t h)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    kplend_prdata *a = area_ok(h, "plend_getmodname");
    return a ? a->name.c_str() : "";
}
void plend_dbg_close(plend_handle_t h)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    if (kplend_prdata *a = area_ok(h, "plend_dbg_close"))
        a->open = false;
}
int rekl_printk(u16 log_id, u8 level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_pl_mu);
    g_rekl.push_back(RkLine{log_id, level, s});
    return 0;
}

void sim_fail_plend_area(const char *name)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    g_fail_areas.insert(name);
}
size_t sim_plend_count(const char *area, int elem)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    size_t n = 0;
    for (auto &l : g_pl_lines)
        n += l.area == area && l.elem == elem;
    return n;
}
const char *sim_plend_line(const char *area, int elem, size_t i)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    for (auto &l : g_pl_lines)
        if (l.area == area && l.elem == elem && i-- == 0)
            return l.text.c_str();
    return nullptr;
}
size_t sim_plend_all_count(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    return g_pl_lines.size();
}
const char *sim_plend_all(size_t i, const char **area, int *elem)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    if (i >= g_pl_lines.size())
        return nullptr;
    if (area)
        *area = g_pl_lines[i].area.c_str();
    if (elem)
        *elem = g_pl_lines[i].elem;
    return g_pl_lines[i].text.c_str();
}
long sim_plend_find(const char *area, int elem, const char *needle)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    long k = 0;
    for (auto &l : g_pl_lines)
        if ((!area || l.area == area) && (elem < 0 || l.elem == elem)) {
            if (l.text.find(needle) != std::string::npos)
                return k;
            k++;
        }
    return -1;
}
void sim_plend_set_nofilter(const char *area, int elem, int on)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    g_nofilter_pref[{area, elem}] = on != 0;
    for (auto &a : g_areas)
        if (a->open && (a->name == area || !strcmp(area, "*"))) {
            if (on)
                a->nofilter.insert(elem);
            else
                a->nofilter.erase(elem);
        }
}
int sim_plend_area_elems(const char *area)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    for (auto &a : g_areas)
        if (a->open && area && a->name == area)
            return (int)a->elems.size();
    return -1;
}
int sim_plend_open_areas(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    int n = 0;
    for (auto &a : g_areas)
        n += a->open;
    return n;
}
size_t sim_plend_areas_kept(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    return g_areas.size();
}
size_t sim_plend_event_count(const char *area)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    size_t n = 0;
    for (auto &e : g_pl_events)
        n += e.area == area;
    return n;
}
int sim_plend_event(const char *area, size_t i, uint32_t *id, const void **payload, uint32_t *len)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    for (auto &e : g_pl_events)
        if (e.area == area && i-- == 0) {
            *id = e.id;
            *payload = e.payload.data();
            *len = (uint32_t)e.payload.size();
            return 0;
        }
    return -1;
}
size_t sim_plend_event_total(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    return g_pl_events.size();
}
int sim_plend_event_at(size_t i, const char **area, uint32_t *id, const void **payload, uint32_t *len)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    if (i >= g_pl_events.size())
        return -1;
    const PlEvent &e = g_pl_events[i];
    *area = e.area.c_str();
    *id = e.id;
    *payload = e.payload.data();
    *len = (uint32_t)e.payload.size();
    return 0;
}
void sim_plend_clear(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    g_pl_lines.clear();
    g_pl_events.clear();
}
size_t sim_rekl_count(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    return g_rekl.size();
}
const char *sim_rekl_text(size_t i, int *log_id, int *level)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    if (i >= g_rekl.size())
        return nullptr;
    if (log_id)
        *log_id = g_rekl[i].id;
    if (level)
        *level = g_rekl[i].level;
    return g_rekl[i].text.c_str();
}
void sim_rekl_clear(void)
{
    std::lock_guard<std::mutex> g(g_pl_mu);
    g_rekl.clear();
}

// ---- watchdog, GSI, I2C ------------------------------------------------------------------------

int welk_reg_wdt_funcs(welk_wdt_funcs_t *funcs)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    if (!funcs)
        return -EINVAL;
    if (g_wdt)
        return -EBUSY;
    g_wdt = funcs;
    return 0;
}
void welk_unreg_wdt_funcs(void)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    g_wdt = nullptr;
}
const void *sim_wdt_funcs(void)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    return g_wdt;
}

int vurm_acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    g_gsi.push_back(Gsi{gsi, trigger, polarity});
    auto it = g_gsi_rc.find(gsi);
    return it != g_gsi_rc.end() ? it->second : (int)gsi;
}
size_t sim_gsi_count(void)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    return g_gsi.size();
}
int sim_gsi_get(size_t i, uint32_t *gsi, int *trigger, int *polarity)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    if (i >= g_gsi.size())
        return -1;
    *gsi = g_gsi[i].gsi;
    *trigger = g_gsi[i].trigger;
    *polarity = g_gsi[i].polarity;
    return 0;
}
void sim_gsi_result(uint32_t gsi, int rc)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    g_gsi_rc[gsi] = rc;
}

int i2c_read(int bus, u8 addr, u16 offset, u8 *buf, int len)
{
    return i2c_xfer("i2c_read", bus, addr, offset, buf, nullptr, len);
}
int i2c_write(int bus, u8 addr, u16 offset, const u8 *buf, int len)
{
    return i2c_xfer("i2c_write", bus, addr, offset, nullptr, buf, len);
}
int i2c_receive(int bus, u8 addr, u8 *buf, int len) { return i2c_xfer("i2c_receive", bus, addr, -1, buf, nullptr, len); }

int sim_i2c_add_mem(int bus, uint8_t addr, size_t size)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    if (g_i2c.count({bus, addr}))
        return -EEXIST;
    g_i2c[{bus, addr}] = std::vector<u8>(size, 0);
    return 0;
}
uint8_t *sim_i2c_mem(int bus, uint8_t addr)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    auto it = g_i2c.find({bus, addr});
    return it == g_i2c.end() || it->second.empty() ? nullptr : it->second.data();
}
size_t sim_i2c_size(int bus, uint8_t addr)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    auto it = g_i2c.find({bus, addr});
    return it == g_i2c.end() ? 0 : it->second.size();
}
void sim_i2c_remove(int bus, uint8_t addr)
{
    std::lock_guard<std::mutex> g(g_misc_mu);
    g_i2c.erase({bus, addr});
}

} // extern "C"
