// PMBus master model. The registers it decodes are hooked so the model
// keeps its own copy (the card's register file is locked while a hook
// runs). A read's bytes appear in the data registers once it is done.
#include "pmbus_model.h"

#include <map>
#include <mutex>
#include <vector>

#include <ksim/sim.h>
#include "card.h"

namespace {

constexpr unsigned kWin = 10;
constexpr uint32_t kRegs[] = {0x10, 0x14, 0x3c, 0x60, 0x64, 0x68, 0x6c, 0x70, 0x128,
                              0x134, 0x138, 0x13c, 0x140, 0x144, 0x148, 0x14c};
constexpr uint32_t kData[4] = {0x6c, 0x134, 0x138, 0x13c};

struct Model {
    std::mutex mu;
    std::map<uint32_t, uint32_t> reg;
    std::map<uint8_t, std::vector<uint8_t>> devs;
    pmbus_fault fault{};
    int busy_left = 0;
    bool nack = false, read_done = false, want_wait = false;
    uint8_t rdata[4] = {};
    std::vector<pmbus_xfer> xfers;
};

Model &model()
{
    static Model m;
    return m;
}

// Moves d bytes between the data registers and each addressed device.
void start(Model &m)
{
    pmbus_xfer x{};
    x.sprom_ctrl = m.reg[0x10];
    x.ctrl = m.reg[0x14];
    x.tavexs = m.reg[0x3c];
    x.dev_addr = m.reg[0x60] & 0xff;
    x.cmd0 = m.reg[0x64] & 0xff;
    x.cmd1 = m.reg[0x68] & 0xff;
    x.i2cc = m.reg[0x128];
    x.num_dev = m.reg[0x140] & 3;
    for (int i = 0; i < 3; i++)
        x.dev[i] = m.reg[0x144 + 4 * i] & 0xff;
    for (int i = 0; i < 4; i++)
        x.data[i] = m.reg[kData[i]] & 0xff;
    x.start_us = sim_time_us();

    unsigned d = ((x.i2cc >> 3) & 3) + 1;
    unsigned off = x.cmd0 | x.cmd1 << 8;
    bool rd = x.dev_addr & 1;
    m.busy_left = m.fault.busy_polls;
    m.read_done = false;
    m.nack = false;
    if (m.fault.nack) {
        if (m.fault.nack > 0)
            m.fault.nack--;
        m.nack = true;
    }
    std::vector<uint8_t> addrs{(uint8_t)(x.dev_addr >> 1)};
    if (!rd)
        for (unsigned i = 0; i < x.num_dev; i++)
            addrs.push_back((uint8_t)(x.dev[i] >> 1));
    for (uint8_t a : addrs) {
        auto it = m.devs.find(a);
        if (m.nack || it == m.devs.end() || it->second.empty()) {
            m.nack = true;
            break;
        }
        std::vector<uint8_t> &mem = it->second;
        for (unsigned i = 0; i < d; i++) {
            if (rd)
                m.rdata[i] = mem[(off + i) % mem.size()];
            else
                mem[(off + i) % mem.size()] = (uint8_t)x.data[i];
        }
    }
    m.read_done = rd && !m.nack;
    x.nacked = m.nack;
    m.xfers.push_back(x);
    m.want_wait = true;
}

uint32_t reg_read(void *, unsigned, uint32_t off, uint32_t stored)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (off == 0x70) {
        if (m.want_wait && !m.xfers.empty()) {
            m.xfers.back().wait_us = sim_time_us();
            m.want_wait = false;
        }
        if (m.fault.busy_forever)
            return 1;
        if (m.busy_left > 0) {
            m.busy_left--;
            return 1;
        }
        // NACK is reported by the first idle status read, then cleared, so
        // the next transaction's idle check does not see it
        if (m.nack) {
            m.nack = false;
            return 2;
        }
        return 0;
    }
    if (m.read_done)
        for (int i = 0; i < 4; i++)
            if (off == kData[i])
                return (stored & ~0xffu) | m.rdata[i];
    return stored;
}

uint32_t reg_write(void *, unsigned, uint32_t off, uint32_t, uint32_t v)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (off == 0x70)
        return 0; // read-only status
    m.reg[off] = v;
    if (off == 0x6c)
        start(m);
    else if (off == 0x60)
        m.read_done = false;
    return v;
}

const card_reg_ops kOps = {reg_read, reg_write};

} // namespace

extern "C" {

int pmbus_model_setup(void)
{
    Model &m = model();
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.reg.clear();
        m.devs.clear();
        m.fault = pmbus_fault{};
        m.busy_left = 0;
        m.nack = m.read_done = m.want_wait = false;
        m.xfers.clear();
    }
    for (uint32_t off : kRegs)
        if (card_reg_hook(kWin, off, &kOps, nullptr))
            return -1;
    return 0;
}

uint8_t *pmbus_model_add_device(uint8_t addr7, size_t size)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    std::vector<uint8_t> &v = m.devs[addr7 & 0x7f];
    v.assign(size, 0);
    return v.empty() ? nullptr : v.data();
}

void pmbus_model_remove_device(uint8_t addr7)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.devs.erase(addr7 & 0x7f);
}

void pmbus_model_fault(const struct pmbus_fault *f)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.fault = f ? *f : pmbus_fault{};
}

size_t pmbus_model_xfer_count(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.xfers.size();
}

int pmbus_model_xfer(size_t i, struct pmbus_xfer *out)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (i >= m.xfers.size() || !out)
        return -1;
    *out = m.xfers[i];
    return 0;
}

} // extern "C"
