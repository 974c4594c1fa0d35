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

// Each processor once, with what a failed registration does in each
// program ({zarn-script, the service}: NULL goes on without it).  The
// runner cannot go on without the text file provider and the stream reader
// and writer; the service goes on past any failure.  The symbol-resolution
// operations are no processor: both hand them to the aggregator before it
// registers.
const zarn_builtin_ep text_file_provider = {"text file provider", text_file_provider_register,
                                            text_file_provider_unregister,
                                            {{"cannot register text file provider event processor"}, {NULL}}};
const zarn_builtin_ep file_stream_reader = {"file stream reader", zarn_fstream_reader_cfg_register,
                                            zarn_fstream_reader_cfg_unregister,
                                            {{"cannot register fstream_reader event processor"}, {NULL}}};
const zarn_builtin_ep file_stream_writer = {"file stream writer", zarn_fstream_writer_cfg_register,
                                            zarn_fstream_writer_cfg_unregister,
                                            {{"cannot register fstream_writer event processor"}, {NULL}}};
const zarn_builtin_ep realtime = {"realtime", zarn_realtime_ep_register, zarn_realtime_ep_unregister, {}};
const zarn_builtin_ep print = {"print", zarn_print_configuration_register, zarn_print_configuration_unregister, {}};
const zarn_builtin_ep timer = {"timer", zarn_timer_ep_register, zarn_timer_ep_unregister, {}};
const zarn_builtin_ep timestamp_normalizer = {"timestamp normalizer", zarn_timestamp_normalizer_ep_register,
                                              zarn_timestamp_normalizer_ep_unregister, {}};
const zarn_builtin_ep ostimer = {"OS timer", zarn_ostimer_cfg_register, zarn_ostimer_cfg_unregister, {}};
const zarn_builtin_ep procfs = {"procfs", procfs_cfg_register, procfs_cfg_unregister, {}};
const zarn_builtin_ep symbol_resolution = {"symbol resolution", symresolve_register, NULL, {}};
const zarn_builtin_ep aggregator = {"zarn_aggregator", zarn_aggregator_ep_register, zarn_aggregator_ep_unregister,
                                    {}};
const zarn_builtin_ep linux_trace = {"linux trace", linux_trace_register, linux_trace_unregister_ok, {}};
const zarn_builtin_ep system_info = {"system info", sysinfo_cfg_register, sysinfo_cfg_unregister, {}};
const zarn_builtin_ep tcf_upload = {"TCF upload", zarn_tcf_upload_register, NULL, {}};
const zarn_builtin_ep tcf_download = {"TCF download", zarn_tcf_download_register, zarn_tcf_download_unregister,
                                      {}};

// zarn-script registers these, in this order.  Only it offers the OS timer
// and procfs.
const zarn_builtin_ep *const script_registers[] = {
    &text_file_provider, &file_stream_reader, &file_stream_writer, &realtime, &print,
    &timer, &timestamp_normalizer, &ostimer, &procfs, &symbol_resolution,
    &aggregator, &linux_trace, &system_info,
};

// At exit zarn-script unregisters these, in this order.
const zarn_builtin_ep *const script_unregisters[] = {
    &aggregator, &realtime, &timer, &timestamp_normalizer, &ostimer, &procfs, &linux_trace, &system_info,
};

// The service registers these, in this order, and unregisters none.  Only
// it offers tcf_upload and tcf_download, whose streams travel over its TCF
// channel.
const zarn_builtin_ep *const service_registers[] = {
    &symbol_resolution, &file_stream_reader, &file_stream_writer, &print, &text_file_provider,
    &realtime, &system_info, &linux_trace, &timer, &timestamp_normalizer,
    &tcf_upload, &tcf_download, &aggregator,
};

struct order {
    const zarn_builtin_ep *const *rows;
    uint32_t count;
};

template <size_t N> constexpr order order_of(const zarn_builtin_ep *const (&rows)[N]) { return {rows, N}; }

// [program][unregister]
const order orders[ZARN_BUILTIN_PROGRAMS][2] = {
    {order_of(script_registers), order_of(script_unregisters)},
    {order_of(service_registers), {NULL, 0}},
};

} // namespace

extern "C" const zarn_builtin_ep *zarn_builtin_ep_at(int program, int unregister, uint32_t k)
{
    if (program < 0 || program >= ZARN_BUILTIN_PROGRAMS)
        return NULL;
    const order &o = orders[program][unregister ? 1 : 0];
    return k < o.count ? o.rows[k] : NULL;
}
