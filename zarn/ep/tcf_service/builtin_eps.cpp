// The table of built-in processors that zarn-script and the service's
// register_common_EPs read.  It lives in the service's part, the one part
// that links every processor family.
#include <zarn/zarn_builtin_eps.h>

#include <stddef.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_print_ep.h>
#include <zarn/zarn_procfs.h>
#include <zarn/zarn_symresolve.h>
#include <zarn/zarn_sysinfo.h>
#include <zarn/zarn_tcf_service.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_time.h>

namespace {

// The two calls without a status.
int symresolve_register()
{
    symresolve_aggregator_ini();
    return 0;
}

int linux_trace_unregister_ok()
{
    linux_trace_unregister();
    return 0;
}

// Each program's places: {register_at, unregister_at, fatal}.  Only the
// runner offers ostimer and procfs; only the service offers tcf_upload and
// tcf_download, whose streams travel over its TCF channel.  The runner
// cannot go on without the text file provider and the stream reader and
// writer, and at exit unregisters eight of its processors; the service
// goes on past any failure and unregisters nothing.  The symbol-resolution
// operations are no processor: both hand them to the aggregator before it
// registers.
const zarn_builtin_ep rows[] = {
    {"text file provider", text_file_provider_register, text_file_provider_unregister,
     {{1, 0, "cannot register text file provider event processor"}, {5, 0, NULL}}},
    {"file stream reader", zarn_fstream_reader_cfg_register, zarn_fstream_reader_cfg_unregister,
     {{2, 0, "cannot register fstream_reader event processor"}, {2, 0, NULL}}},
    {"file stream writer", zarn_fstream_writer_cfg_register, zarn_fstream_writer_cfg_unregister,
     {{3, 0, "cannot register fstream_writer event processor"}, {3, 0, NULL}}},
    {"realtime", zarn_realtime_ep_register, zarn_realtime_ep_unregister,
     {{4, 2, NULL}, {6, 0, NULL}}},
    {"print", zarn_print_configuration_register, zarn_print_configuration_unregister,
     {{5, 0, NULL}, {4, 0, NULL}}},
    {"timer", zarn_timer_ep_register, zarn_timer_ep_unregister, {{6, 3, NULL}, {9, 0, NULL}}},
    {"timestamp normalizer", zarn_timestamp_normalizer_ep_register,
     zarn_timestamp_normalizer_ep_unregister, {{7, 4, NULL}, {10, 0, NULL}}},
    {"OS timer", zarn_ostimer_cfg_register, zarn_ostimer_cfg_unregister,
     {{8, 5, NULL}, {0, 0, NULL}}},
    {"procfs", procfs_cfg_register, procfs_cfg_unregister, {{9, 6, NULL}, {0, 0, NULL}}},
    {"symbol resolution", symresolve_register, NULL, {{10, 0, NULL}, {1, 0, NULL}}},
    {"zarn_aggregator", zarn_aggregator_ep_register, zarn_aggregator_ep_unregister,
     {{11, 1, NULL}, {13, 0, NULL}}},
    {"linux trace", linux_trace_register, linux_trace_unregister_ok,
     {{12, 7, NULL}, {8, 0, NULL}}},
    {"system info", sysinfo_cfg_register, sysinfo_cfg_unregister, {{13, 8, NULL}, {7, 0, NULL}}},
    {"TCF upload", zarn_tcf_upload_register, NULL, {{0, 0, NULL}, {11, 0, NULL}}},
    {"TCF download", zarn_tcf_download_register, zarn_tcf_download_unregister,
     {{0, 0, NULL}, {12, 0, NULL}}},
};

uint8_t place(const zarn_builtin_ep &row, int program, int unregister)
{
    const zarn_builtin_ep_use &u = row.use[program];
    return unregister ? u.unregister_at : u.register_at;
}

} // namespace

extern "C" const zarn_builtin_ep *zarn_builtin_ep_at(int program, int unregister, uint32_t k)
{
    if (program < 0 || program >= ZARN_BUILTIN_PROGRAMS || k >= sizeof rows / sizeof rows[0])
        return NULL;
    for (const zarn_builtin_ep &row : rows)
        if (place(row, program, unregister) == k + 1)
            return &row;
    return NULL;
}
