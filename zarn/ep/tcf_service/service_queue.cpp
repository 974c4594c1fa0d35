#include "service_queue.h"

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_trace.h"

namespace {

bool linked(zarn_event_queue *q, zarn_queue_event *e)
{
    for (zarn_queue_event *p = q->head.next; p != &q->head; p = p->next)
        if (p == e)
            return true;
    return false;
}

void unlink(zarn_queue_event *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

}  // namespace

zarn_event_queue *event_queue_create(void)
{
    auto *q = static_cast<zarn_event_queue *>(loc_alloc_zero(sizeof(zarn_event_queue)));
    int made = 0;
    if (pthread_mutex_init(&q->mutex, nullptr) == 0) {
        made = 1;
        if (pthread_mutex_init(&q->run_mutex, nullptr) == 0) {
            made = 2;
            if (pthread_cond_init(&q->not_empty, nullptr) == 0) {
                made = 3;
                if (pthread_cond_init(&q->cancel_done, nullptr) == 0)
                    made = 4;
            }
        }
    }
    if (made < 4) {
        if (made >= 3)
            pthread_cond_destroy(&q->not_empty);
        if (made >= 2)
            pthread_mutex_destroy(&q->run_mutex);
        if (made >= 1)
            pthread_mutex_destroy(&q->mutex);
        loc_free(q);
        return nullptr;
    }
    q->creator = pthread_self();
    q->running = 1;
    q->head.next = q->head.prev = &q->head;
    return q;
}

void event_queue_destroy(zarn_event_queue *q)
{
    check_error(pthread_mutex_lock(&q->run_mutex));
    check_error(pthread_mutex_unlock(&q->run_mutex));
    check_error(pthread_cond_destroy(&q->cancel_done));
    check_error(pthread_cond_destroy(&q->not_empty));
    check_error(pthread_mutex_destroy(&q->run_mutex));
    check_error(pthread_mutex_destroy(&q->mutex));
    loc_free(q);
}

int is_event_queue_thread(zarn_event_queue *q)
{
    return pthread_equal(q->creator, pthread_self());
}

void event_queue_post_event(zarn_event_queue *q, zarn_queue_event *event)
{
    print_trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx", (unsigned long)event,
                (unsigned long)event->handler);
    check_error(pthread_mutex_lock(&q->mutex));
    if (q->cancel_target == event) {
        q->cancel_target = nullptr;
        check_error(pthread_cond_signal(&q->cancel_done));
    } else {
        if (q->head.next == &q->head)
            check_error(pthread_cond_signal(&q->not_empty));
        event->next = &q->head;
        event->prev = q->head.prev;
        q->head.prev->next = event;
        q->head.prev = event;
    }
    check_error(pthread_mutex_unlock(&q->mutex));
}

int event_queue_cancel_event(zarn_event_queue *q, zarn_queue_event *event, int wait)
{
    print_trace(LOG_EVENTCORE, "cancel_event: event %p, wait %d", (void *)event, wait);
    int r = 0;
    check_error(pthread_mutex_lock(&q->mutex));
    if (linked(q, event)) {
        unlink(event);
        r = 1;
    } else if (wait) {
        q->cancel_target = event;
        while (q->cancel_target == event)
            check_error(pthread_cond_wait(&q->cancel_done, &q->mutex));
        r = 1;
    }
    check_error(pthread_mutex_unlock(&q->mutex));
    return r;
}

void event_loop_run(zarn_event_queue *q)
{
    check_error(pthread_mutex_lock(&q->run_mutex));
    for (;;) {
        check_error(pthread_mutex_lock(&q->mutex));
        while (q->running && q->head.next == &q->head)
            check_error(pthread_cond_wait(&q->not_empty, &q->mutex));
        if (!q->running) {
            check_error(pthread_mutex_unlock(&q->mutex));
            check_error(pthread_mutex_unlock(&q->run_mutex));
            return;
        }
        zarn_queue_event *e = q->head.next;
        unlink(e);
        check_error(pthread_mutex_unlock(&q->mutex));
        print_trace(LOG_EVENTCORE, "run_event_loop: event %#lx, handler %#lx", (unsigned long)e,
                    (unsigned long)e->handler);
        e->handler(e);
    }
}

void event_loop_cancel(zarn_event_queue *q)
{
    check_error(pthread_mutex_lock(&q->mutex));
    q->running = 0;
    check_error(pthread_cond_signal(&q->not_empty));
    check_error(pthread_mutex_unlock(&q->mutex));
}
