// Calls in progress that release the lock while they run: each has an
// entry on its caller's stack in a list kept under the lock, so that what
// they work on can be kept from being changed or freed meanwhile.
#ifndef ZARN_GRAPH_CALLS_IN_PROGRESS_H
#define ZARN_GRAPH_CALLS_IN_PROGRESS_H

template <typename T>
struct call_in_progress {
    const T *what;
    call_in_progress *next;
    call_in_progress **head;

    call_in_progress(call_in_progress **list, const T *w) : what(w), next(*list), head(list) { *list = this; }
    ~call_in_progress() { leave(); }
    call_in_progress(const call_in_progress &) = delete;
    call_in_progress &operator=(const call_in_progress &) = delete;

    // Out of the list; a second leave does nothing.
    void leave()
    {
        for (call_in_progress **p = head; *p; p = &(*p)->next)
            if (*p == this) {
                *p = next;
                return;
            }
    }

    static bool running(const call_in_progress *list, const T *w)
    {
        for (; list; list = list->next)
            if (list->what == w)
                return true;
        return false;
    }
};

#endif
