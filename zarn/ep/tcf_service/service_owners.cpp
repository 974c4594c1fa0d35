// Owner nodes: which channel created which configuration, and the cleanup
// of a channel's configurations after it closes.
//
// The list has a mutex of its own, taken after the global lock where both
// are held, so the dispatch thread never waits for the global lock: a
// configuring thread that holds it may be waiting for the dispatch thread
// (a producer stopping while it waits for an upload to drain).
#include <pthread.h>
#include <stdio.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>

#include "service.h"
#include "tcf_upload.h"

namespace {

struct owner_node {
    owner_node *next;
    owner_node *prev;
    Channel *channel;
    zarn_instrument *instrument;
    // Tells this node from a later one of a new instrument at the same
    // address.
    unsigned long serial;
};

owner_node owners = {&owners, &owners, nullptr, nullptr, 0};
unsigned long last_serial;
pthread_mutex_t owner_mutex = PTHREAD_MUTEX_INITIALIZER;

struct owner_lock {
    owner_lock() { check_error(pthread_mutex_lock(&owner_mutex)); }
    ~owner_lock() { check_error(pthread_mutex_unlock(&owner_mutex)); }
};

owner_node *find(const zarn_instrument *instrument)
{
    for (owner_node *n = owners.next; n != &owners; n = n->next)
        if (n->instrument == instrument)
            return n;
    return nullptr;
}

void cleanup(zarn_queue_event *ev)
{
    loc_free(ev);
    zarn_lock();
    // One pass over the nodes as they are now: an instrument that cannot be
    // deleted is logged and stays without channel instead of being retried
    // here for ever.
    zarn_instrument **victims;
    size_t k = 0;
    {
        owner_lock g;
        size_t n = 0;
        for (owner_node *o = owners.next; o != &owners; o = o->next)
            n += o->channel == nullptr;
        victims = static_cast<zarn_instrument **>(loc_alloc_zero((n + 1) * sizeof(zarn_instrument *)));
        for (owner_node *o = owners.next; o != &owners; o = o->next)
            if (!o->channel)
                victims[k++] = o->instrument;
    }
    for (size_t i = 0; i < k; i++) {
        int owned;
        // Deleted meanwhile, or not this cleanup's to delete.
        if (config_owner_channel(victims[i], &owned) || !owned)
            continue;
        tcf_upload_release_producers(victims[i]);
        int st = zarn_instrument_delete(victims[i]);
        if (st != 0) {
            fprintf(stderr, "Zarn: cannot delete configuration AC%lu of a closed channel: %s\n",
                    (unsigned long)(uintptr_t)victims[i], zarn_strerror(st));
            zarn_error_clear(&zarn_error_cur);
        }
    }
    loc_free(victims);
    zarn_unlock();
}

void post_cleanup()
{
    auto *ev = static_cast<zarn_queue_event *>(loc_alloc_zero(sizeof(zarn_queue_event)));
    ev->handler = cleanup;
    event_queue_post_event(config_queue, ev);
}

void on_delete(zarn_instrument *instrument)
{
    owner_lock g;
    owner_node *n = find(instrument);
    if (!n)
        return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    loc_free(n);
}

void on_close(Channel *c)
{
    bool any = false;
    {
        owner_lock g;
        for (owner_node *n = owners.next; n != &owners; n = n->next) {
            if (n->channel == c) {
                n->channel = nullptr;
                any = true;
            }
        }
    }
    if (any)
        post_cleanup();
}

}  // namespace

void config_owner_add(zarn_instrument *instrument, Channel *c)
{
    auto *n = static_cast<owner_node *>(loc_alloc_zero(sizeof(owner_node)));
    n->instrument = instrument;
    bool closed;
    {
        owner_lock g;
        // The close listener may have run before this node existed.
        closed = is_channel_closed(c);
        n->channel = closed ? nullptr : c;
        n->serial = ++last_serial;
        n->prev = &owners;
        n->next = owners.next;
        owners.next->prev = n;
        owners.next = n;
    }
    if (closed)
        post_cleanup();
}

Channel *config_owner_channel(const zarn_instrument *instrument, int *found)
{
    owner_lock g;
    owner_node *n = find(instrument);
    *found = n != nullptr;
    return n ? n->channel : nullptr;
}

unsigned long config_owner_serial(const zarn_instrument *instrument)
{
    owner_lock g;
    owner_node *n = find(instrument);
    return n ? n->serial : 0;
}

Channel *config_owner_channel_of(const zarn_instrument *instrument, unsigned long serial)
{
    owner_lock g;
    owner_node *n = find(instrument);
    return n && n->serial == serial ? n->channel : nullptr;
}

void config_owner_ini(void)
{
    add_channel_close_listener(on_close);
    zarn_lock();
    int st = zarn_instrument_add_delete_listener(on_delete);
    zarn_unlock();
    if (st != 0)
        fprintf(stderr, "Error adding Zarn instrument delete listener: %s\n", zarn_strerror(st));
}
