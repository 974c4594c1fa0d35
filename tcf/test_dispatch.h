// Test helper: run code on the dispatch thread and wait for it.
#ifndef TCF_TEST_DISPATCH_H
#define TCF_TEST_DISPATCH_H

#include <condition_variable>
#include <mutex>

#include "tcf_events.h"

namespace tcftest {

// Runs f on the dispatch thread and waits for it.
template <typename F>
void sync(F f)
{
    struct Call {
        F *f;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } call{&f};
    post_event(
        [](void *arg) {
            Call *c = static_cast<Call *>(arg);
            (*c->f)();
            std::lock_guard<std::mutex> g(c->m);
            c->done = true;
            c->cv.notify_all();
        },
        &call);
    std::unique_lock<std::mutex> g(call.m);
    call.cv.wait(g, [&] { return call.done; });
}

}  // namespace tcftest

#endif
