// ini_zarn_config_service: the command table, the worker thread and the
// listeners; register_common_EPs: the processors remote clients can use.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/prctl.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print_ep.h>
#include <zarn/zarn_symresolve.h>
#include <zarn/zarn_sysinfo.h>
#include <zarn/zarn_tcf_service.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_time.h>

#include "service.h"

zarn_event_queue *config_queue;

namespace {

template <zarn_request_fn fn>
void receive(char *token, Channel *c, void *)
{
    config_receive(token, c, fn);
}

struct command_row {
    const char *name;
    ProtocolCommandHandler2 receipt;
};

const command_row commands[] = {
    {"configCreate", receive<cmd_config_create>},
    {"configDelete", receive<cmd_config_delete>},
    {"configStart", receive<cmd_config_start>},
    {"configStop", receive<cmd_config_stop>},
    {"describeConfig", receive<cmd_describe_config>},
    {"describeEp", receive<cmd_describe_ep>},
    {"epConnect", receive<cmd_ep_connect>},
    {"epCreate", receive<cmd_ep_create>},
    {"epDelete", receive<cmd_ep_delete>},
    {"epDisconnect", receive<cmd_ep_disconnect>},
    {"epDynamicTypes", receive<cmd_ep_dynamic_types>},
    {"epInjectEvent", receive<cmd_ep_inject_event>},
    {"epSettingSet", receive<cmd_ep_setting_set>},
    {"eventDisable", receive<cmd_event_disable>},
    {"eventEnable", receive<cmd_event_enable>},
    {"listConfigs", receive<cmd_list_configs>},
    {"listEps", receive<cmd_list_eps>},
    {"getCapabilities", receive<cmd_get_capabilities>},
};

struct ep_row {
    const char *name;
    int (*register_fn)(void);
};

// The processors offered to remote clients, in registration order.
const ep_row common_ep_table[] = {
    {"file stream reader", zarn_fstream_reader_cfg_register},
    {"file stream writer", zarn_fstream_writer_cfg_register},
    {"print", zarn_print_configuration_register},
    {"text file provider", text_file_provider_register},
    {"realtime", zarn_realtime_ep_register},
    {"system info", sysinfo_cfg_register},
    {"linux trace", linux_trace_register},
    {"timer", zarn_timer_ep_register},
    {"timestamp normalizer", zarn_timestamp_normalizer_ep_register},
    {"TCF upload", zarn_tcf_upload_register},
    {"TCF download", zarn_tcf_download_register},
    {"zarn_aggregator", zarn_aggregator_ep_register},
};

void *worker(void *)
{
    if (prctl(PR_SET_NAME, "zarn_tcf_event", 0, 0, 0) != 0)
        perror("Error setting thread name");
    event_loop_run(config_queue);
    return nullptr;
}

}  // namespace

void ini_zarn_config_service(Protocol *protocol)
{
    int st = zarn_lib_init();
    if (st != 0) {
        printf("Error initializing Zarn lib: %s\n", zarn_strerror(st));
        return;
    }
    if (bbuf_init_cap(&config_text_buf, zarn_stdlib_allocator, 256) != 0) {
        printf("Error allocating zarn service buffer: %s\n", zarn_strerror(ZARN_ERR_NOMEM));
        return;
    }
    config_queue = event_queue_create();
    if (!config_queue) {
        fprintf(stderr, "Error initializing event queue\n");
        return;
    }
    for (const command_row &row : commands)
        add_command_handler2(protocol, "Zarn", row.name, row.receipt, nullptr);
    config_owner_ini();
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, worker, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("Error creating Zarn TCF event thread");
        return;
    }
    pthread_detach(thread);
}

void register_common_EPs(void)
{
    zarn_lock();
    symresolve_aggregator_ini();
    for (const ep_row &row : common_ep_table) {
        int rc = row.register_fn();
        if (rc == 0)
            continue;
        fprintf(stderr, "Zarn EP (%s) registration failed: ", row.name);
        if (zarn_error_cur.code) {
            zarn_error_print(&zarn_error_cur, stderr, ": ");
            fputc('\n', stderr);
            zarn_error_clear(&zarn_error_cur);
        } else {
            fprintf(stderr, "%s\n", zarn_strerror(rc));
        }
    }
    zarn_unlock();
}
