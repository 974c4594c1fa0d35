// SMBus host model: the control port starts the transaction named by the
// address, command and data ports; the status port shows busy for a while,
// then done or an error bit. Status bits 1-7 are write-1-to-clear.
#include "smbus_model.h"

#include <map>
#include <mutex>
#include <vector>

#include <ksim/sim.h>
#include "fault_count.h"

namespace {

enum : uint8_t { kBusy = 1, kDone = 2, kDevErr = 4, kBusErr = 8, kFailed = 16 };

struct Dev {
    bool sensor = false;
    std::vector<uint8_t> mem;
    uint16_t regs[256] = {};
};

struct Model {
    std::mutex mu;
    std::map<uint8_t, Dev> devs;
    smbus_fault fault{};
    uint8_t status = 0, cmd = 0, addr = 0, data0 = 0, data1 = 0;
    int before_left = 0, busy_left = 0;
    bool stuck = false;
    unsigned starts = 0, overlaps = 0;
};

Model &model()
{
    static Model m;
    return m;
}

using card_model::take;

// The device side of one transaction; false when nobody answers.
bool run(Model &m, uint8_t proto)
{
    auto it = m.devs.find(m.addr >> 1);
    if (it == m.devs.end())
        return false;
    Dev &d = it->second;
    bool rd = m.addr & 1;
    bool word = proto == 0x4c;
    if (proto == 0x44) { // send byte: the command port is the data
        if (!d.sensor && !d.mem.empty())
            d.mem[0] = m.cmd;
        return true;
    }
    if (d.sensor) {
        uint16_t &r = d.regs[m.cmd];
        if (rd) {
            m.data0 = word ? r >> 8 : r & 0xff;
            m.data1 = r & 0xff;
        } else {
            r = word ? (uint16_t)(m.data0 << 8 | m.data1) : m.data0;
        }
        return true;
    }
    size_t n = d.mem.size();
    if (!n)
        return true;
    if (rd) {
        m.data0 = d.mem[m.cmd % n];
        if (word)
            m.data1 = d.mem[(m.cmd + 1u) % n];
    } else {
        d.mem[m.cmd % n] = m.data0;
        if (word)
            d.mem[(m.cmd + 1u) % n] = m.data1;
    }
    return true;
}

uint32_t port_read(void *, uint16_t port, int)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    switch (port - 0x4000) {
    case 0:
        if (take(m.before_left))
            return m.status | kBusy;
        // the outcome shows only once the transaction is over
        if (m.stuck || take(m.busy_left))
            return (m.status & ~(kDone | kDevErr | kBusErr | kFailed)) | kBusy;
        return m.status;
    case 3:
        return m.cmd;
    case 4:
        return m.addr;
    case 5:
        return m.data0;
    case 6:
        return m.data1;
    default:
        return 0;
    }
}

void port_write(void *, uint16_t port, int, uint32_t v)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    uint8_t b = (uint8_t)v;
    switch (port - 0x4000) {
    case 0:
        m.status &= (uint8_t)~(b & 0xfe);
        break;
    case 2: {
        if (m.before_left != 0 || m.stuck || m.busy_left != 0)
            m.overlaps++;
        m.starts++;
        m.status &= (uint8_t)~(kDone | kDevErr | kBusErr | kFailed);
        m.busy_left = m.fault.busy_polls;
        if (m.fault.never_done) {
            m.stuck = true;
            break;
        }
        if (take(m.fault.bus_errors))
            m.status |= kBusErr;
        else if (take(m.fault.failed))
            m.status |= kFailed;
        else if (take(m.fault.nack) || !run(m, b))
            m.status |= kDevErr;
        else
            m.status |= kDone;
        break;
    }
    case 3:
        m.cmd = b;
        break;
    case 4:
        m.addr = b;
        break;
    case 5:
        m.data0 = b;
        break;
    case 6:
        m.data1 = b;
        break;
    default:
        break;
    }
}

const sim_port_ops kOps = {port_read, port_write};

} // namespace

extern "C" {

int smbus_model_setup(void)
{
    Model &m = model();
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.devs.clear();
        m.fault = smbus_fault{};
        m.status = m.cmd = m.addr = m.data0 = m.data1 = 0;
        m.before_left = m.busy_left = 0;
        m.stuck = false;
        m.starts = m.overlaps = 0;
    }
    return sim_port_add(0x4000, 7, &kOps, nullptr, "smbus host");
}

void smbus_model_teardown(void)
{
    sim_port_remove(0x4000);
}

uint8_t *smbus_model_add_eeprom(uint8_t addr7, size_t size)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Dev &d = m.devs[addr7 & 0x7f];
    d.sensor = false;
    d.mem.assign(size, 0);
    return d.mem.empty() ? nullptr : d.mem.data();
}

int smbus_model_add_sensor(uint8_t addr7)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Dev &d = m.devs[addr7 & 0x7f];
    d.sensor = true;
    d.mem.clear();
    return 0;
}

void smbus_model_sensor_set(uint8_t addr7, uint8_t reg, uint16_t v)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    auto it = m.devs.find(addr7 & 0x7f);
    if (it != m.devs.end())
        it->second.regs[reg] = v;
}

uint16_t smbus_model_sensor_get(uint8_t addr7, uint8_t reg)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    auto it = m.devs.find(addr7 & 0x7f);
    return it != m.devs.end() ? it->second.regs[reg] : 0;
}

void smbus_model_fault(const struct smbus_fault *f)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.fault = f ? *f : smbus_fault{};
    m.before_left = m.fault.busy_before;
    m.stuck = false;
}

unsigned smbus_model_starts(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.starts;
}

unsigned smbus_model_overlaps(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.overlaps;
}

} // extern "C"
