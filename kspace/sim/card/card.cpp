// The supervisor card's two FPGAs as register files. Each window is a
// file of 32-bit registers with reset values; a few registers have side
// effects (read-only, write-1-to-clear, the soft-error engine command).
#include "card.h"

#include <ksim/sim.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct WinGeom {
    bool io;       // on the I/O FPGA (offset inside the BAR) or the PM FPGA
    uint32_t base; // offset inside the BAR, or physical address
    uint32_t size;
};

const WinGeom kGeom[CARD_NUM_WINDOWS] = {
    {true, 0x0, 0x100},    {true, 0x100, 0x100},  {true, 0x200, 0x100},
    {true, 0x300, 0x100},  {true, 0x400, 0x100},  {true, 0x500, 0x100},
    {true, 0x600, 0x100},  {true, 0x700, 0x100},  {true, 0x800, 0x100},
    {true, 0x2000, 0x2000},
    {false, 0xfed50000, 0x200}, {false, 0xfed50200, 0x100}, {false, 0xfed50400, 0x100},
    {false, 0xfed50600, 0x100}, {false, 0xfed50700, 0x100}, {false, 0xfed50800, 0x100},
    {false, 0xfed51000, 0x200}, {false, 0xfed51300, 0x200}, {false, 0xfed52000, 0x2000},
    {true, 0x4000, 0x100},
};

enum Kind { PLAIN, READ_ONLY, W1C, W1C_BIT31, SEM_CMD, SEM_STATE };

struct Special {
    unsigned win;
    uint32_t off;
    uint32_t reset;
    Kind kind;
};

// Registers with a reset value or a behaviour of their own.
const Special kSpecials[] = {
    {0, 0x0, 0x00010001, READ_ONLY},   // I/O FPGA revision
    {10, 0x0, 0x000000d8, READ_ONLY},  // PM FPGA revision
    {10, 0x24, 0x00000001, PLAIN},     // LCP control: card mode 1
    {11, 0x8, 0x00000002, READ_ONLY},  // slot register: slot 1, odd supervisor active
    {11, 0x24, 0x00000000, W1C},       // serial interrupt causes
    {11, 0x30, 0x00000000, W1C_BIT31}, // LPC bus-access error
    {11, 0x88, 0x00000200, PLAIN},     // boot configuration
    {19, 0xc, 0x00000000, SEM_CMD},    // soft-error engine control
    {19, 0x10, 0x00000001, SEM_STATE}, // soft-error engine state (observing)
};

constexpr uint32_t kSemDisable = 14;

struct Reg {
    uint32_t value = 0;
    Kind kind = PLAIN;
    uint32_t reads = 0, writes = 0;
    const card_reg_ops *ops = nullptr;
    void *ctx = nullptr;
};

struct Card {
    std::mutex mu;
    card_config cfg{};
    std::vector<std::vector<Reg>> win;
    int sem_idle_after = 3;
    int sem_reads_left = -1; // -1: no disable pending
    bool up = false;
    bool io_claimed = false, pm_claimed = false;
};

Card &card()
{
    static Card c;
    return c;
}

uint32_t word_read(Card &c, unsigned w, uint32_t off)
{
    Reg &r = c.win[w][off / 4];
    r.reads++;
    uint32_t v = r.value;
    if (r.kind == SEM_STATE && c.sem_reads_left >= 0) {
        if (c.sem_reads_left > 0)
            c.sem_reads_left--;
        if (c.sem_reads_left == 0) {
            r.value &= ~0x1fu;
            v = r.value;
            c.sem_reads_left = -1;
        }
    }
    if (r.ops && r.ops->read)
        v = r.ops->read(r.ctx, w, off & ~3u, v);
    return v;
}

void word_write(Card &c, unsigned w, uint32_t off, uint32_t v)
{
    Reg &r = c.win[w][off / 4];
    r.writes++;
    if (r.ops && r.ops->write) {
        r.value = r.ops->write(r.ctx, w, off & ~3u, r.value, v);
        return;
    }
    switch (r.kind) {
    case PLAIN:
        r.value = v;
        break;
    case READ_ONLY:
    case SEM_STATE:
        break;
    case W1C:
        r.value &= ~v;
        break;
    case W1C_BIT31:
        r.value &= ~(v & 0x80000000u);
        break;
    case SEM_CMD:
        r.value = v;
        if (v == kSemDisable && c.sem_idle_after >= 0)
            c.sem_reads_left = c.sem_idle_after;
        break;
    }
}

// Finds the window holding a device offset: I/O FPGA offsets are from the
// BAR start, PM FPGA offsets from CARD_PMFPGA_BASE.
bool in_window(unsigned w, bool io, uint64_t off, uint32_t *woff)
{
    const WinGeom &g = kGeom[w];
    if (g.io != io)
        return false;
    uint64_t start = io ? g.base : g.base - CARD_PMFPGA_BASE;
    if (off < start || off >= start + g.size)
        return false;
    *woff = (uint32_t)(off - start);
    return true;
}

// Called with the card's lock held. A driver polls one register at a
// time, so the window of the last access is tried first.
int find_window(bool io, uint64_t off, uint32_t *woff)
{
    static unsigned last;
    if (in_window(last, io, off, woff))
        return (int)last;
    for (unsigned w = 0; w < CARD_NUM_WINDOWS; w++) {
        if (in_window(w, io, off, woff)) {
            last = w;
            return (int)w;
        }
    }
    return -1;
}

uint64_t fpga_read(bool io, uint64_t off, int width)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    uint32_t woff;
    int w = find_window(io, off, &woff);
    if (w < 0)
        return width >= 8 ? ~0ull : ((1ull << (8 * width)) - 1);
    if (width == 8) {
        uint64_t lo = word_read(c, w, woff & ~3u);
        uint64_t hi = (woff + 4 < kGeom[w].size) ? word_read(c, w, (woff & ~3u) + 4) : 0xffffffffu;
        return lo | (hi << 32);
    }
    uint32_t v = word_read(c, w, woff & ~3u);
    if (width == 4)
        return v;
    unsigned shift = 8 * (woff & 3u);
    return (v >> shift) & ((1u << (8 * width)) - 1);
}

void fpga_write(bool io, uint64_t off, int width, uint64_t value)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    uint32_t woff;
    int w = find_window(io, off, &woff);
    if (w < 0)
        return;
    if (width == 8) {
        word_write(c, w, woff & ~3u, (uint32_t)value);
        if (woff + 4 < kGeom[w].size)
            word_write(c, w, (woff & ~3u) + 4, (uint32_t)(value >> 32));
        return;
    }
    if (width == 4) {
        word_write(c, w, woff & ~3u, (uint32_t)value);
        return;
    }
    // narrower writes merge into the word the register holds
    unsigned shift = 8 * (woff & 3u);
    uint32_t mask = ((1u << (8 * width)) - 1) << shift;
    uint32_t cur = c.win[w][woff / 4].value;
    word_write(c, w, woff & ~3u, (cur & ~mask) | (((uint32_t)value << shift) & mask));
}

uint64_t io_read(void *, uint64_t off, int width) { return fpga_read(true, off, width); }
void io_write(void *, uint64_t off, int width, uint64_t v) { fpga_write(true, off, width, v); }
uint64_t pm_read(void *, uint64_t off, int width) { return fpga_read(false, off, width); }
void pm_write(void *, uint64_t off, int width, uint64_t v) { fpga_write(false, off, width, v); }

const sim_mmio_ops kIoOps = {io_read, io_write};
const sim_mmio_ops kPmOps = {pm_read, pm_write};

bool valid(unsigned win, uint32_t off)
{
    return win < CARD_NUM_WINDOWS && off < kGeom[win].size;
}

void reset_registers(Card &c)
{
    c.win.assign(CARD_NUM_WINDOWS, {});
    for (unsigned w = 0; w < CARD_NUM_WINDOWS; w++)
        c.win[w].assign(kGeom[w].size / 4, Reg{});
    for (const Special &s : kSpecials) {
        Reg &r = c.win[s.win][s.off / 4];
        r.value = s.reset;
        r.kind = s.kind;
    }
    c.sem_idle_after = 3;
    c.sem_reads_left = -1;
}

} // namespace

extern "C" {

void card_config_default(struct card_config *c)
{
    *c = card_config{};
    c->iofpga_present = 1;
    c->iofpga_bar = 0xd0000000u;
    c->iofpga_bar_len = 0x400000u;
    c->iofpga_bus = 3;
    c->iofpga_vendor = 0x10ee;
    c->iofpga_device = 0x0007;
}

int card_setup(const struct card_config *cfg)
{
    Card &c = card();
    card_config def;
    if (!cfg) {
        card_config_default(&def);
        cfg = &def;
    }
    card_teardown();
    std::lock_guard<std::mutex> g(c.mu);
    c.cfg = *cfg;
    reset_registers(c);
    if (cfg->iofpga_present) {
        sim_pci_desc d{};
        d.vendor = cfg->iofpga_vendor;
        d.device = cfg->iofpga_device;
        d.subvendor = 0xffff;
        d.subdevice = 0xffff;
        d.bus = cfg->iofpga_bus;
        d.bar[0].start = cfg->iofpga_bar;
        d.bar[0].len = cfg->iofpga_bar_len;
        if (sim_pci_add(&d) < 0)
            return -1;
        if (cfg->iofpga_bar_len) {
            if (sim_mmio_add(cfg->iofpga_bar, cfg->iofpga_bar_len, &kIoOps, nullptr, "io-fpga") != 0)
                return -1;
            c.io_claimed = true;
        }
    }
    if (sim_mmio_add(CARD_PMFPGA_BASE, CARD_PMFPGA_SPAN, &kPmOps, nullptr, "pm-fpga") != 0)
        return -1;
    c.pm_claimed = true;
    c.up = true;
    return 0;
}

void card_teardown(void)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.io_claimed)
        sim_mmio_remove(c.cfg.iofpga_bar);
    if (c.pm_claimed)
        sim_mmio_remove(CARD_PMFPGA_BASE);
    c.io_claimed = c.pm_claimed = false;
    c.up = false;
}

uint64_t card_win_phys(unsigned win)
{
    if (win >= CARD_NUM_WINDOWS)
        return 0;
    const WinGeom &g = kGeom[win];
    return g.io ? card().cfg.iofpga_bar + g.base : g.base;
}

uint32_t card_win_size(unsigned win)
{
    return win < CARD_NUM_WINDOWS ? kGeom[win].size : 0;
}

uint32_t card_reg(unsigned win, uint32_t off)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    if (!valid(win, off) || c.win.empty())
        return 0xffffffffu;
    return c.win[win][off / 4].value;
}

void card_reg_set(unsigned win, uint32_t off, uint32_t v)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    if (!valid(win, off) || c.win.empty())
        return;
    c.win[win][off / 4].value = v;
}

uint32_t card_reg_reads(unsigned win, uint32_t off)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    return valid(win, off) && !c.win.empty() ? c.win[win][off / 4].reads : 0;
}

uint32_t card_reg_writes(unsigned win, uint32_t off)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    return valid(win, off) && !c.win.empty() ? c.win[win][off / 4].writes : 0;
}

void card_sem_idle_after(int n)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    c.sem_idle_after = n;
}

void card_cp_int_raise(uint32_t bits)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.win.empty())
        c.win[11][0x24 / 4].value |= bits & 0x07ffffffu;
}

void card_lpc_error(uint32_t v)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.win.empty())
        c.win[11][0x30 / 4].value = v;
}

int card_reg_hook(unsigned win, uint32_t off, const struct card_reg_ops *ops, void *ctx)
{
    Card &c = card();
    std::lock_guard<std::mutex> g(c.mu);
    if (!valid(win, off) || c.win.empty())
        return -1;
    Reg &r = c.win[win][off / 4];
    r.ops = ops;
    r.ctx = ctx;
    return 0;
}

} // extern "C"
