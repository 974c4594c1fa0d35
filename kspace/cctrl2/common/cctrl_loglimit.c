/* Rate limit of the persistent failure log. */
#include <linux/jiffies.h>
#include "cctrl_priv.h"

DEFINE_SPINLOCK(cpuhog_lock);

/* The oldest of the last eight stamps must be more than the window ago. */
int cctrl_log_ring_ok(struct cctrl_log_ring *r)
{
    unsigned long flags, now = jiffies;
    int ok = 0;

    spin_lock_irqsave(&cpuhog_lock, flags);
    if (now - r->last_log_jiffies[r->last_log_indx] > CCTRL_LOG_WINDOW) {
        r->last_log_jiffies[r->last_log_indx] = now;
        r->last_log_indx = (r->last_log_indx + 1) % CCTRL_LOG_RING;
        ok = 1;
    }
    spin_unlock_irqrestore(&cpuhog_lock, flags);
    return ok;
}

void cctrl_log_ring_reset(struct cctrl_log_ring *r)
{
    memset(r, 0, sizeof(*r));
}
