// The declared lock order across modules, and isolated locks.
#include "runtime_test_util.h"

namespace {

class LockOrder : public ksim_test::Runtime {};

TEST_F(LockOrder, AcrossModules)
{
    const char *order[] = {"atw_lock", "fatw_sem", "cctrl_pmbio_sem", "reg_lock"};
    sim_lock_order(order, 4);
    sim_lock_isolated("stw_lock");
    static struct semaphore atw_lock, fatw_sem[7], cctrl_pmbio_sem, stw_lock;
    static spinlock_t reg_lock;
    sema_init(&atw_lock, 1);
    sema_init(&fatw_sem[2], 1);
    sema_init(&cctrl_pmbio_sem, 1);
    sema_init(&stw_lock, 1);
    spin_lock_init(&reg_lock);

    down(&atw_lock);
    down(&fatw_sem[2]);
    down(&cctrl_pmbio_sem);
    spin_lock(&reg_lock);
    EXPECT_EQ(sim_locks_held(), 4);
    spin_unlock(&reg_lock);
    up(&cctrl_pmbio_sem);
    up(&fatw_sem[2]);
    up(&atw_lock);
    EXPECT_EQ(sim_violation_count(), 0u);
    EXPECT_EQ(sim_locks_held(), 0);

    down(&cctrl_pmbio_sem);
    down(&fatw_sem[2]);
    EXPECT_TRUE(violated("lock order: fatw_sem taken while holding cctrl_pmbio_sem"));
    up(&fatw_sem[2]);
    up(&cctrl_pmbio_sem);

    sim_violation_clear();
    down(&stw_lock);
    down(&atw_lock);
    EXPECT_TRUE(violated("never held together"));
    up(&atw_lock);
    up(&stw_lock);
}

} // namespace
