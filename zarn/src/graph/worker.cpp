// Worker threads: a six-state request protocol on one atomic word, with
// every change announced on the library's notification condition.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <zarn/zarn_atomic.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_worker.h>

namespace {

const size_t NAME_MAX_LEN = 255;

const char *state_text(uint32_t st)
{
    switch (st) {
    case ZARN_WORKER_IDLE:
        return "idle";
    case ZARN_WORKER_START_REQUESTED:
        return "starting";
    case ZARN_WORKER_RUNNING:
        return "running";
    case ZARN_WORKER_STOP_REQUESTED:
        return "stopping";
    case ZARN_WORKER_EXIT_REQUESTED:
        return "ending";
    }
    return "ended";
}

void *worker_main(void *p)
{
    auto *w = static_cast<zarn_ep_worker *>(p);
    if (prctl(PR_SET_NAME, (unsigned long)w->name, 0, 0, 0) != 0)
        perror("Error setting thread name");
    for (;;) {
        if (zarn_atomic_get(&w->state) == ZARN_WORKER_RUNNING) {
            w->body(w->arg);
            continue;
        }
        zarn_lock();
        uint32_t st = zarn_atomic_get(&w->state);
        switch (st) {
        case ZARN_WORKER_RUNNING:
            break;
        case ZARN_WORKER_IDLE:
            zarn_notify_wait();
            break;
        case ZARN_WORKER_START_REQUESTED:
        case ZARN_WORKER_STOP_REQUESTED:
            if (!w->aborted) {
                zarn_atomic_set(&w->state, st == ZARN_WORKER_START_REQUESTED
                                               ? (uint32_t)ZARN_WORKER_RUNNING
                                               : (uint32_t)ZARN_WORKER_IDLE);
                zarn_notify_signal();
                if (st == ZARN_WORKER_START_REQUESTED)
                    zarn_ep_inst_state_started(w->inst);
                else
                    zarn_ep_inst_state_stopped(w->inst);
                break;
            }
            zarn_ep_inst_state_stopped(w->inst);
            zarn_atomic_set(&w->state, (uint32_t)ZARN_WORKER_EXITED);
            zarn_notify_signal();
            zarn_unlock();
            return NULL;
        default:
            // Exit requested, or a word no request makes: end the thread
            // rather than spin on the lock.
            zarn_atomic_set(&w->state, (uint32_t)ZARN_WORKER_EXITED);
            zarn_notify_signal();
            zarn_unlock();
            return NULL;
        }
        zarn_unlock();
    }
}

} // namespace

extern "C" {

int zarn_ep_worker_create(const char *name, zarn_ep_inst *inst, zarn_ep_worker_body body,
                          void *arg, zarn_ep_worker **out)
{
    *out = NULL;
    char defname[NAME_MAX_LEN + 1];
    if (!name) {
        const char *sn = inst && inst->spec && inst->spec->name ? inst->spec->name : "";
        snprintf(defname, sizeof defname, "%s-worker", sn);
        name = defname;
    }
    size_t len = strnlen(name, NAME_MAX_LEN);
    zarn_allocator *a = inst ? inst->allocator : NULL;
    if (!a)
        return ZARN_ERR_NOMEM;
    auto *w = static_cast<zarn_ep_worker *>(a->alloc(a, sizeof(zarn_ep_worker) + len + 1));
    if (!w)
        return ZARN_ERR_NOMEM;
    w->inst = inst;
    w->body = body;
    w->arg = arg;
    w->state = ZARN_WORKER_IDLE;
    w->aborted = 0;
    memcpy(w->name, name, len);
    w->name[len] = '\0';
    int rc = pthread_create(&w->thread, NULL, worker_main, w);
    if (rc != 0) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot start worker thread %s", w->name);
        zarn_error_set_errno(NULL, rc);
        a->free(a, w);
        return ZARN_ERR_LOGIC;
    }
    *out = w;
    return 0;
}

int zarn_ep_worker_start(zarn_ep_worker *w)
{
    zarn_assert(zarn_islocked());
    uint32_t st = zarn_atomic_get(&w->state);
    if (st == ZARN_WORKER_START_REQUESTED || st == ZARN_WORKER_RUNNING)
        return 0;
    if (st != ZARN_WORKER_IDLE || w->aborted) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "worker %s cannot start: it is %s", w->name,
                       w->aborted ? "aborted" : state_text(st));
        return ZARN_ERR_LOGIC;
    }
    zarn_atomic_set(&w->state, (uint32_t)ZARN_WORKER_START_REQUESTED);
    zarn_notify_signal();
    return 0;
}

int zarn_ep_worker_stop(zarn_ep_worker *w)
{
    zarn_assert(zarn_islocked());
    uint32_t st = zarn_atomic_get(&w->state);
    if (st == ZARN_WORKER_RUNNING) {
        zarn_atomic_set(&w->state, (uint32_t)ZARN_WORKER_STOP_REQUESTED);
        zarn_notify_signal();
        return 0;
    }
    if (st == ZARN_WORKER_IDLE || st == ZARN_WORKER_STOP_REQUESTED)
        return 0;
    zarn_error_set(NULL, ZARN_ERR_LOGIC, "worker %s cannot stop: it is %s", w->name, state_text(st));
    return ZARN_ERR_LOGIC;
}

int zarn_ep_worker_wait(zarn_ep_worker *w)
{
    zarn_assert(zarn_islocked());
    for (;;) {
        uint32_t st = zarn_atomic_get(&w->state);
        if (st != ZARN_WORKER_START_REQUESTED && st != ZARN_WORKER_STOP_REQUESTED &&
            st != ZARN_WORKER_EXIT_REQUESTED)
            return 0;
        zarn_notify_wait();
    }
}

void zarn_ep_worker_abort(zarn_ep_worker *w)
{
    zarn_assert(zarn_islocked());
    uint32_t st = zarn_atomic_get(&w->state);
    if (st == ZARN_WORKER_IDLE)
        zarn_atomic_set(&w->state, (uint32_t)ZARN_WORKER_EXIT_REQUESTED);
    else if (st == ZARN_WORKER_RUNNING)
        zarn_atomic_set(&w->state, (uint32_t)ZARN_WORKER_STOP_REQUESTED);
    w->aborted = 1;
    zarn_notify_signal();
}

void zarn_ep_worker_delete(zarn_ep_worker *w)
{
    if (!w)
        return;
    zarn_assert(zarn_islocked());
    if (zarn_atomic_get(&w->state) != ZARN_WORKER_EXITED)
        zarn_ep_worker_abort(w);
    // Always joined, also after the worker ended itself, so no thread is
    // left behind.
    zarn_unlock();
    int rc = pthread_join(w->thread, NULL);
    if (rc != 0)
        fprintf(stderr, "Error joining worker thread: %s\n", strerror(rc));
    zarn_lock();
    zarn_allocator *a = w->inst->allocator;
    a->free(a, w);
}

int zarn_ep_worker_isrunning(zarn_ep_worker *w)
{
    return zarn_atomic_get(&w->state) == ZARN_WORKER_RUNNING ? 1 : 0;
}

int zarn_ep_lock_unless_held(void)
{
    if (zarn_islocked())
        return 0;
    zarn_lock();
    return 1;
}

void zarn_ep_unlock_if_taken(int taken)
{
    if (taken)
        zarn_unlock();
}

} // extern "C"
