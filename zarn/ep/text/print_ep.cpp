// print: writes each event as one line of its values, then hands the event
// on to its own sinks in the same dispatch.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_print_ep.h>

namespace {

const zarn_value_print_options k_print_options = {0, 1, 16, -1, 1};

// Held with the stream lock: thread checkers do not see the stream's own
// lock, and print's lines are ordered by this one either way.
pthread_mutex_t g_line_mutex = PTHREAD_MUTEX_INITIALIZER;
// The failure of standard output was reported; cleared once the stream
// is seen without its error flag again.  Under g_line_mutex.
bool g_reported;

// Standard output refused a line (a closed pipe, a full disk): nothing
// print writes can arrive any more, so the run is stopped, as a pipeline
// into head expects, and shows the failure.
void output_failed(zarn_ep_inst *inst, int err)
{
    zarn_ep_kit::error(inst, ZARN_ERR_UNAVAILABLE, "print: cannot write to standard output: %s",
                       strerror(err));
    int taken = zarn_ep_lock_unless_held();
    zarn_ep_inst_state_stopped(inst);
    zarn_ep_unlock_if_taken(taken);
}

void print_handler(void *ud, void **data)
{
    auto *info = static_cast<zarn_event_action_info *>(ud);
    zarn_event *event = info->event;
    // One stream lock per line: lines of several threads never mix, and
    // the calls inside need no lock of their own.
    pthread_mutex_lock(&g_line_mutex);
    flockfile(stdout);
    bool report = false;
    int err = 0;
    if (ferror_unlocked(stdout)) {
        report = !g_reported;
        err = EIO;
    } else {
        g_reported = false;
        errno = 0;
        for (uint32_t i = 0; i < event->n; i++) {
            if (i)
                fputs_unlocked(", ", stdout);
            zarn_value_print(stdout, NULL, event->types[i], data[i], &k_print_options);
        }
        fputc_unlocked('\n', stdout);
        if (ferror_unlocked(stdout)) {
            report = true;
            err = errno ? errno : EIO;
        }
    }
    if (report) {
        g_reported = true;
        // What is still buffered can never be written either.
        __fpurge(stdout);
    }
    funlockfile(stdout);
    pthread_mutex_unlock(&g_line_mutex);
    if (report)
        output_failed(info->inst, err);
}

int print_get_sink_event_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list)
{
    return zarn_ep_kit::pass_on_actions(inst, event, list, print_handler);
}

const char *const print_in[] = {"t[zarn.wildcard]"};
const zarn_ep_input print_inputs[] = {{1, print_in, NULL}};
const zarn_ep_output print_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec print_spec = {
    .name = "print",
    .get_sink_event_actions = print_get_sink_event_actions,
    .types = "S[zarn.wildcard]",
    .input_count = 1,
    .inputs = print_inputs,
    .output_count = 1,
    .outputs = print_outputs,
};

zarn_ep_kit::registration g_registration = {&print_spec, 0};

} // namespace

extern "C" int zarn_print_configuration_register(void) { return g_registration.add(); }

extern "C" int zarn_print_configuration_unregister(void) { return g_registration.remove(); }
