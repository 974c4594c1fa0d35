// The inspection printers: exact text for a person reading a dump.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <zarn/zarn_dump.h>
#include <zarn/zarn_lock.h>

namespace {

class InspectPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_lib_init(), 0);
        zarn_lock();
        ASSERT_EQ(zarn_instrument_create("w", &ins_), 0);
    }
    void TearDown() override
    {
        zarn_instrument_delete(ins_);
        zarn_unlock();
    }
    zarn_instrument *ins_ = nullptr;
};

TEST_F(InspectPrint, EventDataPrint)
{
    testing::internal::CaptureStdout();
    zarn_event_data_print(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(...)\n");
}

TEST_F(InspectPrint, InstrumentAndSpecPrinters)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_instrument_print(ins_, 0, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Session name:\t\t\tw\n0 instances\n\n"), std::string::npos) << out;
    EXPECT_EQ(zarn_instrument_print(nullptr, 0, 1), 1);
    const zarn_ep_output outs[] = {{"t[x]", 0, 0}};
    zarn_ep_spec sp = {.name = "p", .output_count = 1, .outputs = outs};
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarn_ep_spec_print(&sp, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "namespace:\t\t\tp\n"
              "types string:                   (null)\n"
              "workarea vt string:\t\t(null)\n\n"
              "0 input events\n"
              "\n0 output orthogonal data types\n"
              "\n0 output orthogonal data sets\n"
              "\n1 output events\n"
              "vt string:    t[x]\n"
              "\n\n");
}

} // namespace
