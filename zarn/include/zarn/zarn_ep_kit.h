// Helpers for writing an event processor in C++.
//
//   struct my_state { zarn_ep_kit::worker_thread worker; zarn_event_action_list_handle out; uint32_t seen; };
//
//   int my_create(zarn_ep_inst *inst)
//   {
//       auto *st = zarn_ep_kit::private_new<my_state>(inst);   // zeroed, in inst->private_
//       if (!st)
//           return ZARN_ERR_NOMEM;
//       uint64_t n = zarn_ep_kit::member_uint(inst, "count", 8); // a workarea setting
//       int rc = st->worker.create("my-worker", inst, my_body, inst);
//       if (rc != 0)
//           my_delete(inst);                                   // the processor's own delete
//       return rc;
//   }
//   void my_delete(zarn_ep_inst *inst)
//   {
//       auto *st = zarn_ep_kit::private_of<my_state>(inst);
//       if (!st)
//           return;
//       st->worker.destroy();
//       zarn_event_action_list_release(&st->out);
//       zarn_ep_kit::private_delete(inst);
//   }
//   int my_start(zarn_ep_inst *inst) { return zarn_ep_kit::private_of<my_state>(inst)->worker.start(); }
//   int my_stop(zarn_ep_inst *inst) { return zarn_ep_kit::private_of<my_state>(inst)->worker.stop(); }
//   int my_refresh(zarn_ep_inst *inst)
//   {
//       auto *st = zarn_ep_kit::private_of<my_state>(inst);
//       return zarn_ep_inst_refresh_outputs(inst, &st->seen, &st->out, 1);
//   }
//
//   zarn_ep_spec my_spec = {.name = "my", .create = my_create, ...};   // fields in declaration order
//   zarn_ep_kit::registration g_reg = {&my_spec};
//   extern "C" int my_register(void) { return g_reg.add(); }
//   extern "C" int my_unregister(void) { return g_reg.remove(); }
//
// Making a new processor built in: its family's folder under zarn/ep/
// with its register function in a public header, then one row in the
// table of built-in processors (zarn/ep/tcf_service/builtin_eps.cpp,
// read through <zarn/zarn_builtin_eps.h>), saying per program, zarn-script
// and the TCF service, whether a failed registration ends the program, and
// its place in the ordered lists of the programs that register it and
// unregister it at exit.  The programs differ in what they offer (only the
// runner has ostimer and procfs, only the service tcf_upload and
// tcf_download) and each keeps its own order, which listings show
// backwards (most recently registered first); builtin_eps_test pins both.
//
// A sink binds with sink_actions (its input handlers run from the source's
// list), a pass-through node with pass_on_actions (its callback, then its
// own sinks' actions, in one dispatch).  The worker body sleeps with
// worker.sleep_us, which stop and delete cut short, and ends a failed run
// with worker.fail.  status and error report what a handler or body meets
// at run time.  Everything but the worker body and the reports runs with
// the global lock held, as the processor callbacks do.
#ifndef ZARN_EP_KIT_H
#define ZARN_EP_KIT_H

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <type_traits>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_worker.h>

namespace zarn_ep_kit {

// ---- Workarea members ----

// Address of a workarea member by attribute name; NULL when absent.
inline void *member(zarn_ep_inst *inst, const char *name)
{
    if (!inst->workarea)
        return NULL;
    zarn_attr *a = zarn_type_attr_by_name(inst->workarea_type, name);
    return a ? static_cast<char *>(zarn_value_data(inst->workarea)) + a->offset : NULL;
}

// Members are 4-aligned on i386, so 64-bit fields are copied, not cast.
inline uint64_t load_u64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store_u64(void *p, uint64_t v) { memcpy(p, &v, sizeof v); }

// An unsigned member of size bytes (1, 2, 4 or 8); 0 when absent.
inline uint64_t member_uint(zarn_ep_inst *inst, const char *name, unsigned size)
{
    const void *p = member(inst, name);
    if (!p)
        return 0;
    switch (size) {
    case 1:
        return *static_cast<const uint8_t *>(p);
    case 2:
        return *static_cast<const uint16_t *>(p);
    case 4:
        return *static_cast<const uint32_t *>(p);
    default:
        return load_u64(p);
    }
}

// A text member; NULL when absent or not set.
inline const char *member_str(zarn_ep_inst *inst, const char *name)
{
    char *const *p = static_cast<char *const *>(member(inst, name));
    return p ? *p : NULL;
}

// ---- Private state ----

// A zeroed T from the instance's allocator, kept in inst->private_.  T is
// a plain record: it is never constructed or destroyed.
template <typename T>
T *private_new(zarn_ep_inst *inst)
{
    static_assert(std::is_trivially_default_constructible<T>::value &&
                      std::is_trivially_destructible<T>::value,
                  "private state is a plain record");
    zarn_allocator *a = inst->allocator;
    T *p = a ? static_cast<T *>(a->alloc(a, sizeof(T))) : NULL;
    if (p)
        memset(static_cast<void *>(p), 0, sizeof(T));
    inst->private_ = p;
    return p;
}

template <typename T>
T *private_of(zarn_ep_inst *inst)
{
    return static_cast<T *>(inst->private_);
}

template <typename T>
T *private_of(zarn_event_action_info *info)
{
    return static_cast<T *>(info->inst->private_);
}

inline void private_delete(zarn_ep_inst *inst)
{
    if (inst->private_ && inst->allocator)
        inst->allocator->free(inst->allocator, inst->private_);
    inst->private_ = NULL;
}

// ---- Bindings and actions ----

// Runs the input handler of a binding (the user data of an action).
inline void run_binding(void *ud, void **data)
{
    auto *info = static_cast<zarn_event_action_info *>(ud);
    info->handler(info, data);
}

// get_sink_event_actions of a sink: binds the event to an input and adds
// that input's handler; an event no input takes, or an input without a
// handler, adds nothing.
inline int sink_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list)
{
    zarn_event_action_info *info;
    int rc = zarn_ep_inst_event_action_info_get(inst, event, &info);
    if (rc != 0 || !info || !info->handler)
        return rc;
    return zarn_add_event_action(inst, list, run_binding, info);
}

// get_sink_event_actions of a pass-through node: binds the event, adds
// callback with the binding as its user data, then the actions of the
// node's own sinks, so the event goes on in the same dispatch.
inline int pass_on_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list,
                           zarn_event_action_cb callback)
{
    zarn_event_action_info *info;
    int rc = zarn_ep_inst_event_action_info_get(inst, event, &info);
    if (rc != 0 || !info)
        return rc;
    rc = zarn_add_event_action(inst, list, callback, info);
    if (rc != 0)
        return rc;
    return zarn_ep_inst_get_sink_event_actions(inst, list);
}

// ---- Reports ----

// A status line of the instance (zarn_dispatch_status: without a status
// callback level 0 goes to standard error as "ERROR: ..."), formatted.
// Callable from handlers and worker bodies without the lock.
inline void status(zarn_ep_inst *inst, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
inline void status(zarn_ep_inst *inst, int level, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    zarn_dispatch_status(inst, level, text);
}

// An error of the instance: the message as a level-0 status line, then
// the status to the instrument's error callback, which is how a run shows
// that something was lost.
inline void error(zarn_ep_inst *inst, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
inline void error(zarn_ep_inst *inst, int code, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    zarn_dispatch_status(inst, 0, text);
    zarn_dispatch_error(inst, code);
}

// ---- Registration ----

// A processor's record registered at most once: a repeated add succeeds
// without touching the registry, and removing what was never added is not
// an error.
struct registration {
    zarn_ep_spec *spec;
    int registered;

    int add()
    {
        if (registered)
            return 0;
        int rc = zarn_ep_spec_register(spec);
        if (rc == 0)
            registered = 1;
        return rc;
    }
    int remove()
    {
        if (!registered)
            return 0;
        registered = 0;
        return zarn_ep_spec_unregister(spec);
    }
};

// ---- Worker thread ----

// A worker thread with the mutex and condition its body sleeps on, so that
// stop and delete end a sleep at once.  Lives zeroed in private state:
// create makes it, destroy (also after a failed or no create) undoes it.
struct worker_thread {
    zarn_ep_worker *thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int ready; // mutex and cond made

    // The body runs on the thread, without the lock, while started.
    int create(const char *name, zarn_ep_inst *inst, zarn_ep_worker_body body, void *arg)
    {
        pthread_condattr_t ca;
        if (pthread_condattr_init(&ca) != 0)
            return ZARN_ERR_NOMEM;
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        int rc = pthread_cond_init(&cond, &ca);
        pthread_condattr_destroy(&ca);
        if (rc != 0)
            return ZARN_ERR_NOMEM;
        if (pthread_mutex_init(&mutex, NULL) != 0) {
            pthread_cond_destroy(&cond);
            return ZARN_ERR_NOMEM;
        }
        ready = 1;
        return zarn_ep_worker_create(name, inst, body, arg, &thread);
    }

    // Ends the thread (cutting a sleep short) and joins it; releases the
    // lock while joining.
    void destroy()
    {
        if (thread) {
            zarn_ep_worker_abort(thread);
            wake();
            zarn_ep_worker_delete(thread);
            thread = NULL;
        }
        if (ready) {
            pthread_mutex_destroy(&mutex);
            pthread_cond_destroy(&cond);
            ready = 0;
        }
    }

    // start of the processor: returns once the worker reported started.
    int start()
    {
        int rc = zarn_ep_worker_start(thread);
        return rc ? rc : zarn_ep_worker_wait(thread);
    }

    // stop of the processor: ends a sleep and returns once the worker
    // reported stopped.
    int stop()
    {
        int rc = zarn_ep_worker_stop(thread);
        if (rc != 0)
            return rc;
        wake();
        return zarn_ep_worker_wait(thread);
    }

    void wake()
    {
        pthread_mutex_lock(&mutex);
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
    }

    // Needs no lock.
    bool running() { return zarn_ep_worker_isrunning(thread) != 0; }

    // From the body: 0 once usec passed, 1 when told to stop first, -1 when
    // the clock cannot be read (errno says why).
    int sleep_us(uint64_t usec)
    {
        struct timespec deadline;
        if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
            return -1;
        // A deadline beyond what time_t holds (32 bits on i386) is cut to
        // the largest one, rather than wrapping into the past.
        const uint64_t tmax = sizeof(time_t) == 4 ? (uint64_t)INT32_MAX : (uint64_t)INT64_MAX;
        uint64_t secs = usec / 1000000u;
        uint64_t room = tmax - (uint64_t)deadline.tv_sec - 1;
        if (secs > room)
            secs = room;
        deadline.tv_sec += (time_t)secs;
        deadline.tv_nsec += (long)((usec % 1000000u) * 1000u);
        if (deadline.tv_nsec > 999999999L) {
            deadline.tv_nsec -= 1000000000L;
            deadline.tv_sec++;
        }
        int result = 1;
        pthread_mutex_lock(&mutex);
        // Stop wakes the condition under this mutex after it changed the
        // worker's state, so the state is tested under it too.
        while (running()) {
            if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT) {
                result = 0;
                break;
            }
        }
        pthread_mutex_unlock(&mutex);
        return result;
    }

    int sleep_ms(uint64_t msec) { return sleep_us(msec > UINT64_MAX / 1000u ? UINT64_MAX : msec * 1000u); }

    // From the body: the worker ends its run as stopped (the end of its
    // input), or aborted (it cannot go on; it will not start again).
    void stop_self()
    {
        int taken = zarn_ep_lock_unless_held();
        zarn_ep_worker_stop(thread);
        zarn_ep_unlock_if_taken(taken);
    }
    void abort_self()
    {
        int taken = zarn_ep_lock_unless_held();
        zarn_ep_worker_abort(thread);
        zarn_ep_unlock_if_taken(taken);
    }

    // From the body: writes the message to `to`, then aborts, so the
    // message is out before the instance shows as stopped.
    void fail(FILE *to, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, format);
        vfprintf(to, format, ap);
        va_end(ap);
        abort_self();
    }
};

} // namespace zarn_ep_kit

#endif
