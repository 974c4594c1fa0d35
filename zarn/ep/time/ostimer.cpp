// ostimer: a tick event every `interval` microseconds of wall-clock time,
// dispatched from the instance's own worker thread.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "ep_register.h"
#include "time_common.h"
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_time.h>
#include <zarn/zarn_worker.h>

using namespace zarn_time;

namespace {

struct ostimer_state {
    zarn_ep_worker *worker;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    uint32_t seen;
    zarn_event_action_list_handle tick;
    void *data[1];
};

// Longest wait of one tick, so that the deadline cannot overflow a 32-bit
// time_t into the past (which would tick without pause).
const uint64_t MAX_WAIT_SECONDS = 100u * 365u * 24u * 3600u;

ostimer_state *state_of(zarn_ep_inst *inst) { return static_cast<ostimer_state *>(inst->private_); }

uint64_t interval_of(zarn_ep_inst *inst)
{
    void *m = workarea_member(inst, "interval");
    return m ? load_u64(m) : 0;
}

void ostimer_body(void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    ostimer_state *st = state_of(inst);
    uint64_t interval = interval_of(inst);
    pthread_mutex_lock(&st->mutex);
    struct timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        pthread_mutex_unlock(&st->mutex);
        perror("ostimer thread: error getting current time");
        int taken = zarn_ep_lock_unless_held();
        zarn_ep_worker_abort(st->worker);
        zarn_ep_unlock_if_taken(taken);
        return;
    }
    uint64_t secs = interval / 1000000u;
    if (secs > MAX_WAIT_SECONDS)
        secs = MAX_WAIT_SECONDS;
    uint64_t room = (uint64_t)((sizeof(time_t) == 4 ? (uint64_t)INT32_MAX : (uint64_t)INT64_MAX) -
                               (uint64_t)deadline.tv_sec) - 1;
    if (secs > room)
        secs = room;
    deadline.tv_sec += (time_t)secs;
    deadline.tv_nsec += (long)((interval % 1000000u) * 1000u);
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec++;
    }
    // Stop broadcasts under this mutex: checking here closes the window in
    // which its wake-up could come before the wait.
    if (!zarn_ep_worker_isrunning(st->worker)) {
        pthread_mutex_unlock(&st->mutex);
        return;
    }
    int rc = pthread_cond_timedwait(&st->cond, &st->mutex, &deadline);
    pthread_mutex_unlock(&st->mutex);
    if (rc != ETIMEDOUT)
        return;
    zarn_dispatch_event(&st->tick, st->data);
}

void wake(ostimer_state *st)
{
    pthread_mutex_lock(&st->mutex);
    pthread_cond_broadcast(&st->cond);
    pthread_mutex_unlock(&st->mutex);
}

int ostimer_create(zarn_ep_inst *inst)
{
    void *m = workarea_member(inst, "interval");
    if (m && load_u64(m) == 0) {
        fprintf(stderr, "No interval specified, use 1 second as default.\n");
        store_u64(m, 1000000u);
    }
    auto *st = static_cast<ostimer_state *>(private_alloc(inst, sizeof(ostimer_state)));
    if (!st)
        return ZARN_ERR_NOMEM;
    if (pthread_cond_init(&st->cond, NULL) != 0) {
        inst->allocator->free(inst->allocator, st);
        return ZARN_ERR_LOGIC;
    }
    if (pthread_mutex_init(&st->mutex, NULL) != 0) {
        pthread_cond_destroy(&st->cond);
        inst->allocator->free(inst->allocator, st);
        return ZARN_ERR_LOGIC;
    }
    st->data[0] = NULL;
    inst->private_ = st;
    int rc = zarn_ep_worker_create("tAnalysisOstimer", inst, ostimer_body, inst, &st->worker);
    if (rc != 0) {
        pthread_mutex_destroy(&st->mutex);
        pthread_cond_destroy(&st->cond);
        private_free(inst);
        return rc;
    }
    return 0;
}

void ostimer_delete(zarn_ep_inst *inst)
{
    ostimer_state *st = state_of(inst);
    if (!st)
        return;
    zarn_ep_worker_abort(st->worker);
    wake(st);
    zarn_ep_worker_delete(st->worker);
    pthread_mutex_destroy(&st->mutex);
    pthread_cond_destroy(&st->cond);
    zarn_event_action_list_release(&st->tick);
    private_free(inst);
}

int ostimer_start(zarn_ep_inst *inst)
{
    ostimer_state *st = state_of(inst);
    int rc = zarn_ep_worker_start(st->worker);
    if (rc != 0)
        return rc;
    return zarn_ep_worker_wait(st->worker);
}

int ostimer_stop(zarn_ep_inst *inst)
{
    ostimer_state *st = state_of(inst);
    int rc = zarn_ep_worker_stop(st->worker);
    if (rc != 0)
        return rc;
    wake(st);
    return zarn_ep_worker_wait(st->worker);
}

int ostimer_refresh(zarn_ep_inst *inst)
{
    ostimer_state *st = state_of(inst);
    return zarn_ep_inst_refresh_outputs(inst, &st->seen, &st->tick, 1);
}

const zarn_ep_output ostimer_outputs[] = {{"t[zarn_ostimer.ostimer]", 0, 0}};

zarn_ep_spec ostimer_spec = {
    "ostimer",
    ostimer_create,
    ostimer_delete,
    ostimer_start,
    ostimer_stop,
    NULL,
    ostimer_refresh,
    NULL,
    "S[zarn_ostimer.ostimer]N[zarn.output_inst_thread]N[zarn.setting]"
    "S[zarn_ostimer.workarea,v[interval,Q,n[zarn.setting]],n[zarn.output_inst_thread]]",
    "t[zarn_ostimer.workarea]",
    0, NULL,
    1, ostimer_outputs,
    0, NULL,
    NULL, NULL,
    0, NULL,
    {NULL, NULL},
    NULL, NULL,
};

zarn_ep_reg::once g_once = {&ostimer_spec, 0};

} // namespace

extern "C" int zarn_ostimer_cfg_register(void) { return zarn_ep_reg::register_once(g_once); }

extern "C" int zarn_ostimer_cfg_unregister(void) { return zarn_ep_reg::unregister_once(g_once); }
