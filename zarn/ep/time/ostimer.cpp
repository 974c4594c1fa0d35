// ostimer: a tick event every `interval` microseconds of wall-clock time,
// dispatched from the instance's own worker thread.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_time.h>

using namespace zarn_ep_kit;

namespace {

struct ostimer_state {
    worker_thread worker;
    uint32_t seen;
    zarn_event_action_list_handle tick;
    void *data[1];
};

ostimer_state *state_of(zarn_ep_inst *inst) { return private_of<ostimer_state>(inst); }

void ostimer_body(void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    ostimer_state *st = state_of(inst);
    int slept = st->worker.sleep_us(member_uint(inst, "interval", 8));
    if (slept < 0) {
        st->worker.fail(stderr, "ostimer thread: error getting current time: %s\n", strerror(errno));
        return;
    }
    if (slept == 0)
        zarn_dispatch_event(&st->tick, st->data);
}

void ostimer_delete(zarn_ep_inst *inst)
{
    ostimer_state *st = state_of(inst);
    if (!st)
        return;
    st->worker.destroy();
    zarn_event_action_list_release(&st->tick);
    private_delete(inst);
}

int ostimer_create(zarn_ep_inst *inst)
{
    void *m = member(inst, "interval");
    if (m && load_u64(m) == 0) {
        fprintf(stderr, "No interval specified, use 1 second as default.\n");
        store_u64(m, 1000000u);
    }
    ostimer_state *st = private_new<ostimer_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    int rc = st->worker.create("tAnalysisOstimer", inst, ostimer_body, inst);
    if (rc != 0)
        ostimer_delete(inst);
    return rc;
}

int ostimer_start(zarn_ep_inst *inst) { return state_of(inst)->worker.start(); }

int ostimer_stop(zarn_ep_inst *inst) { return state_of(inst)->worker.stop(); }

int ostimer_refresh(zarn_ep_inst *inst)
{
    ostimer_state *st = state_of(inst);
    return zarn_ep_inst_refresh_outputs(inst, &st->seen, &st->tick, 1);
}

const zarn_ep_output ostimer_outputs[] = {{"t[zarn_ostimer.ostimer]", 0, 0}};

zarn_ep_spec ostimer_spec = {
    .name = "ostimer",
    .create = ostimer_create,
    .delete_ = ostimer_delete,
    .start = ostimer_start,
    .stop = ostimer_stop,
    .refresh_output_event_actions = ostimer_refresh,
    .types = "S[zarn_ostimer.ostimer]N[zarn.output_inst_thread]N[zarn.setting]"
             "S[zarn_ostimer.workarea,v[interval,Q,n[zarn.setting]],n[zarn.output_inst_thread]]",
    .workarea = "t[zarn_ostimer.workarea]",
    .output_count = 1,
    .outputs = ostimer_outputs,
};

registration g_registration = {&ostimer_spec, 0};

} // namespace

extern "C" int zarn_ostimer_cfg_register(void) { return g_registration.add(); }

extern "C" int zarn_ostimer_cfg_unregister(void) { return g_registration.remove(); }
