// The management switch chip model: SMI slave, register file with reset
// values and behaviour, forwarding database and the external-PHY masters.
// The contract is written down in switch_model.h.
#include "switch_model.h"

#include "card.h"
#include "mdio_model.h"
#include "phy_model.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

const uint32_t kPortBase[4] = {0x04000000, 0x04800000, 0x05000000, 0x05800000};
const uint32_t kMibBase[4] = {0x04010000, 0x04810000, 0x05010000, 0x05810000};
const uint32_t kDropRc[5] = {0x01800F00, 0x01800F04, 0x020400E4, 0x020400E8, 0x020400EC};
const uint32_t kFdbMsg3 = 0x0600004C, kFdbAction = 0x06000004, kFdbStatus = 0x06000018;
const uint32_t kFdbTable = 0x06100000;
const uint32_t kSmiMaster[2] = {0x04004054, 0x05004054};
const uint32_t kRstBit = 1u << 25;

struct FdbEntry {
    uint32_t w[4];
};

struct Phy {
    std::map<uint32_t, uint16_t> regs; // page << 8 | reg
    unsigned page = 0;
};

struct Chip {
    std::recursive_mutex mu;
    // looked up on every access, never walked
    std::unordered_map<uint32_t, uint32_t> regs, reads;
    std::map<uint32_t, uint32_t> writes; // listed in address order
    uint32_t total_writes = 0;
    // SMI slave
    uint16_t smi[32] = {};
    uint32_t rdata = 0;
    int wpend = 0, rpend = 0;
    int latency = 0;
    // init field
    int init_reads = 0, init_stuck = 0, init_seen = 0;
    // link and counters
    uint32_t line[SWITCH_MODEL_PORTS] = {};
    uint32_t mib[SWITCH_MODEL_PORTS][32] = {};
    // forwarding database
    FdbEntry fdb[SWITCH_MODEL_FDB_SIZE] = {};
    int fdb_latency = 0, fdb_pend = -2, messages = 0;
    int action_latency = 0, action_pend = -2;
    Phy phys[2][32];
    bool log_on = false;
    bool rst = false;
    bool stall_on = false;
    uint32_t stall_addr = 0;
    std::vector<switch_smi_op> log;
};

Chip &chip()
{
    static Chip *c = new Chip;
    return *c;
}

// The card calls the hooks below with its own lock held, so the chip
// never calls back into the card: the reset line and the INT output are
// seen through hooks on their FPGA registers.
bool in_reset();

void reset_defaults(Chip &c)
{
    c.regs.clear();
    // every PVID field (two ports per register) starts at 1
    for (unsigned p = 0; p < SWITCH_MODEL_PORTS; p += 2)
        c.regs[0x02000004 + p * 0x1000] = 0x00010001;
    for (auto &p : c.mib)
        for (auto &w : p)
            w = 0;
    for (auto &e : c.fdb)
        e = FdbEntry{};
    c.regs[kFdbStatus] = 0x10;
    c.init_seen = 0;
    c.wpend = c.rpend = 0;
    c.fdb_pend = c.action_pend = -2;
    c.smi[31] = 3;
    for (auto &m : c.phys)
        for (auto &p : m)
            p = Phy{};
}

// Port and word of a MIB address, or false.
bool mib_at(uint32_t a, unsigned *port, unsigned *word)
{
    for (unsigned g = 0; g < 4; g++) {
        if (a >= kMibBase[g] && a < kMibBase[g] + 6 * 0x80 && !(a & 3)) {
            uint32_t off = a - kMibBase[g];
            *port = g * 6 + off / 0x80;
            *word = (off % 0x80) / 4;
            return true;
        }
    }
    return false;
}

bool mac_status_at(uint32_t a, unsigned *port)
{
    for (unsigned g = 0; g < 4; g++)
        for (unsigned i = 0; i < 6; i++)
            if (a == kPortBase[g] + i * 0x100 + 4) {
                *port = g * 6 + i;
                return true;
            }
    return false;
}

uint32_t group_cause_addr(unsigned g) { return 0x04004000 + g * 0x800000; }
uint32_t group_mask_addr(unsigned g) { return 0x04004004 + g * 0x800000; }

uint32_t global_cause(Chip &c)
{
    uint32_t v = 0;
    for (unsigned g = 0; g < 4; g++)
        if (c.regs[group_cause_addr(g)] & c.regs[group_mask_addr(g)])
            v |= 1u << (7 + 2 * g);
    return v;
}

// INT is read live by the hook on window 1, 0xc.
void update_int(Chip &) {}

unsigned fdb_hash(const uint8_t m[6], unsigned vid)
{
    return (((unsigned)m[4] << 8 | m[5]) ^ ((unsigned)m[3] << 5) ^ (vid * 7)) & (SWITCH_MODEL_FDB_SIZE - 1);
}

void entry_key(const FdbEntry &e, uint8_t m[6], unsigned *vid)
{
    m[0] = (uint8_t)(e.w[0] >> 24);
    m[1] = (uint8_t)(e.w[0] >> 16);
    m[2] = (uint8_t)(e.w[1] >> 24);
    m[3] = (uint8_t)(e.w[1] >> 16);
    m[4] = (uint8_t)(e.w[1] >> 8);
    m[5] = (uint8_t)e.w[1];
    *vid = (e.w[0] >> 4) & 0xfff;
}

int fdb_slot(Chip &c, const uint8_t m[6], unsigned vid, bool *found)
{
    unsigned h = fdb_hash(m, vid);
    int free_at = -1;
    for (unsigned n = 0; n < SWITCH_MODEL_FDB_SIZE; n++) {
        unsigned i = (h + n) & (SWITCH_MODEL_FDB_SIZE - 1);
        const FdbEntry &e = c.fdb[i];
        if (!(e.w[0] & 1)) {
            if (free_at < 0)
                free_at = (int)i;
            continue;
        }
        uint8_t em[6];
        unsigned ev;
        entry_key(e, em, &ev);
        if (ev == vid && std::equal(em, em + 6, m)) {
            *found = true;
            return (int)i;
        }
    }
    *found = false;
    return free_at;
}

int fdb_insert(Chip &c, const uint8_t m[6], unsigned vid, uint32_t w2)
{
    bool found;
    int i = fdb_slot(c, m, vid, &found);
    if (i < 0)
        return -1;
    FdbEntry &e = c.fdb[i];
    e.w[0] = 1u | 4u | ((vid & 0xfff) << 4) | ((uint32_t)m[0] << 24) | ((uint32_t)m[1] << 16);
    e.w[1] = ((uint32_t)m[2] << 24) | ((uint32_t)m[3] << 16) | ((uint32_t)m[4] << 8) | m[5];
    e.w[2] = w2;
    e.w[3] = 0;
    return i;
}

// The message words decoded into an entry.
void fdb_take_message(Chip &c)
{
    uint32_t w0 = c.regs[0x06000040], w1 = c.regs[0x06000044], w2 = c.regs[0x06000048];
    uint32_t w3 = c.regs[kFdbMsg3];
    c.regs[kFdbMsg3] = w3 & ~0x80000000u;
    c.messages++;
    uint8_t m[6] = {(uint8_t)(w1 >> 24), (uint8_t)(w1 >> 16), (uint8_t)(w1 >> 8), (uint8_t)w1,
                    (uint8_t)(w0 >> 24), (uint8_t)(w0 >> 16)};
    if (w2 & (1u << 12))
        return; // skip message: nothing to insert
    unsigned vid = w2 & 0xfff;
    bool trunk = w2 & (1u << 14);
    uint32_t vidx = ((w3 & 0x7f) << 2) | ((w2 >> 30) & 3);
    uint32_t e2 = ((w2 >> 24) & 0x1f) | ((vidx & 0x1ff) << 5) | (((w3 >> 12) & 3) << 14) |
                  (((w3 >> 15) & 3) << 16) | (((w3 >> 18) & 1) << 18) | (((w3 >> 19) & 1) << 19) |
                  (((w3 >> 21) & 1) << 20) | (((w3 >> 22) & 3) << 21) | (((w3 >> 24) & 3) << 23);
    int i = fdb_insert(c, m, vid, e2);
    if (i >= 0 && trunk)
        c.fdb[i].w[0] |= 8;
}

void fdb_run_action(Chip &c, uint32_t ctl)
{
    if (((ctl >> 2) & 7) != 5)
        return;
    uint32_t vv = c.regs[0x06000008], pv = c.regs[0x06000020];
    uint32_t vval = (vv >> 8) & 0xfff, vmask = (vv >> 20) & 0xfff;
    uint32_t pval = pv & 0x1f, pmask = (pv >> 5) & 0x1f, tval = (pv >> 10) & 1, tmask = (pv >> 11) & 1;
    for (auto &e : c.fdb) {
        if (!(e.w[0] & 1) || (e.w[2] & (1u << 18)))
            continue;
        uint32_t vid = (e.w[0] >> 4) & 0xfff, port = e.w[2] & 0x1f, tr = (e.w[0] >> 3) & 1;
        if ((vid & vmask) == vval && (port & pmask) == pval && (tr & tmask) == tval)
            e = FdbEntry{};
    }
}

uint16_t phy_read(Chip &c, unsigned m, unsigned phy, unsigned reg)
{
    Phy &p = c.phys[m][phy & 31];
    if (reg == 22)
        return (uint16_t)p.page;
    phy_model_on_read(m, phy & 31, p.regs, p.page, reg);
    return p.regs[p.page << 8 | reg];
}

void phy_write(Chip &c, unsigned m, unsigned phy, unsigned reg, uint16_t v)
{
    Phy &p = c.phys[m][phy & 31];
    if (phy_model_on_write(m, phy & 31, p.regs, p.page, reg, v))
        return;
    if (reg == 22) {
        p.page = v & 0xff;
        return;
    }
    // reset and cable-test start bits finish at once
    if (reg == 0 || reg == 26 || reg == 28 || (p.page == 5 && reg == 16))
        v &= 0x7fff;
    p.regs[p.page << 8 | reg] = v;
}

// One 32-bit read with its side effects.
uint32_t chip_read(Chip &c, uint32_t a)
{
    c.reads[a]++;
    unsigned port, word;
    if (a == 0) {
        uint32_t v = c.regs[0] & ~(3u << 17);
        bool done = !c.init_stuck && c.init_seen >= c.init_reads;
        c.init_seen++;
        return v | ((done ? 3u : 2u) << 17);
    }
    if (a == 0x30)
        return global_cause(c);
    for (unsigned m = 0; m < 2; m++)
        if (a == kSmiMaster[m])
            phy_model_master_poll(m, &c.regs[a]);
    for (unsigned g = 0; g < 4; g++)
        if (a == group_cause_addr(g)) {
            uint32_t v = c.regs[a];
            c.regs[a] = 0;
            update_int(c);
            return v;
        }
    if (mac_status_at(a, &port))
        return c.line[port];
    if (mib_at(a, &port, &word)) {
        uint32_t v = c.mib[port][word];
        if (!(c.regs[0x04004020 + (port / 6) * 0x800000] & 0x10))
            c.mib[port][word] = 0;
        return v;
    }
    for (uint32_t d : kDropRc)
        if (a == d) {
            uint32_t v = c.regs[a];
            c.regs[a] = 0;
            return v;
        }
    if (a >= kFdbTable && a < kFdbTable + 16 * SWITCH_MODEL_FDB_SIZE)
        return c.fdb[(a - kFdbTable) / 16].w[((a - kFdbTable) % 16) / 4];
    if (a == kFdbMsg3 && c.fdb_pend >= 0) {
        if (c.fdb_pend == 0) {
            c.fdb_pend = -2;
            fdb_take_message(c);
        } else {
            c.fdb_pend--;
        }
    }
    if (a == kFdbStatus && c.action_pend >= 0) {
        if (c.action_pend == 0) {
            c.action_pend = -2;
            c.regs[a] |= 0x10;
        } else {
            c.action_pend--;
        }
    }
    return c.regs[a];
}

void chip_write(Chip &c, uint32_t a, uint32_t v)
{
    c.writes[a]++;
    c.total_writes++;
    unsigned port;
    if (a == 0) {
        c.regs[0] = v & ~(3u << 17);
        return;
    }
    if (a == 0x30 || mac_status_at(a, &port))
        return;
    if (a >= kFdbTable && a < kFdbTable + 16 * SWITCH_MODEL_FDB_SIZE) {
        c.fdb[(a - kFdbTable) / 16].w[((a - kFdbTable) % 16) / 4] = v;
        return;
    }
    for (unsigned m = 0; m < 2; m++)
        if (a == kSmiMaster[m]) {
            unsigned phy = (v >> 16) & 31, reg = (v >> 21) & 31;
            if (v & (1u << 26))
                c.regs[a] = (v & ~0xffffu & ~(1u << 28)) | (1u << 27) | phy_read(c, m, phy, reg);
            else {
                phy_write(c, m, phy, reg, (uint16_t)v);
                c.regs[a] = v & ~(1u << 28);
            }
            phy_model_master_command(m, &c.regs[a]);
            return;
        }
    c.regs[a] = v;
    if (a == kFdbMsg3 && (v & 0x80000000u)) {
        if (c.fdb_latency == 0)
            fdb_take_message(c);
        else
            c.fdb_pend = c.fdb_latency > 0 ? c.fdb_latency - 1 : -1;
    }
    if (a == kFdbAction && (v & 3) == 3) {
        fdb_run_action(c, v);
        if (c.action_latency == 0) {
            c.regs[kFdbStatus] |= 0x10;
        } else {
            c.regs[kFdbStatus] &= ~0x10u;
            c.action_pend = c.action_latency > 0 ? c.action_latency - 1 : -1;
        }
    }
    for (unsigned g = 0; g < 4; g++)
        if (a == group_mask_addr(g))
            update_int(c);
    if (a == 0x34)
        update_int(c);
}

void log_op(Chip &c, char dir, unsigned reg, uint16_t v)
{
    if (c.log_on && c.log.size() < 4000000)
        c.log.push_back(switch_smi_op{dir, (uint8_t)reg, v});
}

uint16_t smi_read(void *, unsigned reg)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    if (in_reset())
        return 0xffff;
    uint16_t v = 0;
    switch (reg) {
    case 6:
        v = (uint16_t)(c.rdata >> 16);
        break;
    case 7:
        v = (uint16_t)c.rdata;
        break;
    case 31:
        if (!(c.smi[31] & 2)) {
            if (c.wpend == 0)
                c.smi[31] |= 2;
            else if (c.wpend > 0)
                c.wpend--;
        }
        if (!(c.smi[31] & 1)) {
            if (c.rpend == 0)
                c.smi[31] |= 1;
            else if (c.rpend > 0)
                c.rpend--;
        }
        v = c.smi[31];
        break;
    default:
        v = c.smi[reg & 31];
        break;
    }
    log_op(c, 'R', reg, v);
    return v;
}

void smi_write(void *, unsigned reg, uint16_t v)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    log_op(c, 'W', reg, v);
    if (in_reset() || reg > 31)
        return;
    c.smi[reg] = v;
    if (reg == 3) {
        uint32_t a = (uint32_t)c.smi[0] << 16 | c.smi[1];
        c.smi[31] &= ~2;
        c.wpend = c.latency;
        if (c.stall_on && a == c.stall_addr)
            c.wpend = -1;
        else
            chip_write(c, a, (uint32_t)c.smi[2] << 16 | c.smi[3]);
    } else if (reg == 5) {
        uint32_t a = (uint32_t)c.smi[4] << 16 | c.smi[5];
        c.smi[31] &= ~1;
        c.rpend = c.latency;
        if (c.stall_on && a == c.stall_addr)
            c.rpend = -1;
        else
            c.rdata = chip_read(c, a);
    }
}

const mdio_dev_ops kSmiOps = {smi_read, smi_write};

bool in_reset()
{
    return chip().rst;
}

uint32_t rst_read(void *, unsigned, uint32_t, uint32_t stored) { return stored; }

uint32_t rst_write(void *, unsigned, uint32_t, uint32_t stored, uint32_t v)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    if ((stored & kRstBit) && !(v & kRstBit))
        reset_defaults(c);
    c.rst = (v & kRstBit) != 0;
    return v;
}

const card_reg_ops kRstOps = {rst_read, rst_write};

uint32_t int_read(void *, unsigned, uint32_t, uint32_t stored)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    bool on = (global_cause(c) & c.regs[0x34]) != 0;
    return on ? (stored | 1u) : (stored & ~1u);
}

uint32_t int_write(void *, unsigned, uint32_t, uint32_t stored, uint32_t v) { return v; }

const card_reg_ops kIntOps = {int_read, int_write};

} // namespace

extern "C" {

int switch_model_setup(void)
{
    Chip &c = chip();
    {
        std::lock_guard<std::recursive_mutex> g(c.mu);
        reset_defaults(c);
        c.reads.clear();
        c.writes.clear();
        c.total_writes = 0;
        c.latency = 0;
        c.init_reads = c.init_stuck = 0;
        c.fdb_latency = c.action_latency = 0;
        c.messages = 0;
        for (auto &l : c.line)
            l = 0;
        c.log.clear();
        c.log_on = false;
        c.rst = false;
        c.stall_on = false;
    }
    phy_model_clear();
    mdio_model_attach(SWITCH_MODEL_BUS, SWITCH_MODEL_PHY, &kSmiOps, nullptr);
    if (card_reg_hook(0, 0x18, &kRstOps, nullptr))
        return -1;
    return card_reg_hook(1, 0xc, &kIntOps, nullptr);
}

void switch_model_reset(void)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    reset_defaults(c);
    update_int(c);
}

uint32_t switch_model_reg(uint32_t addr)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    unsigned port, word;
    if (addr == 0x30)
        return global_cause(c);
    if (mac_status_at(addr, &port))
        return c.line[port];
    if (mib_at(addr, &port, &word))
        return c.mib[port][word];
    if (addr >= kFdbTable && addr < kFdbTable + 16 * SWITCH_MODEL_FDB_SIZE)
        return c.fdb[(addr - kFdbTable) / 16].w[((addr - kFdbTable) % 16) / 4];
    auto it = c.regs.find(addr);
    return it == c.regs.end() ? 0 : it->second;
}

void switch_model_reg_set(uint32_t addr, uint32_t v)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    unsigned port, word;
    if (mib_at(addr, &port, &word))
        c.mib[port][word] = v;
    else
        c.regs[addr] = v;
    update_int(c);
}

uint32_t switch_model_reads(uint32_t addr)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    auto it = c.reads.find(addr);
    return it == c.reads.end() ? 0 : it->second;
}

uint32_t switch_model_writes(uint32_t addr)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    auto it = c.writes.find(addr);
    return it == c.writes.end() ? 0 : it->second;
}

uint32_t switch_model_total_writes(void)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    return c.total_writes;
}

void switch_model_counts_clear(void)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    c.reads.clear();
    c.writes.clear();
    c.total_writes = 0;
}

unsigned switch_model_written(uint32_t *addrs, unsigned cap)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    unsigned n = 0;
    for (auto &w : c.writes) {
        if (n < cap)
            addrs[n] = w.first;
        n++;
    }
    return n;
}

void switch_model_latency(int status_reads)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    chip().latency = status_reads;
}

void switch_model_stall(int on, uint32_t addr)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    chip().stall_on = on != 0;
    chip().stall_addr = addr;
}

void switch_model_init_reads(int reads, int stuck)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    chip().init_reads = reads;
    chip().init_stuck = stuck;
}

void switch_model_fdb_latency(int reads)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    chip().fdb_latency = reads;
}

void switch_model_action_latency(int reads)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    chip().action_latency = reads;
}

void switch_model_line(unsigned port, uint32_t status)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    if (port >= SWITCH_MODEL_PORTS)
        return;
    // the link (bit 0) or sync-fail (bit 10) state changed
    if ((c.line[port] ^ status) & 0x401)
        c.regs[group_cause_addr(port / 6)] |= 1u << (port % 6 + 1);
    c.line[port] = status;
    update_int(c);
}

uint32_t switch_model_line_get(unsigned port)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    return port < SWITCH_MODEL_PORTS ? chip().line[port] : 0;
}

void switch_model_mib_set(unsigned port, unsigned word, uint32_t v)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    if (port < SWITCH_MODEL_PORTS && word < 32)
        chip().mib[port][word] = v;
}

uint32_t switch_model_mib_get(unsigned port, unsigned word)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    return port < SWITCH_MODEL_PORTS && word < 32 ? chip().mib[port][word] : 0;
}

int switch_model_int(void)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    return (global_cause(c) & c.regs[0x34]) != 0;
}

int switch_model_fdb_count(void)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    int n = 0;
    for (auto &e : c.fdb)
        n += e.w[0] & 1;
    return n;
}

int switch_model_fdb_messages(void)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    return chip().messages;
}

int switch_model_fdb_find(const uint8_t mac[6], unsigned vid, unsigned *port, int *is_static)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    bool found;
    int i = fdb_slot(c, mac, vid, &found);
    if (!found)
        return -1;
    if (port)
        *port = c.fdb[i].w[2] & 0x1f;
    if (is_static)
        *is_static = (c.fdb[i].w[2] >> 18) & 1;
    return i;
}

int switch_model_fdb_add(const uint8_t mac[6], unsigned vid, unsigned port, int is_static)
{
    Chip &c = chip();
    std::lock_guard<std::recursive_mutex> g(c.mu);
    return fdb_insert(c, mac, vid, (port & 0x1f) | (is_static ? 1u << 18 : 0));
}

void switch_model_log(int on)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    chip().log_on = on != 0;
    chip().log.clear();
}

unsigned switch_model_log_count(void)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    return (unsigned)chip().log.size();
}

int switch_model_log_get(unsigned i, struct switch_smi_op *op)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    if (i >= chip().log.size())
        return -1;
    *op = chip().log[i];
    return 0;
}

uint16_t switch_model_phy_get(unsigned master, unsigned phy, unsigned page, unsigned reg)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    if (master > 1)
        return 0;
    if (reg == 22)
        return (uint16_t)chip().phys[master][phy & 31].page;
    return chip().phys[master][phy & 31].regs[(page & 0xff) << 8 | (reg & 31)];
}

void switch_model_phy_set(unsigned master, unsigned phy, unsigned page, unsigned reg, uint16_t v)
{
    std::lock_guard<std::recursive_mutex> g(chip().mu);
    if (master <= 1)
        chip().phys[master][phy & 31].regs[(page & 0xff) << 8 | (reg & 31)] = v;
}

} // extern "C"
