// CPUs: the possible, present and online sets, the CPU id, and each CPU's
// model-specific registers.
#include "internal.h"

#include <map>
#include <mutex>
#include <utility>

extern "C" {
// Models the machine's CPUs as a possible count plus present and online bit masks, and keeps a
// table of register values per CPU. Tests shape this state through the sim_ setters, and the
// kernel-style queries and register calls then answer from it. Register reads and writes go
// through msr_read and msr_write, which check that the CPU is online before looking up the
// register. The masks, the count and the table are guarded by g_cpu_mu.
int nr_cpu_ids = 4;
unsigned int cpu_khz = 2400000;
}

namespace ksim {

struct Msr {
    uint64_t value = 0;
    bool fault = false;
};
static std::mutex g_cpu_mu;
static int g_possible = 4;
static uint64_t g_present = 0xf, g_online = 0xf;
// Keyed by CPU and register number. A register with no entry behaves like a faulting one, so a
// test must call sim_msr_set() before a read or write can succeed.
static std::map<std::pair<int, uint32_t>, Msr> g_msrs;

void reset_cpus()
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    g_possible = 4;
    g_present = g_online = 0xf;
    nr_cpu_ids = 4;
    cpu_khz = 2400000;
    g_msrs.clear();
}

} // namespace ksim

using namespace ksim;

extern "C" {

unsigned int num_online_cpus(void)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (unsigned)__builtin_popcountll(g_online);
}
unsigned int num_possible_cpus(void)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (unsigned)g_possible;
}
unsigned int num_present_cpus(void)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (unsigned)__builtin_popcountll(g_present);
}
int cpu_online(unsigned int cpu)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return cpu < 64 && ((g_online >> cpu) & 1);
}
int cpu_present(unsigned int cpu)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return cpu < 64 && ((g_present >> cpu) & 1);
}
int cpu_possible(unsigned int cpu)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (int)cpu < g_possible;
}
int smp_processor_id(void) { return 0; }
// The id is always 0, but preemption stays disabled until put_cpu(), so the two calls must be
// paired.
int get_cpu(void)
{
    preempt_disable();
    return 0;
}
void put_cpu(void) { preempt_enable(); }

void sim_cpus(int possible, uint64_t present, uint64_t online)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    if (possible < 1)
        possible = 1;
    if (possible > 64)
        possible = 64;
    g_possible = possible;
    // Shifting a 64-bit value by 64 is undefined, so 64 CPUs get their own case. For 4 CPUs the
    // mask is 0xf.
    uint64_t mask = possible == 64 ? ~0ULL : ((1ULL << possible) - 1);
    g_present = present & mask;
    // Keeps online a subset of present: with present 0x7 and online 0xf, CPU 3 is dropped and
    // online becomes 0x7.
    g_online = online & g_present;
    nr_cpu_ids = possible;
}
void sim_msr_set(int cpu, uint32_t msr, uint64_t value)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    g_msrs[{cpu, msr}] = Msr{value, false};
}
void sim_msr_fault(int cpu, uint32_t msr)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    g_msrs[{cpu, msr}] = Msr{0, true};
}
void sim_set_cpu_khz(unsigned int khz) { cpu_khz = khz; }

// 0, -ENXIO (CPU not online), -EIO (the register faults)
static int msr_read(unsigned int cpu, u32 msr, u64 *v)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    if (cpu >= 64 || !((g_online >> cpu) & 1))
        return -ENXIO;
    auto it = g_msrs.find({(int)cpu, msr});
    if (it == g_msrs.end() || it->second.fault)
        return -EIO;
    *v = it->second.value;
    return 0;
}
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 *lo, u32 *hi)
{
    // Starts at 0 so that a failed read leaves both halves 0 rather than their old contents.
    u64 v = 0;
    int rc = msr_read(cpu, msr, &v);
    *lo = (u32)v;
    *hi = (u32)(v >> 32);
    return rc;
}
// A fault is reported as a violation and then returned as 0, with both halves 0. An offline CPU
// still gives -ENXIO, without a report.
int rdmsr_on_cpu(unsigned int cpu, u32 msr, u32 *lo, u32 *hi)
{
    u64 v = 0;
    int rc = msr_read(cpu, msr, &v);
    if (rc == -EIO)
        violation("unchecked read of faulting MSR 0x%x on CPU %u (general protection fault)", msr, cpu);
    *lo = (u32)v;
    *hi = (u32)(v >> 32);
    return rc == -EIO ? 0 : rc;
}
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr, u64 *v)
{
    *v = 0;
    return msr_read(cpu, msr, v);
}
static int msr_write(unsigned int cpu, u32 msr, u64 v)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    if (cpu >= 64 || !((g_online >> cpu) & 1))
        return -ENXIO;
    auto it = g_msrs.find({(int)cpu, msr});
    if (it == g_msrs.end() || it->second.fault)
        return -EIO;
    // Writes change only registers that already have an entry; they do not create one.
    it->second.value = v;
    return 0;
}
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 lo, u32 hi)
{
    return msr_write(cpu, msr, ((u64)hi << 32) | lo);
}
int wrmsr_on_cpu(unsigned int cpu, u32 msr, u32 lo, u32 hi)
{
    int rc = msr_write(cpu, msr, ((u64)hi << 32) | lo);
    if (rc == -EIO)
        violation("unchecked write of faulting MSR 0x%x on CPU %u (general protection fault)", msr, cpu);
    return rc == -EIO ? 0 : rc;
}
int ksim_rdmsr_safe(u32 msr, u32 *lo, u32 *hi) { return rdmsr_safe_on_cpu(0, msr, lo, hi); }
int ksim_rdmsrl_safe(u32 msr, u64 *v) { return rdmsrl_safe_on_cpu(0, msr, v); }

} // extern "C"
