#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_builtin_eps.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print_ep.h>
#include <zarn/zarn_procfs.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_sysinfo.h>
#include <zarn/zarn_tcf_service.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_time.h>

namespace {

typedef int (*fn)(void);

struct step {
    const char *name;
    fn call; // NULL: a wrapper, checked by name only
    bool fatal;
};

struct order_case {
    const char *what;
    int program;
    int unregister;
    std::vector<step> steps;
};

// The orders each program is specified to keep.
const order_case k_orders[] = {
    {"zarn-script registers",
     ZARN_BUILTIN_SCRIPT,
     0,
     {{"text file provider", text_file_provider_register, true},
      {"file stream reader", zarn_fstream_reader_cfg_register, true},
      {"file stream writer", zarn_fstream_writer_cfg_register, true},
      {"realtime", zarn_realtime_ep_register, false},
      {"print", zarn_print_configuration_register, false},
      {"timer", zarn_timer_ep_register, false},
      {"timestamp normalizer", zarn_timestamp_normalizer_ep_register, false},
      {"OS timer", zarn_ostimer_cfg_register, false},
      {"procfs", procfs_cfg_register, false},
      {"symbol resolution", NULL, false},
      {"zarn_aggregator", zarn_aggregator_ep_register, false},
      {"linux trace", linux_trace_register, false},
      {"system info", sysinfo_cfg_register, false}}},
    {"zarn-script unregisters",
     ZARN_BUILTIN_SCRIPT,
     1,
     {{"zarn_aggregator", zarn_aggregator_ep_unregister, false},
      {"realtime", zarn_realtime_ep_unregister, false},
      {"timer", zarn_timer_ep_unregister, false},
      {"timestamp normalizer", zarn_timestamp_normalizer_ep_unregister, false},
      {"OS timer", zarn_ostimer_cfg_unregister, false},
      {"procfs", procfs_cfg_unregister, false},
      {"linux trace", NULL, false},
      {"system info", sysinfo_cfg_unregister, false}}},
    {"the service registers",
     ZARN_BUILTIN_SERVICE,
     0,
     {{"symbol resolution", NULL, false},
      {"file stream reader", zarn_fstream_reader_cfg_register, false},
      {"file stream writer", zarn_fstream_writer_cfg_register, false},
      {"print", zarn_print_configuration_register, false},
      {"text file provider", text_file_provider_register, false},
      {"realtime", zarn_realtime_ep_register, false},
      {"system info", sysinfo_cfg_register, false},
      {"linux trace", linux_trace_register, false},
      {"timer", zarn_timer_ep_register, false},
      {"timestamp normalizer", zarn_timestamp_normalizer_ep_register, false},
      {"TCF upload", zarn_tcf_upload_register, false},
      {"TCF download", zarn_tcf_download_register, false},
      {"zarn_aggregator", zarn_aggregator_ep_register, false}}},
    {"the service unregisters", ZARN_BUILTIN_SERVICE, 1, {}},
};

TEST(BuiltinEps, EachProgramKeepsItsOrder)
{
    for (const order_case &c : k_orders) {
        SCOPED_TRACE(c.what);
        uint32_t k = 0;
        for (const step &s : c.steps) {
            const zarn_builtin_ep *row = zarn_builtin_ep_at(c.program, c.unregister, k++);
            ASSERT_NE(row, nullptr) << "no row at place " << k << ", " << s.name << " expected";
            EXPECT_STREQ(row->name, s.name);
            fn got = c.unregister ? row->unregister_fn : row->register_fn;
            ASSERT_NE(got, nullptr) << s.name;
            if (s.call) {
                EXPECT_EQ(got, s.call) << s.name;
            }
            EXPECT_EQ(row->use[c.program].fatal != NULL, s.fatal) << s.name;
        }
        EXPECT_EQ(zarn_builtin_ep_at(c.program, c.unregister, k), nullptr) << "more than expected";
    }
    EXPECT_EQ(zarn_builtin_ep_at(ZARN_BUILTIN_PROGRAMS, 0, 0), nullptr);
    EXPECT_EQ(zarn_builtin_ep_at(-1, 0, 0), nullptr);
}

// The registry lists the most recently registered first: after
// register_common_EPs it shows the service's order backwards.
TEST(BuiltinEps, TheServiceRegistersInItsOrder)
{
    ASSERT_EQ(zarn_lib_init(), 0);
    register_common_EPs();
    const std::vector<std::string> want = {
        "zarn_aggregator", "tcf_download", "tcf_upload", "zarn_timestamp_normalizer",
        "zarn_timer", "linux_trace", "system_info", "zarn_realtime",
        "text_file_provider", "print", "file_stream_writer", "file_stream_reader"};
    std::vector<std::string> got;
    zarn_lock();
    void *it;
    for (zarn_ep_spec *s = zarn_ep_spec_iter_first(&it); s; s = zarn_ep_spec_iter_next(&it))
        got.push_back(s->name);
    zarn_unlock();
    // linux_trace registers only where the kernel's tracing can be used.
    std::vector<std::string> expected = want;
    bool traced = false;
    for (const std::string &n : got)
        traced = traced || n == "linux_trace";
    if (!traced)
        expected.erase(expected.begin() + 5);
    EXPECT_EQ(got, expected);
}

} // namespace
