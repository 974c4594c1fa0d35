// Unloading twobus while one of its transfers waits inside it for
// boardctl's PMBus lock: refused until the transfer is out.
#include "internal.h"

#include "cctrl_test_util.h"
#include "fatw.h"
#include "fatw_model.h"
#include "fatw_params.h"

#include <chrono>
#include <thread>

using namespace cctrl_test;

namespace {

// Waits for the condition itself; the bound is for a hung run only.
template <class P> bool wait_for(P pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TwobusUnload, RefusedWhileATransferWaitsInside)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(fatw_model_setup(), 0);
        ASSERT_EQ(sim_module_load(BOARDCTL_SO, ""), 0);
        ASSERT_EQ(sim_module_load(TWOBUS_SO, ""), 0);
        auto lock = (int (*)(void))sim_module_symbol("cctrl_lock_pmb_direct");
        auto unlock = (void (*)(void))sim_module_symbol("cctrl_unlock_pmb_direct");
        ASSERT_TRUE(lock && unlock);
        fatw_model_atw_set(FATW_ATW_PMB, 0x56a0, 0x5c);

        ASSERT_EQ(lock(), 0);
        unsigned char b = 0;
        fatw_read_param_t k{};
        k.channel = FATW_CHANNEL_PWRMGMT;
        k.devAddr = 0x20;
        k.cmdReg = 0x1505;
        k.data = &b;
        k.access_size = 1;
        int rc = 1;
        std::thread reader([&] { rc = sys_srv_invoke(SYSSRV_FATW_READ_STUB, &k); });
        // the reader's call holds twobus from the registry until it returns
        bool inside = wait_for([] { return ksim::module_refs("twobus") == 1; });
        int unload_rc = inside ? sim_module_unload("twobus") : 0;
        unlock();
        reader.join();

        ASSERT_TRUE(inside);
        EXPECT_EQ(unload_rc, -EBUSY);
        EXPECT_TRUE(has_printk("twobus: Module is in use"));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(b, 0x5c);
        EXPECT_EQ(sim_module_unload("twobus"), 0);
        EXPECT_EQ(sim_module_unload("boardctl"), 0);
        EXPECT_EQ(sim_violation_count(), 0u);
    });
}

} // namespace
