// MDIO master model: a command written to a bus register runs against the
// device at its PHY address; reads show busy, then the echo with data
// available and the read data in bits 0-15.
#include "mdio_model.h"

#include <mutex>

#include "card.h"

namespace {

constexpr uint32_t kBusy = 0x20000000u;
constexpr uint32_t kDataAvail = 0x10000000u;
constexpr uint32_t kRead = 0x08000000u;

struct Dev {
    const mdio_dev_ops *ops = nullptr;
    void *ctx = nullptr;
    uint16_t regs[32] = {};
    bool plain = false;
};

struct Bus {
    Dev dev[MDIO_MODEL_PHYS];
    mdio_fault fault{};
    int before_left = 0;
    int busy_left = 0;
    bool pending = false;
    uint32_t cmd = 0;
    uint16_t data = 0;
    unsigned commands = 0, overlaps = 0;
};

struct Model {
    std::mutex mu;
    Bus bus[MDIO_MODEL_BUSSES];
};

Model &model()
{
    static Model m;
    return m;
}

uint16_t plain_read(void *ctx, unsigned reg)
{
    return static_cast<Dev *>(ctx)->regs[reg & 31];
}

void plain_write(void *ctx, unsigned reg, uint16_t v)
{
    static_cast<Dev *>(ctx)->regs[reg & 31] = v;
}

const mdio_dev_ops kPlain = {plain_read, plain_write};

bool busy_now(int &left)
{
    if (left < 0)
        return true;
    if (left > 0) {
        left--;
        return true;
    }
    return false;
}

uint32_t reg_read(void *, unsigned, uint32_t off, uint32_t stored)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Bus &b = m.bus[off / 4 & 1];
    if (!b.pending)
        return busy_now(b.before_left) ? (stored | kBusy) : (stored & ~kBusy);
    uint32_t echo = b.cmd ^ b.fault.echo_xor;
    if (busy_now(b.busy_left))
        return (echo & ~kDataAvail) | kBusy;
    if (b.cmd & kRead) {
        if (b.fault.no_data)
            return echo & ~(kBusy | kDataAvail);
        return (echo & 0xffff0000u & ~kBusy) | kDataAvail | b.data;
    }
    return echo & ~kBusy;
}

uint32_t reg_write(void *, unsigned, uint32_t off, uint32_t, uint32_t v)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Bus &b = m.bus[off / 4 & 1];
    if (b.before_left != 0 || (b.pending && b.busy_left != 0))
        b.overlaps++;
    b.commands++;
    b.pending = true;
    b.cmd = v;
    b.busy_left = b.fault.busy_after;
    b.before_left = b.fault.busy_before;
    unsigned reg = (v >> 21) & 31, phy = (v >> 16) & 31;
    Dev &d = b.dev[phy];
    if (v & kRead)
        b.data = d.ops && d.ops->read ? d.ops->read(d.ctx, reg) : 0xffff;
    else if (d.ops && d.ops->write)
        d.ops->write(d.ctx, reg, (uint16_t)(v & 0xffff));
    return v;
}

const card_reg_ops kOps = {reg_read, reg_write};

} // namespace

extern "C" {

int mdio_model_setup(void)
{
    Model &m = model();
    {
        std::lock_guard<std::mutex> g(m.mu);
        for (Bus &b : m.bus)
            b = Bus{};
    }
    if (card_reg_hook(4, 0x0, &kOps, nullptr) || card_reg_hook(4, 0x4, &kOps, nullptr))
        return -1;
    return 0;
}

void mdio_model_attach(unsigned bus, unsigned phy, const struct mdio_dev_ops *ops, void *ctx)
{
    if (bus >= MDIO_MODEL_BUSSES || phy >= MDIO_MODEL_PHYS)
        return;
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Dev &d = m.bus[bus].dev[phy];
    d.ops = ops;
    d.ctx = ctx;
    d.plain = false;
}

void mdio_model_detach(unsigned bus, unsigned phy)
{
    mdio_model_attach(bus, phy, nullptr, nullptr);
}

uint16_t *mdio_model_add_regs(unsigned bus, unsigned phy)
{
    if (bus >= MDIO_MODEL_BUSSES || phy >= MDIO_MODEL_PHYS)
        return nullptr;
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Dev &d = m.bus[bus].dev[phy];
    d.ops = &kPlain;
    d.ctx = &d;
    d.plain = true;
    return d.regs;
}

void mdio_model_fault(unsigned bus, const struct mdio_fault *f)
{
    if (bus >= MDIO_MODEL_BUSSES)
        return;
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Bus &b = m.bus[bus];
    b.fault = f ? *f : mdio_fault{};
    b.before_left = b.fault.busy_before;
}

unsigned mdio_model_commands(unsigned bus)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return bus < MDIO_MODEL_BUSSES ? m.bus[bus].commands : 0;
}

unsigned mdio_model_overlaps(unsigned bus)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return bus < MDIO_MODEL_BUSSES ? m.bus[bus].overlaps : 0;
}

} // extern "C"
