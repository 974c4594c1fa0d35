// ini_zarn_config_service: the command table, the worker thread and the
// listeners; register_common_EPs: the processors remote clients can use.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/prctl.h>

#include <zarn/zarn_builtin_eps.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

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
    // The service's column of the built-in processors.
    const zarn_builtin_ep *row;
    for (uint32_t k = 0; (row = zarn_builtin_ep_at(ZARN_BUILTIN_SERVICE, 0, k)); k++) {
        int rc = row->register_fn();
        if (rc == 0)
            continue;
        fprintf(stderr, "Zarn EP (%s) registration failed: ", row->name);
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
