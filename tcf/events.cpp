/*
 * Runs posted callbacks one at a time on a dispatch thread. Other threads may post an event for
 * now or after a delay; run_event_loop moves due timers to the ready queue, takes the front event
 * and calls it with the mutex released. cancel_event withdraws a queued event or, on request,
 * waits for the running one to return. One mutex guards the queue state, and each public call goes
 * through ensure_init before touching it.
 */
#include "tcf_events.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <map>

#include "tcf_errors.h"
#include "tcf_trace.h"

namespace {

struct Event {
    EventCallBack handler;
    void *arg;
};

// Timed events are kept by due time, then by posting order, so events of
// equal delay keep their order.
using TimerKey = std::pair<unsigned long long, unsigned long long>;

struct Queue {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    pthread_cond_t done_cond;
    std::deque<Event> ready;
    std::map<TimerKey, Event> timers;
    unsigned long long timer_serial = 0;
    bool cancelled = false;
    bool have_thread = false;
    pthread_t dispatch_thread;
    // The event being called now, or nulls between calls; cancel_event compares against it to know
    // whether to wait.
    Event running = {nullptr, nullptr};
};

// Made at the first use and never destroyed: a channel's threads may
// post until the process ends, after main has returned too.
Queue *q = nullptr;
pthread_once_t init_once = PTHREAD_ONCE_INIT;

void init_queue()
{
    q = new Queue;
    pthread_condattr_t attr;
    check_error(pthread_condattr_init(&attr));
    // pthread_cond_timedwait takes an absolute time, so cond must use the same clock as now_usec,
    // from which the deadlines come. done_cond has only untimed waits and keeps the default.
    check_error(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    check_error(pthread_cond_init(&q->cond, &attr));
    check_error(pthread_cond_init(&q->done_cond, nullptr));
    pthread_condattr_destroy(&attr);
}

void ensure_init()
{
    pthread_once(&init_once, init_queue);
}

unsigned long long now_usec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000ull;
}

}  // namespace

extern "C" void ini_events_queue(void)
{
    ensure_init();
    pthread_mutex_lock(&q->mutex);
    q->dispatch_thread = pthread_self();
    q->have_thread = true;
    q->cancelled = false;
    pthread_mutex_unlock(&q->mutex);
}

extern "C" void post_event(EventCallBack handler, void *arg)
{
    ensure_init();
    trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx", reinterpret_cast<unsigned long>(arg),
          reinterpret_cast<unsigned long>(handler));
    pthread_mutex_lock(&q->mutex);
    q->ready.push_back(Event{handler, arg});
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

extern "C" void post_event_with_delay(EventCallBack handler, void *arg, unsigned long usec)
{
    ensure_init();
    trace(LOG_EVENTCORE, "post_event_with_delay: event %#lx, handler %#lx, delay %lu",
          reinterpret_cast<unsigned long>(arg), reinterpret_cast<unsigned long>(handler), usec);
    pthread_mutex_lock(&q->mutex);
    q->timers.emplace(TimerKey(now_usec() + usec, q->timer_serial++), Event{handler, arg});
    // The new timer may be due before the one the loop is sleeping for, so the loop must wake and
    // work out its deadline again.
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

// Removes at most one match, looking in the ready queue before the timers, and returns 1; 0 means
// that nothing matching was queued.
extern "C" int cancel_event(EventCallBack handler, void *arg, int wait)
{
    ensure_init();
    trace(LOG_EVENTCORE, "cancel_event: event %p, wait %d", arg, wait);
    pthread_mutex_lock(&q->mutex);
    for (auto it = q->ready.begin(); it != q->ready.end(); ++it) {
        if (it->handler == handler && it->arg == arg) {
            q->ready.erase(it);
            pthread_mutex_unlock(&q->mutex);
            return 1;
        }
    }
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->second.handler == handler && it->second.arg == arg) {
            q->timers.erase(it);
            pthread_mutex_unlock(&q->mutex);
            return 1;
        }
    }
    // On the dispatch thread the running event is the caller itself, so waiting for it would never
    // end.
    if (wait && !(q->have_thread && pthread_equal(q->dispatch_thread, pthread_self()))) {
        while (q->running.handler == handler && q->running.arg == arg)
            pthread_cond_wait(&q->done_cond, &q->mutex);
    }
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

extern "C" int is_dispatch_thread(void)
{
    ensure_init();
    pthread_mutex_lock(&q->mutex);
    int r = q->have_thread && pthread_equal(q->dispatch_thread, pthread_self());
    pthread_mutex_unlock(&q->mutex);
    return r;
}

extern "C" void run_event_loop(void)
{
    ensure_init();
    pthread_mutex_lock(&q->mutex);
    q->dispatch_thread = pthread_self();
    q->have_thread = true;
    for (;;) {
        // Looked at between events, so the current handler finishes first and events still queued
        // stay for a later run.
        if (q->cancelled) {
            q->cancelled = false;
            break;
        }
        unsigned long long now = now_usec();
        // Due timers join the tail of the ready queue.
        while (!q->timers.empty() && q->timers.begin()->first.first <= now) {
            q->ready.push_back(q->timers.begin()->second);
            q->timers.erase(q->timers.begin());
        }
        if (q->ready.empty()) {
            if (q->timers.empty()) {
                pthread_cond_wait(&q->cond, &q->mutex);
            } else {
                unsigned long long due = q->timers.begin()->first.first;
                struct timespec ts;
                ts.tv_sec = static_cast<time_t>(due / 1000000ull);
                // A due time of 2500000 gives 2 s and 500000000 ns.
                ts.tv_nsec = static_cast<long>((due % 1000000ull) * 1000ull);
                pthread_cond_timedwait(&q->cond, &q->mutex, &ts);
            }
            continue;
        }
        Event ev = q->ready.front();
        q->ready.pop_front();
        // Set under the same lock hold that took the event off the queue, so cancel_event finds it
        // either queued or running, with no gap between.
        q->running = ev;
        // Handlers may post or cancel events themselves, which would deadlock if the loop still
        // held the mutex.
        pthread_mutex_unlock(&q->mutex);
        trace(LOG_EVENTCORE, "run_event_loop: event %#lx, handler %#lx", reinterpret_cast<unsigned long>(ev.arg),
              reinterpret_cast<unsigned long>(ev.handler));
        ev.handler(ev.arg);
        pthread_mutex_lock(&q->mutex);
        q->running = Event{nullptr, nullptr};
        pthread_cond_broadcast(&q->done_cond);
    }
    pthread_mutex_unlock(&q->mutex);
}

// The flag stays set until the loop takes it, so a cancel sent before run_event_loop starts makes
// it return at once, unless ini_events_queue clears the flag in between.
extern "C" void cancel_event_loop(void)
{
    ensure_init();
    pthread_mutex_lock(&q->mutex);
    q->cancelled = true;
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}
