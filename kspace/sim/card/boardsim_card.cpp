// The card model as a boardsim model object: the two FPGAs and every bus
// master model behind them, each reachable with its devices and faults.
//   model ksim_card.so [bar=<addr>] [len=<bytes>] [bus=<n>] [noiofpga]
// The commands ("card <text>") are listed in kHelp.
#include "card.h"
#include "fatw_model.h"
#include "mdio_model.h"
#include "pmbus_model.h"
#include "smbus_model.h"
#include "switch_model.h"

#include <ksim/model.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kHelp[] =
    "card reg <win> <off> [<value>]      a register, set without side effects\n"
    "card count <win> <off>              its device reads and writes\n"
    "card cpint <bits>                   raise serial-interrupt causes (window 11, 0x24)\n"
    "card lpc <value>                    the LPC bus-access error register\n"
    "card sem <reads>                    soft-error engine idle after <reads> (-1: never)\n"
    "card mdio dev <bus> <phy>           a PHY of 32 registers on the MDIO master\n"
    "card mdio set|get <bus> <phy> <reg> [<value>]\n"
    "card mdio fault <bus> none|[busy_before=<n>] [busy_after=<n>] [no_data=0|1] [echo_xor=<bits>]\n"
    "card mdio stats <bus>               commands taken, commands while busy\n"
    "card smbus eeprom <addr7> <size>    card smbus sensor <addr7>\n"
    "card smbus set|get <addr7> <off|reg> [<byte|word>]\n"
    "card smbus fault none|[busy_before=<n>] [busy_polls=<n>] [never_done=0|1] [bus_errors=<n>]\n"
    "                 [failed=<n>] [nack=<n>]\n"
    "card smbus stats                    starts, starts while busy\n"
    "card pmbus dev <addr7> <size>       card pmbus remove <addr7>\n"
    "card pmbus set|get <addr7> <off> [<byte>]\n"
    "card pmbus fault none|[busy_polls=<n>] [busy_forever=0|1] [nack=<n>]\n"
    "card pmbus xfers                    transactions so far\n"
    "card pmbus xfer <i>                 dev_addr cmd0 cmd1 num_dev data0-3 nacked of one\n"
    "card twowire atw pmb|spct fault none|[busy_before=<n>] [busy_polls=<n>]\n"
    "                 [outcome=ready|ready_busy|timeout|pec|nack|never]\n"
    "card twowire atw pmb|spct set|get <key> [<byte>]   the byte behind a command word\n"
    "card twowire atw pmb|spct stats     commands, commands while busy, last word\n"
    "card twowire smb dev <seg> <addr8>  a 256-byte device on an SMBus segment (0-7)\n"
    "card twowire smb set|get <seg> <addr8> <reg> [<byte>]\n"
    "card twowire smb fault <seg> a|b none|[busy_polls=<n>] [ready_stuck=0|1] [pec=0|1]\n"
    "card twowire smb stats <seg> a|b    starts on that path\n"
    "card switch ...                     the switch chip at MDIO bus 0, PHY 16 (card switch help)\n"
    "Counts <n> are polls or transactions; a negative count lasts for ever.\n";

struct Devices {
    std::map<uint8_t, std::pair<uint8_t *, size_t>> eeproms, pmbus;
    std::map<uint8_t, bool> sensors;
    std::map<std::pair<int, uint8_t>, uint8_t *> smb;
    std::map<std::pair<unsigned, unsigned>, uint16_t *> phys;
};

Devices &devices()
{
    static Devices d;
    return d;
}

struct Cmd {
    std::vector<std::string> w;
    sim_model_reply *r;
    size_t at = 0;

    __attribute__((format(printf, 2, 3))) int fail(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->error, sizeof r->error, fmt, ap);
        va_end(ap);
        return -EINVAL;
    }

    __attribute__((format(printf, 2, 3))) void say(const char *fmt, ...)
    {
        size_t n = strlen(r->text);
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->text + n, sizeof r->text - n, fmt, ap);
        va_end(ap);
    }

    void value(uint64_t v)
    {
        if (r->nvalues < SIM_MODEL_VALUES)
            r->value[r->nvalues++] = v;
    }

    bool more() const { return at < w.size(); }
    const std::string &peek() const { return w[at]; }
    std::string word() { return at < w.size() ? w[at++] : std::string(); }

    static bool parse(const std::string &s, long long *out)
    {
        if (s.empty())
            return false;
        char *end = nullptr;
        errno = 0;
        long long v;
        if (s[0] == '-')
            v = strtoll(s.c_str(), &end, 0);
        else
            v = (long long)strtoull(s.c_str(), &end, 0);
        if (errno || *end)
            return false;
        *out = v;
        return true;
    }

    // The next word as a number in [lo, hi]; false with the reason set.
    bool num(const char *what, long long lo, long long hi, long long *out)
    {
        std::string s = word();
        if (s.empty()) {
            fail("%s missing", what);
            return false;
        }
        if (!parse(s, out) || *out < lo || *out > hi) {
            fail("%s must be a number from %lld to %lld, not %s", what, lo, hi, s.c_str());
            return false;
        }
        return true;
    }

    bool done()
    {
        if (more()) {
            fail("unexpected word %s", peek().c_str());
            return false;
        }
        return true;
    }

    // name=value flags, each at most once and every name known; a flag
    // listed in words takes one of those words (its index is the value).
    // "none" alone clears them all.
    bool flags(const std::vector<std::string> &names, std::map<std::string, long long> *out,
               const std::map<std::string, std::vector<std::string>> &words = {})
    {
        if (more() && peek() == "none") {
            at++;
            return done();
        }
        if (!more()) {
            fail("flags missing (none, or name=value)");
            return false;
        }
        while (more()) {
            std::string s = word();
            size_t eq = s.find('=');
            std::string k = s.substr(0, eq), v = eq == std::string::npos ? "" : s.substr(eq + 1);
            bool known = false;
            for (const std::string &n : names)
                known |= n == k;
            if (!known || eq == std::string::npos) {
                std::string list;
                for (const std::string &n : names)
                    list += " " + n;
                fail("unknown fault flag %s (flags:%s)", s.c_str(), list.c_str());
                return false;
            }
            if (out->count(k)) {
                fail("flag %s given twice", k.c_str());
                return false;
            }
            auto e = words.find(k);
            long long n = -1;
            if (e != words.end()) {
                for (size_t i = 0; i < e->second.size(); i++)
                    if (e->second[i] == v)
                        n = (long long)i;
                if (n < 0) {
                    std::string list;
                    for (const std::string &x : e->second)
                        list += " " + x;
                    fail("unknown %s %s (one of:%s)", k.c_str(), v.c_str(), list.c_str());
                    return false;
                }
            } else if (!parse(v, &n) || n < -1000000000LL || n > 0xffffffffLL) {
                fail("bad value in %s", s.c_str());
                return false;
            }
            (*out)[k] = n;
        }
        return true;
    }
};

int cmd_reg(Cmd &c)
{
    long long win, off, v = 0;
    if (!c.num("window", 0, CARD_NUM_WINDOWS - 1, &win) ||
        !c.num("offset", 0, (long long)card_win_size((unsigned)win) - 1, &off))
        return -EINVAL;
    bool set = c.more();
    if (set && !c.num("value", 0, 0xffffffffLL, &v))
        return -EINVAL;
    if (!c.done())
        return -EINVAL;
    if (set)
        card_reg_set((unsigned)win, (uint32_t)off, (uint32_t)v);
    uint32_t now = card_reg((unsigned)win, (uint32_t)off);
    c.say("win %lld off 0x%llx = 0x%08x\n", win, off, now);
    c.value(now);
    return 0;
}

int cmd_count(Cmd &c)
{
    long long win, off;
    if (!c.num("window", 0, CARD_NUM_WINDOWS - 1, &win) ||
        !c.num("offset", 0, (long long)card_win_size((unsigned)win) - 1, &off) || !c.done())
        return -EINVAL;
    uint32_t rd = card_reg_reads((unsigned)win, (uint32_t)off), wr = card_reg_writes((unsigned)win, (uint32_t)off);
    c.say("win %lld off 0x%llx: %u reads, %u writes\n", win, off, rd, wr);
    c.value(rd);
    c.value(wr);
    return 0;
}

int cmd_mdio(Cmd &c)
{
    std::string op = c.word();
    long long bus, phy, reg, v = 0;
    if (op == "dev" || op == "set" || op == "get") {
        if (!c.num("bus", 0, MDIO_MODEL_BUSSES - 1, &bus) || !c.num("phy", 0, MDIO_MODEL_PHYS - 1, &phy))
            return -EINVAL;
        auto key = std::make_pair((unsigned)bus, (unsigned)phy);
        if (op == "dev") {
            if (!c.done())
                return -EINVAL;
            devices().phys[key] = mdio_model_add_regs((unsigned)bus, (unsigned)phy);
            c.say("mdio bus %lld phy %lld: 32 registers\n", bus, phy);
            return 0;
        }
        if (!c.num("register", 0, 31, &reg) || (op == "set" && !c.num("value", 0, 0xffff, &v)) || !c.done())
            return -EINVAL;
        auto it = devices().phys.find(key);
        if (it == devices().phys.end())
            return c.fail("no device at mdio bus %lld phy %lld (card mdio dev first)", bus, phy);
        if (op == "set")
            it->second[reg] = (uint16_t)v;
        c.say("mdio bus %lld phy %lld reg %lld = 0x%04x\n", bus, phy, reg, it->second[reg]);
        c.value(it->second[reg]);
        return 0;
    }
    if (op == "fault") {
        if (!c.num("bus", 0, MDIO_MODEL_BUSSES - 1, &bus))
            return -EINVAL;
        std::map<std::string, long long> o;
        if (!c.flags({"busy_before", "busy_after", "no_data", "echo_xor"}, &o))
            return -EINVAL;
        mdio_fault f{};
        f.busy_before = (int)o["busy_before"];
        f.busy_after = (int)o["busy_after"];
        f.no_data = (int)o["no_data"];
        f.echo_xor = (uint32_t)o["echo_xor"];
        mdio_model_fault((unsigned)bus, &f);
        return 0;
    }
    if (op == "stats") {
        if (!c.num("bus", 0, MDIO_MODEL_BUSSES - 1, &bus) || !c.done())
            return -EINVAL;
        unsigned n = mdio_model_commands((unsigned)bus), o = mdio_model_overlaps((unsigned)bus);
        c.say("mdio bus %lld: %u commands, %u while busy\n", bus, n, o);
        c.value(n);
        c.value(o);
        return 0;
    }
    return c.fail("mdio dev|set|get|fault|stats, not %s", op.c_str());
}

int cmd_smbus(Cmd &c)
{
    std::string op = c.word();
    long long addr, size, off, v = 0;
    Devices &d = devices();
    if (op == "eeprom") {
        if (!c.num("address", 0, 0x7f, &addr) || !c.num("size", 1, 65536, &size) || !c.done())
            return -EINVAL;
        d.sensors.erase((uint8_t)addr);
        d.eeproms[(uint8_t)addr] = {smbus_model_add_eeprom((uint8_t)addr, (size_t)size), (size_t)size};
        c.say("smbus 0x%02llx: eeprom of %lld bytes\n", addr, size);
        return 0;
    }
    if (op == "sensor") {
        if (!c.num("address", 0, 0x7f, &addr) || !c.done())
            return -EINVAL;
        d.eeproms.erase((uint8_t)addr);
        d.sensors[(uint8_t)addr] = true;
        smbus_model_add_sensor((uint8_t)addr);
        c.say("smbus 0x%02llx: sensor\n", addr);
        return 0;
    }
    if (op == "set" || op == "get") {
        if (!c.num("address", 0, 0x7f, &addr))
            return -EINVAL;
        auto e = d.eeproms.find((uint8_t)addr);
        if (e != d.eeproms.end()) {
            if (!c.num("offset", 0, (long long)e->second.second - 1, &off) ||
                (op == "set" && !c.num("byte", 0, 0xff, &v)) || !c.done())
                return -EINVAL;
            if (op == "set")
                e->second.first[off] = (uint8_t)v;
            c.say("smbus 0x%02llx byte 0x%llx = 0x%02x\n", addr, off, e->second.first[off]);
            c.value(e->second.first[off]);
            return 0;
        }
        if (!d.sensors.count((uint8_t)addr))
            return c.fail("no device at smbus address 0x%02llx", addr);
        if (!c.num("register", 0, 0xff, &off) || (op == "set" && !c.num("word", 0, 0xffff, &v)) || !c.done())
            return -EINVAL;
        if (op == "set")
            smbus_model_sensor_set((uint8_t)addr, (uint8_t)off, (uint16_t)v);
        uint16_t now = smbus_model_sensor_get((uint8_t)addr, (uint8_t)off);
        c.say("smbus 0x%02llx reg 0x%llx = 0x%04x\n", addr, off, now);
        c.value(now);
        return 0;
    }
    if (op == "fault") {
        std::map<std::string, long long> o;
        if (!c.flags({"busy_before", "busy_polls", "never_done", "bus_errors", "failed", "nack"}, &o))
            return -EINVAL;
        smbus_fault f{};
        f.busy_before = (int)o["busy_before"];
        f.busy_polls = (int)o["busy_polls"];
        f.never_done = (int)o["never_done"];
        f.bus_errors = (int)o["bus_errors"];
        f.failed = (int)o["failed"];
        f.nack = (int)o["nack"];
        smbus_model_fault(&f);
        return 0;
    }
    if (op == "stats") {
        if (!c.done())
            return -EINVAL;
        unsigned s = smbus_model_starts(), o = smbus_model_overlaps();
        c.say("smbus: %u starts, %u while busy\n", s, o);
        c.value(s);
        c.value(o);
        return 0;
    }
    return c.fail("smbus eeprom|sensor|set|get|fault|stats, not %s", op.c_str());
}

int cmd_pmbus(Cmd &c)
{
    std::string op = c.word();
    long long addr, size, off, v = 0;
    Devices &d = devices();
    if (op == "dev") {
        if (!c.num("address", 0, 0x7f, &addr) || !c.num("size", 1, 65536, &size) || !c.done())
            return -EINVAL;
        d.pmbus[(uint8_t)addr] = {pmbus_model_add_device((uint8_t)addr, (size_t)size), (size_t)size};
        c.say("pmbus 0x%02llx: device of %lld bytes\n", addr, size);
        return 0;
    }
    if (op == "remove") {
        if (!c.num("address", 0, 0x7f, &addr) || !c.done())
            return -EINVAL;
        d.pmbus.erase((uint8_t)addr);
        pmbus_model_remove_device((uint8_t)addr);
        return 0;
    }
    if (op == "set" || op == "get") {
        if (!c.num("address", 0, 0x7f, &addr))
            return -EINVAL;
        auto e = d.pmbus.find((uint8_t)addr);
        if (e == d.pmbus.end())
            return c.fail("no device at pmbus address 0x%02llx (card pmbus dev first)", addr);
        if (!c.num("offset", 0, (long long)e->second.second - 1, &off) ||
            (op == "set" && !c.num("byte", 0, 0xff, &v)) || !c.done())
            return -EINVAL;
        if (op == "set")
            e->second.first[off] = (uint8_t)v;
        c.say("pmbus 0x%02llx byte 0x%llx = 0x%02x\n", addr, off, e->second.first[off]);
        c.value(e->second.first[off]);
        return 0;
    }
    if (op == "fault") {
        std::map<std::string, long long> o;
        if (!c.flags({"busy_polls", "busy_forever", "nack"}, &o))
            return -EINVAL;
        pmbus_fault f{};
        f.busy_polls = (int)o["busy_polls"];
        f.busy_forever = (int)o["busy_forever"];
        f.nack = (int)o["nack"];
        pmbus_model_fault(&f);
        return 0;
    }
    if (op == "xfers") {
        if (!c.done())
            return -EINVAL;
        size_t n = pmbus_model_xfer_count();
        c.say("pmbus: %zu transactions\n", n);
        c.value(n);
        return 0;
    }
    if (op == "xfer") {
        long long i;
        if (!c.num("index", 0, 0x7fffffff, &i) || !c.done())
            return -EINVAL;
        pmbus_xfer x;
        if (pmbus_model_xfer((size_t)i, &x))
            return c.fail("no pmbus transaction %lld (%zu so far)", i, pmbus_model_xfer_count());
        c.say("pmbus xfer %lld: dev_addr 0x%02x cmd 0x%02x 0x%02x num_dev %u data %02x %02x %02x %02x%s\n", i,
              x.dev_addr, x.cmd0, x.cmd1, x.num_dev, x.data[0], x.data[1], x.data[2], x.data[3],
              x.nacked ? " nacked" : "");
        for (uint64_t v2 : {(uint64_t)x.dev_addr, (uint64_t)x.cmd0, (uint64_t)x.cmd1, (uint64_t)x.num_dev,
                            (uint64_t)x.data[0], (uint64_t)x.data[1], (uint64_t)x.data[2], (uint64_t)x.data[3],
                            (uint64_t)x.nacked})
            c.value(v2);
        return 0;
    }
    return c.fail("pmbus dev|remove|set|get|fault|xfers|xfer, not %s", op.c_str());
}

int cmd_atw(Cmd &c)
{
    std::string name = c.word();
    int iface = name == "pmb" ? FATW_ATW_PMB : name == "spct" ? FATW_ATW_SPCT : -1;
    if (iface < 0)
        return c.fail("twowire atw pmb|spct, not %s", name.c_str());
    std::string op = c.word();
    if (op == "fault") {
        std::map<std::string, long long> o;
        if (!c.flags({"busy_before", "busy_polls", "outcome"}, &o,
                     {{"outcome", {"ready", "ready_busy", "timeout", "pec", "nack", "never"}}}))
            return -EINVAL;
        fatw_atw_script s{};
        s.busy_before = (int)o["busy_before"];
        s.busy_polls = (int)o["busy_polls"];
        s.outcome = (int)o["outcome"];
        fatw_model_atw_script(iface, &s);
        return 0;
    }
    long long key, v = 0;
    if (op == "set" || op == "get") {
        if (!c.num("key", 0, 0x7fff, &key) || (op == "set" && !c.num("byte", 0, 0xff, &v)) || !c.done())
            return -EINVAL;
        if (op == "set")
            fatw_model_atw_set(iface, (uint32_t)key, (uint8_t)v);
        uint8_t b = fatw_model_atw_get(iface, (uint32_t)key);
        c.say("atw %s key 0x%llx = 0x%02x\n", name.c_str(), key, b);
        c.value(b);
        return 0;
    }
    if (op == "stats") {
        if (!c.done())
            return -EINVAL;
        unsigned n = fatw_model_atw_commands(iface), o = fatw_model_atw_overlaps(iface);
        uint32_t last = fatw_model_atw_last_word(iface);
        c.say("atw %s: %u commands, %u while busy, last word 0x%x\n", name.c_str(), n, o, last);
        c.value(n);
        c.value(o);
        c.value(last);
        return 0;
    }
    return c.fail("twowire atw %s fault|set|get|stats, not %s", name.c_str(), op.c_str());
}

bool path_of(Cmd &c, int *path)
{
    std::string p = c.word();
    *path = p == "a" ? 0 : p == "b" ? 1 : -1;
    if (*path < 0)
        c.fail("path a or b, not %s", p.c_str());
    return *path >= 0;
}

int cmd_smb(Cmd &c)
{
    std::string op = c.word();
    long long seg, addr, reg, v = 0;
    int path;
    if (op == "dev" || op == "set" || op == "get") {
        if (!c.num("segment", 0, 7, &seg) || !c.num("address", 0, 0xff, &addr))
            return -EINVAL;
        auto key = std::make_pair((int)seg, (uint8_t)(addr & 0xfe));
        if (op == "dev") {
            if (!c.done())
                return -EINVAL;
            devices().smb[key] = fatw_model_smb_add((int)seg, (uint8_t)addr);
            c.say("smb segment %lld 0x%02llx: 256 bytes\n", seg, addr & 0xfe);
            return 0;
        }
        if (!c.num("register", 0, 0xff, &reg) || (op == "set" && !c.num("byte", 0, 0xff, &v)) || !c.done())
            return -EINVAL;
        auto it = devices().smb.find(key);
        if (it == devices().smb.end())
            return c.fail("no device at smb segment %lld address 0x%02llx (card twowire smb dev first)", seg,
                          addr & 0xfe);
        if (op == "set")
            it->second[reg] = (uint8_t)v;
        c.say("smb segment %lld 0x%02llx reg 0x%llx = 0x%02x\n", seg, addr & 0xfe, reg, it->second[reg]);
        c.value(it->second[reg]);
        return 0;
    }
    if (op == "fault") {
        if (!c.num("segment", 0, 7, &seg) || !path_of(c, &path))
            return -EINVAL;
        std::map<std::string, long long> o;
        if (!c.flags({"busy_polls", "ready_stuck", "pec"}, &o))
            return -EINVAL;
        fatw_smb_fault f{};
        f.busy_polls = (int)o["busy_polls"];
        f.ready_stuck = (int)o["ready_stuck"];
        f.pec = (int)o["pec"];
        fatw_model_smb_fault((int)seg, path, &f);
        return 0;
    }
    if (op == "stats") {
        if (!c.num("segment", 0, 7, &seg) || !path_of(c, &path) || !c.done())
            return -EINVAL;
        unsigned n = fatw_model_smb_starts((int)seg, path), o = fatw_model_smb_overlaps();
        c.say("smb segment %lld path %c: %u starts, %u while busy (all segments)\n", seg, "ab"[path], n, o);
        c.value(n);
        c.value(o);
        return 0;
    }
    return c.fail("twowire smb dev|set|get|fault|stats, not %s", op.c_str());
}

int cmd_twowire(Cmd &c)
{
    std::string which = c.word();
    if (which == "atw")
        return cmd_atw(c);
    if (which == "smb")
        return cmd_smb(c);
    return c.fail("twowire atw|smb, not %s", which.c_str());
}

std::vector<std::string> words(const char *s)
{
    std::vector<std::string> v;
    std::istringstream in(s ? s : "");
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
}

void clear(sim_model_reply *r)
{
    r->text[0] = 0;
    r->error[0] = 0;
    r->nvalues = 0;
}

} // namespace

SIM_MODEL_DECLARE_INTERFACE();

extern "C" __attribute__((visibility("default"))) int sim_model_init(const char *args, sim_model_reply *r)
{
    clear(r);
    Cmd c{words(args), r};
    card_config cfg;
    card_config_default(&cfg);
    while (c.more()) {
        std::string w = c.word();
        size_t eq = w.find('=');
        std::string k = w.substr(0, eq);
        long long v = 0;
        if (w == "noiofpga") {
            cfg.iofpga_present = 0;
        } else if (eq != std::string::npos && Cmd::parse(w.substr(eq + 1), &v) && v >= 0 &&
                   (k == "bar" || k == "len" || k == "bus")) {
            if (k == "bar")
                cfg.iofpga_bar = (uint64_t)v;
            else if (k == "len")
                cfg.iofpga_bar_len = (uint64_t)v;
            else if (v > 255)
                return c.fail("bus must be 0 to 255");
            else
                cfg.iofpga_bus = (uint8_t)v;
        } else {
            return c.fail("unknown option %s (bar=<addr> len=<bytes> bus=<n> noiofpga)", w.c_str());
        }
    }
    devices() = Devices{};
    smbus_model_teardown();
    if (card_setup(&cfg) || mdio_model_setup() || pmbus_model_setup() || fatw_model_setup() ||
        smbus_model_setup() || switch_model_setup())
        return c.fail("the card's address ranges are taken (a second model?)");
    return 0;
}

extern "C" __attribute__((visibility("default"))) int sim_model_command(const char *text, sim_model_reply *r)
{
    clear(r);
    Cmd c{words(text), r};
    std::string op = c.word();
    if (op.empty())
        return c.fail("card command missing (card help lists them)");
    if (op == "help") {
        c.say("%s", kHelp);
        return 0;
    }
    if (op == "reg")
        return cmd_reg(c);
    if (op == "count")
        return cmd_count(c);
    if (op == "mdio")
        return cmd_mdio(c);
    if (op == "smbus")
        return cmd_smbus(c);
    if (op == "pmbus")
        return cmd_pmbus(c);
    if (op == "twowire")
        return cmd_twowire(c);
    if (op == "switch") {
        std::vector<const char *> rest;
        for (size_t i = c.at; i < c.w.size(); i++)
            rest.push_back(c.w[i].c_str());
        if (!rest.empty() && !strcmp(rest[0], "help")) {
            c.say("%s", switch_model_help());
            return 0;
        }
        return switch_model_command(rest.data(), rest.size(), r);
    }
    long long v;
    if (op == "cpint") {
        if (!c.num("bits", 0, 0x07ffffff, &v) || !c.done())
            return -EINVAL;
        card_cp_int_raise((uint32_t)v);
        return 0;
    }
    if (op == "lpc") {
        if (!c.num("value", 0, 0xffffffffLL, &v) || !c.done())
            return -EINVAL;
        card_lpc_error((uint32_t)v);
        return 0;
    }
    if (op == "sem") {
        if (!c.num("reads", -1, 1000000, &v) || !c.done())
            return -EINVAL;
        card_sem_idle_after((int)v);
        return 0;
    }
    return c.fail("unknown card command %s (card help lists them)", op.c_str());
}

extern "C" __attribute__((visibility("default"))) const char *sim_model_help(void) { return kHelp; }
