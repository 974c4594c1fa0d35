/* Worker threads of event processors that produce events on their own.
 * Start and stop requests are made under the global lock; the worker turns
 * them into the instance's started and stopped reports and calls the body
 * without the lock while running. */
#ifndef ZARN_WORKER_H
#define ZARN_WORKER_H

#include <pthread.h>
#include <stdint.h>

#include <zarn/zarn_ep.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZARN_WORKER_IDLE = 0,
    ZARN_WORKER_START_REQUESTED = 1,
    ZARN_WORKER_RUNNING = 2,
    ZARN_WORKER_STOP_REQUESTED = 3,
    ZARN_WORKER_EXIT_REQUESTED = 4,
    ZARN_WORKER_EXITED = 5
};

typedef void (*zarn_ep_worker_body)(void *arg);

/* The flexible array member is C99; C++ compilers take it as an extension. */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct zarn_ep_worker {
    zarn_ep_inst *inst;
    zarn_ep_worker_body body;
    void *arg;
    pthread_t thread;
    uint32_t state; /* only through the atomic operations */
    int aborted;
    char name[];
} zarn_ep_worker;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

/* NULL name: "<processor name>-worker".  Needs no lock. */
int zarn_ep_worker_create(const char *name, zarn_ep_inst *inst, zarn_ep_worker_body body,
                          void *arg, zarn_ep_worker **out);
int zarn_ep_worker_start(zarn_ep_worker *worker);
int zarn_ep_worker_stop(zarn_ep_worker *worker);
int zarn_ep_worker_wait(zarn_ep_worker *worker);
void zarn_ep_worker_abort(zarn_ep_worker *worker);
/* Releases the global lock while it joins the thread. */
void zarn_ep_worker_delete(zarn_ep_worker *worker);
/* Needs no lock. */
int zarn_ep_worker_isrunning(zarn_ep_worker *worker);

#ifdef __cplusplus
}
#endif

#endif
