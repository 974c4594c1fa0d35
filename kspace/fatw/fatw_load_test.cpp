// The module objects: twobus needs boardctl's exports, loads after it, and
// unloads and reloads cleanly.
#include "cctrl_test_util.h"
#include "fatw_model.h"
#include "fatw.h"

using namespace cctrl_test;

namespace {

TEST(Twobus, LoadAfterBoardctlUnloadAndReload)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(fatw_model_setup(), 0);
        // boardctl's exports are missing
        EXPECT_NE(sim_module_load(TWOBUS_SO, ""), 0);
        EXPECT_EQ(sim_module_count(), 0u);
        ASSERT_EQ(sim_module_load(BOARDCTL_SO, ""), 0);
        ASSERT_EQ(sim_module_load(TWOBUS_SO, ""), 0);
        EXPECT_EQ(card_reg(6, 0x0), 0x08000003u);
        EXPECT_EQ(sim_module_info("twobus", "license"), nullptr) << "twobus declares no licence string";
        // boardctl stays while twobus links against it
        EXPECT_EQ(sim_module_unload("boardctl"), -EBUSY);
        EXPECT_TRUE(sim_printk_find(0, "boardctl: Module is in use by: twobus") >= 0);
        EXPECT_EQ(sim_module_unload("twobus"), 0);
        ASSERT_EQ(sim_module_load(TWOBUS_SO, ""), 0);
        // the exported transfer runs over boardctl's loaded object
        typedef int (*rd_fn)(fatw_channel_t, unsigned char, unsigned short, unsigned char *);
        rd_fn rd = (rd_fn)sim_module_symbol("fatw_read");
        ASSERT_NE(rd, nullptr);
        fatw_model_atw_set(FATW_ATW_PMB, 0x56a0, 0x5c);
        unsigned char b = 0;
        EXPECT_EQ(rd(FATW_CHANNEL_PWRMGMT, 0x20, 0x1505, &b), 0);
        EXPECT_EQ(b, 0x5c);
        EXPECT_EQ(sim_module_unload("twobus"), 0);
        EXPECT_EQ(sim_module_unload("boardctl"), 0);
        EXPECT_EQ(sim_plend_open_areas(), 0);
    });
}

} // namespace
