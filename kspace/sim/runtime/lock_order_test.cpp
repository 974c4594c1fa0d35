// The declared lock order across modules, and isolated locks.
#include "runtime_test_util.h"

#include <string>
#include <thread>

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

namespace {

class LockOrderNames : public ksim_test::Runtime {};

// Lock names are compared without address-of, casts' parentheses and
// subscripts, however long they are.
TEST_F(LockOrderNames, SpellingsOfOneNameShareItsRank)
{
    const std::string longname = "dev->" + std::string(300, 'x') + "_lock";
    const std::string longfirst = "&" + longname + "[n]";
    const char *order[] = {"&first_lock[0]", "dev->second_lock", longname.c_str()};
    sim_lock_order(order, 3);
    struct Case {
        const char *a, *b;
        const char *fault; // nullptr: the order is kept
    } cases[] = {
        {"first_lock", "(&dev->second_lock)", nullptr},
        {"&(first_lock[i + 1])", "dev->second_lock[3]", nullptr},
        {"dev->second_lock", "&first_lock", "lock order: first_lock taken while holding dev->second_lock"},
        {"(dev->second_lock)", longfirst.c_str(), nullptr},
        {longfirst.c_str(), "first_lock[2]", "lock order: first_lock taken while holding dev->xxx"},
        {"unranked_lock", "first_lock", nullptr},
        {"dev->second_lock", "unranked_lock", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " then " + c.b);
        sim_violation_clear();
        static spinlock_t a, b;
        ksim_spin_lock_init(&a, c.a);
        ksim_spin_lock_init(&b, c.b);
        spin_lock(&a);
        spin_lock(&b);
        spin_unlock(&b);
        spin_unlock(&a);
        EXPECT_EQ(sim_locks_held(), 0);
        if (c.fault)
            EXPECT_TRUE(violated(c.fault));
        else
            EXPECT_EQ(sim_violation_count(), 0u);
    }
}

// A new order replaces the ranks and keeps the isolated locks; locks
// released out of order leave the others held.
TEST_F(LockOrderNames, NewOrderAndReleaseOutOfOrder)
{
    const char *order1[] = {"a_lock", "b_lock", "c_lock"};
    sim_lock_order(order1, 3);
    sim_lock_isolated("lone_lock");
    static spinlock_t a, b, c, lone;
    ksim_spin_lock_init(&a, "a_lock");
    ksim_spin_lock_init(&b, "b_lock");
    ksim_spin_lock_init(&c, "c_lock");
    ksim_spin_lock_init(&lone, "lone_lock");

    spin_lock(&a);
    spin_lock(&c);
    spin_unlock(&a);
    EXPECT_EQ(sim_locks_held(), 1);
    spin_lock(&b);
    EXPECT_TRUE(violated("lock order: b_lock taken while holding c_lock"));
    spin_unlock(&b);
    spin_unlock(&c);
    EXPECT_EQ(sim_locks_held(), 0);

    sim_violation_clear();
    const char *order2[] = {"c_lock", "b_lock"};
    sim_lock_order(order2, 2);
    spin_lock(&c);
    spin_lock(&b);
    spin_lock(&a); // no longer ranked
    spin_unlock(&a);
    spin_unlock(&b);
    EXPECT_EQ(sim_violation_count(), 0u);
    spin_lock(&lone);
    EXPECT_TRUE(violated("lock lone_lock taken while holding c_lock (never held together)"));
    spin_unlock(&lone);
    spin_unlock(&c);
    EXPECT_EQ(sim_locks_held(), 0);
}

// Each thread's held locks are its own.
TEST_F(LockOrderNames, HeldLocksArePerThread)
{
    const char *order[] = {"a_lock", "b_lock"};
    sim_lock_order(order, 2);
    static spinlock_t a, b;
    ksim_spin_lock_init(&a, "a_lock");
    ksim_spin_lock_init(&b, "b_lock");
    spin_lock(&b);
    std::thread t([] {
        spin_lock(&a);
        EXPECT_EQ(sim_locks_held(), 1);
        spin_unlock(&a);
    });
    t.join();
    EXPECT_EQ(sim_locks_held(), 1);
    spin_unlock(&b);
    EXPECT_EQ(sim_violation_count(), 0u);
}

} // namespace
