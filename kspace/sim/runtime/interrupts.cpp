// Interrupt lines: handlers requested by modules, and sim_raise_irq running
// them in hard-interrupt context.
#include "internal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ksim {

struct IrqAction {
    irq_handler_t handler;
    void *dev;
    std::string name;
    unsigned long flags;
};
struct IrqLine {
    std::vector<IrqAction> actions;
    int disabled = 0;
};
static std::mutex g_irq_mu;
static std::map<unsigned int, IrqLine> g_irqs;
// Handler runs in progress per (line, device cookie), kept across resets;
// free_irq waits for its device's to end.
static std::map<std::pair<unsigned int, void *>, int> g_running;
static std::condition_variable g_irq_done;

void sweep_interrupts(const void *base, const char *mod)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    for (auto &kv : g_irqs) {
        auto &a = kv.second.actions;
        for (size_t i = 0; i < a.size();) {
            if (in_object((const void *)a[i].handler, base)) {
                violation("%s: interrupt %u handler \"%s\" not freed at unload", mod, kv.first, a[i].name.c_str());
                a.erase(a.begin() + (long)i);
            } else
                i++;
        }
    }
}

void reset_interrupts()
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    g_irqs.clear();
}

} // namespace ksim

using namespace ksim;

extern "C" {

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
    int rc;
    if (should_fail("request_irq", &rc, -EBUSY))
        return rc;
    if (!handler)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_irq_mu);
    IrqLine &l = g_irqs[irq];
    if (!l.actions.empty() && (!(flags & IRQF_SHARED) || !(l.actions[0].flags & IRQF_SHARED)))
        return -EBUSY;
    if ((flags & IRQF_SHARED) && !dev)
        return -EINVAL;
    l.actions.push_back(IrqAction{handler, dev, name ? name : "", flags});
    return 0;
}
void free_irq(unsigned int irq, void *dev)
{
    check_sleep("free_irq");
    std::unique_lock<std::mutex> g(g_irq_mu);
    auto it = g_irqs.find(irq);
    if (it != g_irqs.end()) {
        auto &a = it->second.actions;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i].dev == dev) {
                a.erase(a.begin() + (long)i);
                // A handler running on another CPU ends before free_irq
                // returns; one freeing its own line was reported above and
                // must not wait for itself.
                if (!ctx().hardirq)
                    g_irq_done.wait(g, [&] { return !g_running.count({irq, dev}); });
                return;
            }
    }
    violation("free_irq of interrupt %u with an unknown device cookie", irq);
}
void enable_irq(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    IrqLine &l = g_irqs[irq];
    if (l.disabled > 0)
        l.disabled--;
    else
        violation("enable_irq of interrupt %u that is not disabled", irq);
}
void disable_irq(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    g_irqs[irq].disabled++;
}
void disable_irq_nosync(unsigned int irq) { disable_irq(irq); }

int sim_raise_irq(unsigned int irq)
{
    std::vector<IrqAction> acts;
    {
        std::lock_guard<std::mutex> g(g_irq_mu);
        auto it = g_irqs.find(irq);
        if (it == g_irqs.end() || it->second.actions.empty() || it->second.disabled)
            return -1;
        acts = it->second.actions;
        for (auto &a : acts)
            g_running[{irq, a.dev}]++;
    }
    // ended also when a bounded busy wait unwinds through a handler
    struct Ended {
        unsigned int irq;
        const std::vector<IrqAction> &acts;
        ~Ended()
        {
            {
                std::lock_guard<std::mutex> g(g_irq_mu);
                for (auto &a : acts) {
                    auto r = g_running.find({irq, a.dev});
                    if (--r->second == 0)
                        g_running.erase(r);
                }
            }
            g_irq_done.notify_all();
        }
    } ended{irq, acts};
    Ctx &c = ctx();
    c.hardirq++;
    c.irqoff++;
    int handled = 0;
    for (auto &a : acts)
        if (a.handler((int)irq, a.dev) != IRQ_NONE)
            handled++;
    c.irqoff--;
    c.hardirq--;
    return handled;
}
int sim_irq_handlers(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    auto it = g_irqs.find(irq);
    return it == g_irqs.end() ? 0 : (int)it->second.actions.size();
}

} // extern "C"
