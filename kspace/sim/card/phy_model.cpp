// The external PHYs' cable tests and the SMI masters' handshake; the
// contract is written down in phy_model.h.
#include "phy_model.h"

#include <mutex>
#include <vector>

namespace {

const uint16_t kTestBit = 0x8000;

struct Pair {
    uint16_t far = 0x00FF, near = 0x00FF;
    bool has_near = false;
};

struct PhyState {
    uint32_t id = 0;
    Pair pairs[4];
    int fail_runs = 0;
    unsigned runs = 0;
    // a test under way: page, register, reads left (-1 for ever)
    bool busy = false;
    unsigned busy_page = 0, busy_reg = 0;
    int left = 0;
    std::map<uint32_t, uint16_t> done; // the registers once it finishes
    // a reset under way: its page and reads left
    bool resetting = false;
    unsigned reset_page = 0;
    int reset_left = 0;
    std::vector<phy_model_write> log;
};

struct Master {
    int left = -2; // -2 idle, -1 never
    uint32_t done = 0;
};

struct Model {
    std::mutex mu;
    std::map<unsigned, PhyState> phys; // master << 5 | phy
    Master masters[2];
    int master_latency = 0, reset_latency = 0, test_latency = 0;
};

Model &model()
{
    static Model *m = new Model;
    return *m;
}

PhyState *state(Model &m, unsigned master, unsigned phy)
{
    if (master > 1 || phy > 31)
        return nullptr;
    return &m.phys[master << 5 | phy];
}

int dist_fe(int b)
{
    int x = b * 7861 - 188620;
    return x <= 0 ? 0 : (x + 5000) / 10000;
}

int dist_mp(int b)
{
    return b < 36 ? 0 : (b * 8018 - 287510 + 5000) / 10000;
}

uint16_t byte_for(unsigned metres, bool mp)
{
    for (int b = 0; b < 256; b++)
        if ((mp ? dist_mp(b) : dist_fe(b)) >= (int)metres)
            return (uint16_t)b;
    return 0xFF;
}

// A kind and distance as a pair's result register.
uint16_t encode(int kind, unsigned metres, bool mp)
{
    uint16_t b = byte_for(metres, mp);
    switch (kind) {
    case PHY_CABLE_OPEN:
        return (uint16_t)(0x4000 | b);
    case PHY_CABLE_SHORT:
        return (uint16_t)(0x2000 | b);
    case PHY_CABLE_FAIL:
        return 0x6000;
    case PHY_CABLE_MISMATCH:
        return b == 0xFF ? 0x00FE : b;
    default:
        return 0x00FF;
    }
}

// Cables given as kind and metres wait for the rule of the test that runs.
struct Cable {
    int kind = -1;
    unsigned metres = 0;
};
std::map<unsigned, Cable> &cables() // (master << 5 | phy) << 3 | near << 2 | pair
{
    static auto *c = new std::map<unsigned, Cable>;
    return *c;
}

uint16_t result(unsigned key, const PhyState &s, unsigned pair, bool near, bool mp)
{
    const Pair &p = s.pairs[pair];
    bool use_near = near && p.has_near;
    auto it = cables().find(key << 3 | (use_near ? 4u : 0u) | pair);
    if (it != cables().end() && it->second.kind >= 0)
        return encode(it->second.kind, it->second.metres, mp);
    return use_near ? p.near : p.far;
}

void start_test(unsigned key, PhyState &s, std::map<uint32_t, uint16_t> &regs, unsigned page, unsigned reg,
                uint16_t v, int latency)
{
    bool near = regs[29] == 10 && regs[30] == 2;
    bool mp = page == 5;
    bool fail = s.fail_runs > 0;
    if (fail)
        s.fail_runs--;
    s.runs++;
    regs[0] &= (uint16_t)~0x0800;
    s.done.clear();
    auto res = [&](unsigned pair) { return fail ? (uint16_t)0x6000 : result(key, s, pair, near, mp); };
    if (reg == 26) {
        s.done[26] = res(0);
        s.done[27] = res(1);
    } else if (reg == 28) {
        for (unsigned p = 0; p < 4; p++)
            s.done[p << 8 | 28] = res(p);
    } else {
        for (unsigned p = 0; p < 4; p++)
            s.done[5u << 8 | (16 + p)] = res(p);
    }
    regs[page << 8 | reg] = v;
    s.busy = true;
    s.busy_page = page;
    s.busy_reg = reg;
    s.left = latency;
}

void finish(PhyState &s, std::map<uint32_t, uint16_t> &regs)
{
    regs[s.busy_page << 8 | s.busy_reg] &= (uint16_t)~kTestBit;
    for (auto &d : s.done)
        regs[d.first] = d.second;
    s.done.clear();
    s.busy = false;
}

} // namespace

void phy_model_on_read(unsigned master, unsigned phy, std::map<uint32_t, uint16_t> &regs, unsigned page, unsigned reg)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    if (!s)
        return;
    if (s->id && (reg == 2 || reg == 3))
        regs[page << 8 | reg] = (uint16_t)(reg == 2 ? s->id >> 16 : s->id);
    if (s->busy && s->busy_page == page && s->busy_reg == reg) {
        if (s->left == 0)
            finish(*s, regs);
        else if (s->left > 0)
            s->left--;
    }
    if (s->resetting && s->reset_page == page && reg == 0) {
        if (s->reset_left == 0) {
            regs[page << 8] &= (uint16_t)~kTestBit;
            s->resetting = false;
        } else if (s->reset_left > 0) {
            s->reset_left--;
        }
    }
}

bool phy_model_on_write(unsigned master, unsigned phy, std::map<uint32_t, uint16_t> &regs, unsigned page,
                        unsigned reg, uint16_t v)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    if (!s)
        return false;
    if (s->log.size() < 1000000)
        s->log.push_back(phy_model_write{(uint8_t)page, (uint8_t)reg, v});
    if ((s->busy && page == s->busy_page && reg == s->busy_reg) || (s->resetting && page == s->reset_page && reg == 0)) {
        regs[page << 8 | reg] = v;
        return true;
    }
    if (!(v & kTestBit))
        return false;
    if (reg == 0 && s->busy) {
        // a reset ends the test under way, without results
        regs[s->busy_page << 8 | s->busy_reg] &= (uint16_t)~kTestBit;
        s->done.clear();
        s->busy = false;
    }
    if (reg == 0) {
        if (m.reset_latency == 0)
            return false;
        regs[page << 8 | reg] = v;
        s->resetting = true;
        s->reset_page = page;
        s->reset_left = m.reset_latency;
        return true;
    }
    if (s->busy)
        return false;
    if ((page == 0 && (reg == 26 || reg == 28)) || (page == 5 && reg == 16)) {
        start_test(master << 5 | phy, *s, regs, page, reg, v, m.test_latency);
        if (m.test_latency == 0)
            finish(*s, regs);
        return true;
    }
    return false;
}

void phy_model_master_command(unsigned master, uint32_t *reg)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (master > 1)
        return;
    Master &ms = m.masters[master];
    if (m.master_latency == 0) {
        ms.left = -2;
        return;
    }
    ms.done = *reg;
    if (*reg & (1u << 26))
        *reg &= ~((1u << 27) | 0xffffu);
    else
        *reg |= 1u << 28;
    ms.left = m.master_latency > 0 ? m.master_latency : -1;
}

void phy_model_master_poll(unsigned master, uint32_t *reg)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (master > 1)
        return;
    Master &ms = m.masters[master];
    if (ms.left == 0) {
        *reg = ms.done;
        ms.left = -2;
    } else if (ms.left > 0) {
        ms.left--;
    }
}

extern "C" {

void phy_model_clear(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.phys.clear();
    cables().clear();
    for (auto &ms : m.masters)
        ms = Master{};
    m.master_latency = m.reset_latency = m.test_latency = 0;
}

void phy_model_id(unsigned master, unsigned phy, uint32_t id)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (PhyState *s = state(m, master, phy))
        s->id = id;
}

int phy_model_cable(unsigned master, unsigned phy, unsigned pair, int kind, unsigned metres, int near)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    if (!s || pair > 3 || kind < PHY_CABLE_NORMAL || kind > PHY_CABLE_MISMATCH || metres > 255)
        return -1;
    if (near)
        s->pairs[pair].has_near = true;
    cables()[(master << 5 | phy) << 3 | (near ? 4u : 0u) | pair] = Cable{kind, metres};
    return 0;
}

int phy_model_cable_raw(unsigned master, unsigned phy, unsigned pair, uint16_t value, int near)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    if (!s || pair > 3)
        return -1;
    value &= (uint16_t)~kTestBit;
    if (near) {
        s->pairs[pair].near = value;
        s->pairs[pair].has_near = true;
    } else {
        s->pairs[pair].far = value;
    }
    cables().erase((master << 5 | phy) << 3 | (near ? 4u : 0u) | pair);
    return 0;
}

void phy_model_master_latency(int reads)
{
    std::lock_guard<std::mutex> g(model().mu);
    model().master_latency = reads;
}

void phy_model_reset_latency(int reads)
{
    std::lock_guard<std::mutex> g(model().mu);
    model().reset_latency = reads;
}

void phy_model_test_latency(int reads)
{
    std::lock_guard<std::mutex> g(model().mu);
    model().test_latency = reads;
}

void phy_model_fail_runs(unsigned master, unsigned phy, int runs)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (PhyState *s = state(m, master, phy))
        s->fail_runs = runs;
}

unsigned phy_model_runs(unsigned master, unsigned phy)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    return s ? s->runs : 0;
}

unsigned phy_model_log_count(unsigned master, unsigned phy)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    return s ? (unsigned)s->log.size() : 0;
}

int phy_model_log_get(unsigned master, unsigned phy, unsigned i, struct phy_model_write *w)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    PhyState *s = state(m, master, phy);
    if (!s || i >= s->log.size())
        return -1;
    *w = s->log[i];
    return 0;
}

} // extern "C"
