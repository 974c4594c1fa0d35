// The /proc tree: its shape per chassis, the exact texts of the dumps
// against fixtures, the 4095-character limit, and the `registers`
// commands with their refusals.
#include "sw_test_util.h"

using namespace cctrl_test;
using namespace sw_test;

namespace {

const char *const kDir = "obru/hw/eobc_supsw";

void load(int slotnum = 8)
{
    card(slotnum);
    ASSERT_EQ(mgmtswitch_init_module(), 0);
    sim_printk_clear();
}

std::string ls(const char *dir)
{
    char out[4096];
    long n = sim_proc_list(dir, out, sizeof out);
    return n < 0 ? "ERR" : std::string(out);
}

// Whole MAC-table entry lines (8 digits, ") " and 63 more characters up to
// the next line or the end); -1 when one is cut short.
int count_entries(const std::string &t)
{
    int n = 0;
    for (size_t at = t.find(") 1  "); at != std::string::npos; at = t.find(") 1  ", at + 1)) {
        size_t next = t.find('\n', at);
        size_t len = (next == std::string::npos ? t.size() : next) - (at - 8);
        if (len != 73)
            return -1;
        n++;
    }
    return n;
}

std::string fixture(const char *name)
{
    return slurp(std::string(SW_TESTDATA) + "/" + name);
}

TEST(SwitchProc, TreeShapePerChassisAndModes)
{
    in_child([] {
        load(0); // 9-slot chassis
        EXPECT_EQ(ls("obru/hw/eobc_supsw/ports"),
                  "0444 cpu\n0444 cmp\n0444 sup2sup\n0444 lc3\n0444 lc4\n0444 lc5\n0444 lc6\n0444 lc7\n0444 lc8\n"
                  "0444 lc9\n");
        EXPECT_EQ(ls(kDir), "0444 mac_tbl\n0444 mirror_tbl\n0444 trunk_tbl\n0444 vlan_tbl\n0444 vlan_trans_tbl\n"
                            "0444 registers\n0555 ports/\n");
        // the default mode: readable by all; registers written by root only
        EXPECT_EQ(sim_proc_mode("obru/hw/eobc_supsw/registers"), 0100444);
        EXPECT_EQ(proc_write("obru/hw/eobc_supsw/registers", "h"), 1);
        sim_task_set_capable(0);
        EXPECT_EQ(proc_write("obru/hw/eobc_supsw/registers", "h"), -13);
        EXPECT_EQ(proc_write("obru/hw/eobc_supsw/mac_tbl", "h"), -13);
        sim_task_set_capable(1);
        done();
        EXPECT_EQ(ls("obru/hw"), "");
    });
    in_child([] {
        load(8); // 18-slot chassis
        std::string want = "0444 cpu\n0444 cmp\n";
        for (int s : {11, 12, 13, 14, 15, 16, 17, 18})
            want += "0444 lc" + std::to_string(s) + "\n";
        want += "0444 sup2sup\n";
        for (int s = 1; s <= 8; s++)
            want += "0444 lc" + std::to_string(s) + "\n";
        EXPECT_EQ(ls("obru/hw/eobc_supsw/ports"), want);
        done();
    });
}

TEST(SwitchProc, FailedCreationRemovesWhatWasMade)
{
    for (int skip : {0, 3, 8, 12}) {
        in_child([skip] {
            card(8);
            ASSERT_EQ(sim_fail("proc_create", skip, 1), 0);
            ASSERT_EQ(mgmtswitch_init_module(), 0);
            EXPECT_FALSE(sim_proc_exists(kDir)) << skip;
            EXPECT_EQ(sim_srv_registered(856, 0), 0);
            done();
        });
    }
}

TEST(SwitchProc, RegistersTextMatchesFixture)
{
    in_child([] {
        load();
        const uint32_t regs[17] = {0x01800004, 0x01850000, 0x01800C80, 0x01800C00, 0x01800C10, 0x01800C20,
                                   0x01800C30, 0x01810C80, 0x01810C00, 0x01810C10, 0x01810C20, 0x01810C30,
                                   0x03000000, 0x03000020, 0x03000024, 0x03000030, 0x03000058};
        for (int i = 0; i < 17; i++)
            switch_model_reg_set(regs[i], 0x11110000u + (uint32_t)i);
        switch_model_stall(1, 0x03000030);
        EXPECT_EQ(proc("obru/hw/eobc_supsw/registers"), fixture("registers_read.txt"));
        switch_model_stall(0, 0);
        done();
    });
}

TEST(SwitchProc, VlanDumpsAfterBringUp)
{
    in_child([] {
        load();
        EXPECT_EQ(proc("obru/hw/eobc_supsw/vlan_trans_tbl"), fixture("vlan_trans_after_bringup.txt"));
        std::string first = proc("obru/hw/eobc_supsw/vlan_tbl", 7);
        EXPECT_EQ(first.find("\n== HW VLAN TABLE READ (dev 0)===\n"), 0u);
        EXPECT_NE(first.find("\n0001)  0000   1  1  0  0  0  0   00ffbfc2    00000000\n"), std::string::npos);
        EXPECT_NE(first.find("\n0002)  0001   1  1  0  0  0  0   00000001    00000000\n"), std::string::npos);
        EXPECT_NE(first.find("\n0004)  0003   1  1  0  0  0  0   00ff3fc1    00000000\n"), std::string::npos);
        EXPECT_NE(first.find("\nEnd of table - Number of entries : 4\n"), std::string::npos);
        EXPECT_NE(first.find("\nTagMember    : all the ports that are taged in that vlan\n"), std::string::npos);
        std::string second = proc("obru/hw/eobc_supsw/vlan_tbl");
        EXPECT_EQ(second.find("\nvid          : The vid number\n"), std::string::npos);
        EXPECT_EQ(second, first.substr(0, second.size()));
        done();
    });
}

TEST(SwitchProc, MacTableEntriesLegendAndLimit)
{
    in_child([] {
        load();
        // bring-up's 73 entries need more than one 4096-byte read: the
        // reader gets every entry whole, then the summary and the legend,
        // in reads of any size
        std::string t = proc("obru/hw/eobc_supsw/mac_tbl");
        EXPECT_GT(t.size(), 4095u);
        EXPECT_EQ(t.find("\n=== HW MAC TABLE READ dev 0 (adr 0x6100000) ==="), 0u);
        EXPECT_EQ(count_entries(t), 73);
        EXPECT_NE(t.find("\nEnd of table - Number of entries : 73   ,73 valid ,0 skip ,0 Aged\nVa   :  valid"),
                  std::string::npos);
        EXPECT_EQ(t.substr(t.size() - 16), "\nRS   :  RxSniff");
        std::string again = proc("obru/hw/eobc_supsw/mac_tbl", 7);
        EXPECT_EQ(again, t.substr(0, t.find("\nVa   :  valid")));
        // a table of two entries written through the message registers
        switch_model_reset();
        GT_MAC_ENTRY e{};
        e.mac[4] = 0x10;
        e.mac[5] = 0x01;
        e.port = 15;
        e.vlanId = 1;
        ASSERT_EQ(gfdbAddMacEntry(&e, true), 0);
        e.mac[4] = 0x0A;
        e.mac[5] = 0x00;
        e.vlanId = 2;
        ASSERT_EQ(gfdbAddMacEntry(&e, false), 0);
        uint8_t m1[6] = {0, 0, 0, 0, 0x10, 0x01}, m2[6] = {0, 0, 0, 0, 0x0A, 0x00};
        int i1 = switch_model_fdb_find(m1, 1, nullptr, nullptr), i2 = switch_model_fdb_find(m2, 2, nullptr, nullptr);
        ASSERT_GE(i1, 0);
        ASSERT_GE(i2, 0);
        char l1[128], l2[128];
        snprintf(l1, sizeof l1, "\n%08d) 1  0  1  0  0001  000000001001  15  003  0  0  1  0  0  0  0  0", i1);
        snprintf(l2, sizeof l2, "\n%08d) 1  0  1  0  0002  000000000a00  15  003  0  0  0  0  0  0  0  0", i2);
        std::string rows = i1 < i2 ? std::string(l1) + l2 : std::string(l2) + l1;
        std::string want = "\n=== HW MAC TABLE READ dev 0 (adr 0x6100000) ==="
                           "\n        ) Va Sk Ag Tr Vid       MAC       Pt  Vidx Sp Dp St Mc L3 DC SC RS" +
                           rows + "\nEnd of table - Number of entries : 2   ,2 valid ,0 skip ,0 Aged";
        // the legend went with the first, overflowing, read
        EXPECT_EQ(proc("obru/hw/eobc_supsw/mac_tbl", 5), want);
        no_violations();
        done();
    });
    in_child([] {
        layer();
        ASSERT_EQ(eobc_supsw_setup_proc_entries(0), 0);
        for (int i = 0; i < 3; i++) {
            uint8_t mac[6] = {0x02, 0, 0, 0, 0, (uint8_t)i};
            switch_model_fdb_add(mac, 5, 3, 0);
        }
        std::string t = proc("obru/hw/eobc_supsw/mac_tbl");
        EXPECT_NE(t.find("\nEnd of table - Number of entries : 3   ,3 valid ,0 skip ,0 Aged"), std::string::npos) << t;
        EXPECT_NE(t.find("\nVa   :  valid\nSk   :  skip"), std::string::npos);
        EXPECT_NE(t.find("\nRS   :  RxSniff"), std::string::npos);
        EXPECT_EQ(proc("obru/hw/eobc_supsw/mac_tbl").find("\nVa   :  valid"), std::string::npos);
        // 1,203 entries: the first 1000 are shown, all are counted
        for (int i = 0; i < 1200; i++) {
            uint8_t mac[6] = {0x02, 0, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
            switch_model_fdb_add(mac, 6, 3, 0);
        }
        t = proc("obru/hw/eobc_supsw/mac_tbl");
        EXPECT_EQ(count_entries(t), 1000);
        EXPECT_NE(t.find("\nEnd of table - Number of entries : 1000   ,1203 valid ,0 skip ,0 Aged"
                         "\n=== Display only the first 1000 entries ==="),
                  std::string::npos);
        eobc_supsw_setup_proc_entries(1);
        EXPECT_FALSE(sim_proc_exists(kDir));
        no_violations();
        done();
    });
}

// A chip that cannot be read ends the MAC-table scan at the first entry
// that fails, rather than trying all 8192 entries (with a stuck SMI
// status, 10 s a read and days in all, while the reader cannot be killed
// and unloading waits for it).
TEST(SwitchProc, MacTableScanEndsAtAnUnreadableEntry)
{
    in_child([] {
        load();
        mdio_fault f{};
        f.no_data = -1;
        mdio_model_fault(0, &f);
        unsigned before = mdio_model_commands(0);
        uint64_t t0 = sim_time_us();
        std::string t = proc("obru/hw/eobc_supsw/mac_tbl");
        unsigned reads = mdio_model_commands(0) - before;
        EXPECT_LT(sim_time_us() - t0, 60u * 1000 * 1000);
        // the four words of entry 0, each an address and a data command
        EXPECT_LE(reads, 4u * 8) << reads;
        EXPECT_EQ(t, "\n=== HW MAC TABLE READ dev 0 (adr 0x6100000) ==="
                     "\nERROR in index : 0\n"
                     "\nMAC table Empty. \n"
                     "\nEnd of table - Number of entries : 0   ,0 valid ,0 skip ,0 Aged" +
                         t.substr(t.find("\nVa   :  valid")));
        // the chip answers again: the whole table is back
        mdio_fault none{};
        mdio_model_fault(0, &none);
        t = proc("obru/hw/eobc_supsw/mac_tbl");
        EXPECT_EQ(count_entries(t), 73);
        EXPECT_EQ(t.find("ERROR"), std::string::npos);
        done();
    });
}

TEST(SwitchProc, PortFileTextMatchesFixture)
{
    in_child([] {
        load();
        for (unsigned c = 0; c < 30; c++) {
            unsigned word = c == 0 ? 0 : c <= 13 ? c + 1 : c + 2;
            switch_model_mib_set(16, word, 100 + c);
        }
        switch_model_mib_set(16, 1, 0);
        switch_model_mib_set(16, 15, 0);
        EXPECT_EQ(proc("obru/hw/eobc_supsw/ports/lc1"), fixture("port16_counters.txt"));
        switch_model_stall(1, internalGcntGetCounterAddress(16, 5));
        EXPECT_EQ(proc("obru/hw/eobc_supsw/ports/lc1"), "Error getting counters\n");
        switch_model_stall(0, 0);
        // no buffer for the dump
        ASSERT_EQ(sim_fail("kmalloc", 0, 1), 0);
        EXPECT_EQ(proc("obru/hw/eobc_supsw/ports/lc1"), "ERR -12");
        sim_fail_clear();
        done();
    });
}

TEST(SwitchProc, RegistersCommands)
{
    in_child([] {
        load();
        const char *const f = "obru/hw/eobc_supsw/registers";
        struct Case {
            std::string in;
            const char *log; // nullptr: no line
        } cases[] = {
            {"h", "registers_write: health_monitor_on = 0"},
            {"h\n", "registers_write: health_monitor_on = 1"},
            {"d", "registers_write: debug_monitor_on = 1"},
            {"d", "registers_write: debug_monitor_on = 0"},
            {"C", "registers_write: clered all counters"},
            {"c 17", "registers_write: clered port 23 counters"},
            {"c 18", nullptr},
            {"w 3000024 1234", "registers_write: hwPpWriteRegister(0x3000024,0x1234)"},
            {"w 3000024", nullptr},
            {"r 3000024", "registers_write: hwPpReadRegister(0x3000024) = 0x1234"},
            {"f 1 10 20 30", "registers_write: port profile 1 buf_limit 16 xoff 32 xon 48"},
            {"e 5 1", "registers_write: gprtPortEnable(5, TRUE)"},
            {"e 5 0", "registers_write: gprtPortEnable(5, FALSE)"},
            {"e 5", nullptr},
            {"", nullptr},
            {"z 1 2", nullptr},
            {std::string(200, 'w'), nullptr},
            // longer than the command buffer: refused whole, not acted on
            // with its numbers cut short
            {"w" + std::string(52, ' ') + "3000024 12345678", nullptr},
            {"c" + std::string(61, ' ') + "17", nullptr},
        };
        for (const Case &c : cases) {
            sim_printk_clear();
            EXPECT_EQ(proc_write(f, c.in), (long)c.in.size()) << c.in;
            if (c.log) {
                EXPECT_TRUE(has_printk(c.log)) << c.in;
            } else {
                EXPECT_EQ(sim_printk_count(), 0u) << c.in;
            }
            if (c.in == "f 1 10 20 30") {
                EXPECT_EQ(switch_model_reg(0x03000024), 0x01008030u);
            }
            if (c.in.size() > 63 && c.in[0] == 'w') {
                EXPECT_EQ(switch_model_reg(0x03000024), 0x01008030u);
            }
            if (c.in == "e 5 1") {
                EXPECT_EQ(switch_model_reg(internalGprtGetRegAddress(5, 0)) & 1, 1u);
            }
        }
        // a copy that faults is reported, not counted as written
        ASSERT_EQ(sim_fail("copy_from_user", 0, 1), 0);
        EXPECT_EQ(proc_write(f, "h"), -14);
        sim_fail_clear();
        no_violations();
        done();
    });
}

} // namespace
