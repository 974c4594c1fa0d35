// Running a function on the TCF dispatch thread and waiting for it.
#include <pthread.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

#include "tcf.h"

namespace {

struct sync_call {
    void (*fn)(void *);
    void *arg;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int done;
};

void run_sync(void *p)
{
    auto *c = static_cast<sync_call *>(p);
    c->fn(c->arg);
    check_error(pthread_mutex_lock(&c->mutex));
    c->done = 1;
    check_error(pthread_cond_signal(&c->cond));
    check_error(pthread_mutex_unlock(&c->mutex));
}

}  // namespace

void post_event_sync(void (*fn)(void *), void *arg)
{
    // Waiting on the dispatch thread for itself would never end.
    if (is_dispatch_thread()) {
        fn(arg);
        return;
    }
    sync_call c = {fn, arg, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    check_error(pthread_mutex_lock(&c.mutex));
    post_event(run_sync, &c);
    while (!c.done)
        check_error(pthread_cond_wait(&c.cond, &c.mutex));
    check_error(pthread_mutex_unlock(&c.mutex));
    check_error(pthread_cond_destroy(&c.cond));
    check_error(pthread_mutex_destroy(&c.mutex));
}

void zarn_post_event_sync(void (*fn)(void *), void *arg)
{
    __zarn_unlock(__FILE__, __LINE__);
    post_event_sync(fn, arg);
    __zarn_lock(__FILE__, __LINE__);
}
