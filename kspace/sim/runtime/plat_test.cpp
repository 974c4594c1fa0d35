// The service registry, the debug facility and the other platform calls.
#include "runtime_test_util.h"

#include <string>
#include <vector>

namespace {

class Plat : public ksim_test::Runtime {};

struct Call {
    int flag;
    u32 cmd;
    void *data;
};
std::vector<Call> g_calls;
int h_record(caller_flag_t flag, u32 cmd, void *data)
{
    g_calls.push_back(Call{flag, cmd, data});
    return (int)cmd;
}
int h_other(caller_flag_t flag, u32 cmd, void *data) { return 100 + (int)cmd; }

TEST_F(Plat, RegisterInvokeUnregisterRows)
{
    g_calls.clear();
    std::vector<service_tbl_t> rows;
    for (u32 i = 0; i < 40; i++)
        rows.push_back(service_tbl_t{500 + i, i, h_record, "h_record"});
    rows.push_back(service_tbl_t{0x20000071, 0, h_record, "loop"});
    ASSERT_EQ(sys_srv_register_multiple(rows.data(), (int)rows.size()), 0);
    EXPECT_EQ(sim_srv_count(), 41u);
    int x = 0;
    EXPECT_EQ(sys_srv_invoke(507, &x), 7);
    void *u = sim_user_alloc(8);
    EXPECT_EQ(sim_srv_invoke_user(507, 0, u), 7);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].flag, CALLED_FROM_KERNEL_SPACE);
    EXPECT_EQ(g_calls[0].data, &x);
    EXPECT_EQ(g_calls[1].flag, CALLED_FROM_USER_SPACE);
    EXPECT_EQ(g_calls[1].data, u);
    EXPECT_EQ(sys_srv_invoke(0x20000071, nullptr), 0);

    EXPECT_EQ(sys_srv_register_multiple(rows.data(), 1), -EEXIST);
    EXPECT_EQ(sys_srv_unregister_multiple(rows.data(), (int)rows.size()), 0);
    EXPECT_EQ(sim_srv_count(), 0u);
    EXPECT_EQ(sys_srv_invoke(507, &x), -ENODEV);
    EXPECT_EQ(sys_srv_unregister_multiple(rows.data(), 1), -ENOENT);
}

TEST_F(Plat, FakedServiceCallsAreLoggedInOrderWithTheirData)
{
    ASSERT_EQ(sim_srv_fake(783, 0, nullptr, 0), 0);
    ASSERT_EQ(sim_srv_fake(785, 0, nullptr, 0), 0);
    EXPECT_EQ(sys_srv_invoke(783, (void *)0x5), 0);
    EXPECT_EQ(sys_srv_invoke(785, (void *)0x200), 0);
    EXPECT_EQ(sys_srv_invoke(783, nullptr), 0);
    uint32_t id = 0;
    uintptr_t d = 0;
    ASSERT_EQ(sim_srv_fake_log(0, &id, &d), 3u);
    EXPECT_EQ(id, 783u);
    EXPECT_EQ(d, 5u);
    sim_srv_fake_log(1, &id, &d);
    EXPECT_EQ(id, 785u);
    EXPECT_EQ(d, 0x200u);
    sim_srv_fake_log(2, &id, &d);
    EXPECT_EQ(d, 0u);
    sim_srv_fake_log_clear();
    EXPECT_EQ(sim_srv_fake_log(0, nullptr, nullptr), 0u);
}

TEST_F(Plat, RowsAreCheckedBeforeAnyIsRegistered)
{
    service_tbl_t bad[] = {
        {5, 0, h_record, "ok"},
        {1401, 0, h_record, "beyond the plain ids"},
    };
    EXPECT_EQ(sys_srv_register_multiple(bad, 2), -EINVAL);
    EXPECT_EQ(sim_srv_count(), 0u);
    service_tbl_t dup[] = {{5, 0, h_record, "a"}, {5, 1, h_other, "b"}};
    EXPECT_EQ(sys_srv_register_multiple(dup, 2), -EEXIST);
    service_tbl_t nul[] = {{5, 0, nullptr, "a"}};
    EXPECT_EQ(sys_srv_register_multiple(nul, 1), -EINVAL);
    service_tbl_t casey[] = {{0x4000000a, 0, h_record, "case id in a plain table"}};
    EXPECT_EQ(sys_srv_register_multiple(casey, 1), -EINVAL);
    EXPECT_EQ(sys_srv_register_multiple(nullptr, 1), -EINVAL);
    sim_fail("srv_register", 0, 1);
    EXPECT_EQ(sys_srv_register_multiple(dup, 1), -ENOMEM);
    EXPECT_EQ(sim_srv_count(), 0u);
    EXPECT_EQ(sys_srv_invoke(0x7fffffff, nullptr), -ENODEV);
}

TEST_F(Plat, CaseServicesRouteByCaseId)
{
    ASSERT_EQ(sys_srv_register_case(0x4000000a, 1, 1, h_record, "iofpga"), 0);
    ASSERT_EQ(sys_srv_register_case(0x4000000a, 2, 25, h_other, "pmfpga"), 0);
    EXPECT_EQ(sys_srv_register_case(0x4000000a, 2, 25, h_other, "again"), -EEXIST);
    EXPECT_EQ(sys_srv_register_case(17, 2, 25, h_other, "plain id"), -EINVAL);
    EXPECT_EQ(sim_srv_invoke_case(0x4000000a, 1, nullptr), 1);
    EXPECT_EQ(sim_srv_invoke_case(0x4000000a, 25, nullptr), 102);
    EXPECT_EQ(sim_srv_invoke_user(0x4000000a, 25, nullptr), 102);
    EXPECT_EQ(sim_srv_invoke_case(0x4000000a, 2, nullptr), -ENODEV);
    EXPECT_EQ(sys_srv_invoke(0x4000000a, nullptr), -EINVAL); // which case?
    EXPECT_EQ(sys_srv_unregister_case(0x4000000a, 1, 1, h_record), 0);
    EXPECT_EQ(sys_srv_invoke(0x4000000a, nullptr), 102);
    service_tbl_t rows[] = {{0x40000029, 0, h_record, "diag"}};
    EXPECT_EQ(sys_srv_register_case_multiple(rows, 25, 1), 0);
    EXPECT_EQ(sim_srv_registered(0x40000029, 25), 1);
    EXPECT_EQ(sys_srv_unregister_caseMultiServices(rows, 25, 1), 0);
    EXPECT_EQ(sys_srv_unregister_case(0x4000000a, 2, 25, h_other), 0);
    EXPECT_EQ(sim_srv_count(), 0u);
}

std::vector<int> g_order;
int p_ok1(caller_flag_t, u32 cmd, void *) { g_order.push_back(1); return 0; }
int p_fail(caller_flag_t, u32 cmd, void *) { g_order.push_back(2); return -5; }
int p_ok3(caller_flag_t, u32 cmd, void *) { g_order.push_back(3); return 0; }

TEST_F(Plat, PriorityListRunsEveryHandler)
{
    g_order.clear();
    EXPECT_EQ(sys_srv_invoke(SYSSRV_LIST_CARD_OFFLINE, nullptr), -ENODEV);
    ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 30, p_ok3, "c"), 0);
    ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 10, p_ok1, "a"), 0);
    EXPECT_EQ(sys_srv_invoke(SYSSRV_LIST_CARD_OFFLINE, nullptr), 0);
    ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 20, p_fail, "b"), 0);
    EXPECT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 20, p_fail, "b"), -EEXIST);
    EXPECT_EQ(sys_srv_register_priority(5, 0, 20, p_fail, "b"), -EINVAL);
    g_order.clear();
    EXPECT_NE(sys_srv_invoke(SYSSRV_LIST_CARD_OFFLINE, nullptr), 0);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3}));
    char dump[512];
    sim_srv_dump(dump, sizeof dump);
    EXPECT_NE(std::string(dump).find("0x80000000 - 20 0 b"), std::string::npos);
    EXPECT_EQ(sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, p_fail), 0);
    EXPECT_EQ(sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, p_fail), -ENOENT);
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, p_ok1);
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, p_ok3);
}

TEST_F(Plat, FakeOutsideServices)
{
    u8 reply[2] = {0x12, 0x34};
    ASSERT_EQ(sim_srv_fake(385, 0, reply, 2), 0);
    EXPECT_EQ(sim_srv_fake(385, 0, reply, 2), -EEXIST);
    ASSERT_EQ(sim_srv_fake(735, -5, nullptr, 0), 0);
    u8 k[2] = {0, 0};
    EXPECT_EQ(sys_srv_invoke(385, k), 0);
    EXPECT_EQ(k[1], 0x34);
    u8 *u = (u8 *)sim_user_alloc(2);
    EXPECT_EQ(sim_srv_invoke_user(385, 0, u), 0);
    EXPECT_EQ(u[0], 0x12);
    EXPECT_EQ(sim_srv_invoke_user(385, 0, u + 1), -EFAULT); // record too short
    EXPECT_EQ(sys_srv_invoke(735, (void *)1), -5);
    EXPECT_EQ(sim_srv_fake_calls(385), 3);
    sim_srv_fake_remove(385);
    EXPECT_EQ(sys_srv_invoke(385, k), -ENODEV);
}

TEST_F(Plat, DebugAreasCaptureLinesPerElement)
{
    const char *elems[] = {"error", "debug", "info"};
    plend_handle_t h = plend_dbg_init("boardctl_atw", "two-wire", 3, elems);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(plend_getmodname(h), "boardctl_atw");
    EXPECT_EQ(plend_hist_init(h, 81920), 0);
    EXPECT_EQ(plend_hist_init_for_uuid(h, SRVUUID_LIBPLEND, 81920), 0);
    plend_hist_en_dbgelem(h, 100);
    plend_hist_en_dbgelem(h, 102);
    EXPECT_TRUE(plend_is_hist_enabled_for_dbgelem(h, 100));
    EXPECT_FALSE(plend_is_hist_enabled_for_dbgelem(h, 101));
    EXPECT_FALSE(plend_chk_nofilter(h, 101));
    sim_plend_set_nofilter("boardctl_atw", 101, 1);
    EXPECT_TRUE(plend_chk_nofilter(h, 101));
    plend_log_hist_for_dbgelem(h, 100, "ERROR: %s@ %d:bad %d\n", "f", 10, 3);
    plend_log_hist_for_dbgelem(h, 101, "DEBUG: %s@ %d:Card Mode = %d\n", "g", 11, 2);
    EXPECT_EQ(sim_plend_count("boardctl_atw", 100), 1u);
    EXPECT_STREQ(sim_plend_line("boardctl_atw", 101, 0), "DEBUG: g@ 11:Card Mode = 2\n");
    EXPECT_EQ(sim_plend_find("boardctl_atw", -1, "Card Mode = 2"), 1);
    EXPECT_EQ(sim_plend_find(nullptr, -1, "nothing"), -1);
    u8 ev[3] = {1, 2, 3};
    plend_hist_event(h, 9, 3, ev);
    uint32_t id, len;
    const void *pl;
    ASSERT_EQ(sim_plend_event("boardctl_atw", 0, &id, &pl, &len), 0);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(sim_plend_open_areas(), 1);
    plend_dbg_close(h);
    EXPECT_EQ(sim_plend_open_areas(), 0);
    EXPECT_EQ(sim_violation_count(), 0u);
    plend_dbg_close(h);
    plend_log_hist_for_dbgelem(h, 100, "late\n");
    EXPECT_EQ(sim_violation_count(), 2u);
    // A console filter set before the area opens applies to it.
    sim_plend_set_nofilter("twobus", 100, 1);
    const char *te[] = {"Error", "Flow"};
    plend_handle_t t = plend_dbg_init("twobus", "", 2, te);
    EXPECT_TRUE(plend_chk_nofilter(t, 100));
    EXPECT_EQ(sim_plend_area_elems("twobus"), 2);
    // "*" reaches the open areas and the ones opened later
    sim_plend_set_nofilter("*", 101, 1);
    EXPECT_TRUE(plend_chk_nofilter(t, 101));
    plend_handle_t u = plend_dbg_init("later", "", 2, te);
    EXPECT_TRUE(plend_chk_nofilter(u, 101));
    EXPECT_FALSE(plend_chk_nofilter(u, 100));
    plend_dbg_close(t);
    plend_dbg_close(u);
    EXPECT_EQ(sim_plend_area_elems("twobus"), -1);
}

// Module cycles open and close the same areas: the stand-in keeps one
// record per name, each reopened fresh, and stale handles stay checked.
TEST_F(Plat, ReopenedAreasKeepOneRecordPerName)
{
    const char *three[] = {"e", "d", "i"};
    const char *one[] = {"e"};
    plend_handle_t first = nullptr;
    size_t kept_after_one = 0;
    for (int cycle = 0; cycle < 100; cycle++) {
        plend_handle_t a = plend_dbg_init("boardctl_init", "init", cycle ? 1 : 3, cycle ? one : three);
        plend_handle_t b = plend_dbg_init("twobus", "", 1, one);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        if (!cycle) {
            first = a;
            plend_hist_en_dbgelem(a, 102);
            sim_plend_set_nofilter("boardctl_init", 101, 1);
            sim_plend_set_nofilter("boardctl_init", 101, 0);
        } else {
            EXPECT_FALSE(plend_is_hist_enabled_for_dbgelem(a, 102));
            EXPECT_EQ(sim_plend_area_elems("boardctl_init"), 1);
        }
        plend_log_hist_for_dbgelem(a, 100, "cycle %d\n", cycle);
        plend_dbg_close(b);
        plend_dbg_close(a);
        if (!cycle)
            kept_after_one = sim_plend_areas_kept();
    }
    EXPECT_EQ(sim_plend_areas_kept(), kept_after_one);
    EXPECT_EQ(sim_plend_count("boardctl_init", 100), 100u);
    EXPECT_EQ(sim_violation_count(), 0u);
    plend_log_hist_for_dbgelem(first, 100, "late\n");
    ASSERT_EQ(sim_violation_count(), 1u);
    EXPECT_NE(strstr(sim_violation_text(0), "closed debug area boardctl_init"), nullptr);
}

TEST_F(Plat, DebugFacilityInjection)
{
    const char *elems[] = {"e"};
    sim_fail_plend_area("boardctl_atw");
    EXPECT_NE(plend_dbg_init("boardctl_cmn", "", 1, elems), nullptr);
    EXPECT_EQ(plend_dbg_init("boardctl_atw", "", 1, elems), nullptr);
    sim_fail("plend_dbg_init", 0, 1);
    EXPECT_EQ(plend_dbg_init("x", "", 1, elems), nullptr);
    plend_handle_t h = plend_dbg_init("y", "", 1, elems);
    sim_fail("plend_hist_init_for_uuid", 0, 1);
    sim_fail_rc("plend_hist_init_for_uuid", 7);
    EXPECT_EQ(plend_hist_init_for_uuid(h, SRVUUID_LIBPLEND, 1), 7);
    EXPECT_EQ(plend_hist_init_for_uuid(h, SRVUUID_LIBPLEND, 1), 0);
    EXPECT_EQ(sim_plend_open_areas(), 2);
}

TEST_F(Plat, FailureLogWatchdogGsiI2c)
{
    rekl_printk(510, 0, "LPC: %s\n", "x");
    int id, lvl;
    ASSERT_EQ(sim_rekl_count(), 1u);
    EXPECT_STREQ(sim_rekl_text(0, &id, &lvl), "LPC: x\n");
    EXPECT_EQ(id, 510);
    EXPECT_EQ(lvl, 0);

    static welk_wdt_funcs_t f = {[] { return 1; }, [] { return 0; }, [] { return 0; }};
    EXPECT_EQ(welk_reg_wdt_funcs(&f), 0);
    EXPECT_EQ(sim_wdt_funcs(), &f);
    welk_unreg_wdt_funcs();
    EXPECT_EQ(sim_wdt_funcs(), nullptr);

    sim_gsi_result(20, -16);
    EXPECT_EQ(vurm_acpi_register_gsi(nullptr, 16, 0, 1), 16);
    EXPECT_EQ(vurm_acpi_register_gsi(nullptr, 20, 0, 1), -16);
    uint32_t g;
    int tr, po;
    ASSERT_EQ(sim_gsi_count(), 2u);
    ASSERT_EQ(sim_gsi_get(1, &g, &tr, &po), 0);
    EXPECT_EQ(g, 20u);
    EXPECT_EQ(po, 1);

    ASSERT_EQ(sim_i2c_add_mem(0, 0x50, 256), 0);
    u8 w[2] = {0xab, 0xcd}, r[2] = {0, 0};
    EXPECT_EQ(i2c_write(0, 0x50, 0x10, w, 2), 0);
    EXPECT_EQ(i2c_read(0, 0x50, 0x10, r, 2), 0);
    EXPECT_EQ(r[1], 0xcd);
    EXPECT_EQ(i2c_read(0, 0x51, 0, r, 2), -EREMOTEIO);
    EXPECT_EQ(i2c_stats.noack, 1u);
    sim_fail("i2c_read", 0, 2);
    sim_fail_rc("i2c_read", -ETIMEDOUT);
    EXPECT_EQ(i2c_read(0, 0x50, 0, r, 1), -ETIMEDOUT);
    EXPECT_EQ(i2c_read(0, 0x50, 0, r, 1), -ETIMEDOUT);
    EXPECT_EQ(i2c_read(0, 0x50, 0, r, 1), 0);
    EXPECT_EQ(i2c_stats.timeout, 2u);
    EXPECT_EQ(i2c_stats.num_intr, 6u);
}

} // namespace
