// The processor registry: a circular list behind a head sentinel, so a
// registered record always has its links set, even when it is the only one.
#include <stddef.h>
#include <string.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

namespace {

// The empty list is the head pointing at itself, so linking and unlinking need no special case for
// an empty list or for either end.
zarn_ep_link g_head = {&g_head, &g_head};

// Records registered without their description yet. Few processors need
// this, so a small table does; an entry leaves it once filled.
struct deferred_fill {
    zarn_ep_spec *spec;
    zarn_ep_spec_fill_fn fill;
};
const int MAX_DEFERRED = 16;
deferred_fill g_deferred[MAX_DEFERRED];

// A free entry has a null spec, as static storage starts zeroed and clearing an entry restores
// that. Passing NULL therefore finds a free slot, or returns NULL when the table is full.
deferred_fill *deferred_of(const zarn_ep_spec *spec)
{
    for (deferred_fill &d : g_deferred)
        if (d.spec == spec)
            return &d;
    return NULL;
}


// Links hold the address of the registry field inside a record, so subtracting its offset gives
// the record. Callers must rule out the head first, since it is not embedded in any record.
zarn_ep_spec *spec_of(void *link)
{
    return reinterpret_cast<zarn_ep_spec *>(static_cast<char *>(link) -
                                            offsetof(zarn_ep_spec, registry));
}

zarn_ep_spec *find_linked(const char *name)
{
    for (void *l = g_head.next; l != &g_head; l = static_cast<zarn_ep_link *>(l)->next) {
        zarn_ep_spec *s = spec_of(l);
        if (strcmp(s->name, name) == 0)
            return s;
    }
    return NULL;
}

} // namespace

extern "C" {

int zarn_ep_spec_register(zarn_ep_spec *spec)
{
    // The list and the deferred table have no locking of their own; every entry point relies on
    // the caller holding the lock.
    zarn_assert(zarn_islocked());
    if (!spec) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot register a NULL processor record");
        return ZARN_ERR_LOGIC;
    }
    if (!spec->name) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot register a processor record without a name");
        return ZARN_ERR_LOGIC;
    }
    // Non-null links are the only mark of registration, so a record must arrive here with both of
    // them zero.
    if (spec->registry.next || spec->registry.prev) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "processor record '%s' is registered already",
                       spec->name);
        return ZARN_ERR_LOGIC;
    }
    // By name alone: a deferred record of that name is not filled here.
    if (find_linked(spec->name)) {
        zarn_error_set(NULL, ZARN_ERR_NS_EXISTS, "another processor named '%s' is registered",
                       spec->name);
        return ZARN_ERR_NS_EXISTS;
    }
    // New records go in at the front: registering A and then B makes iteration yield B, then A.
    zarn_ep_link *first = static_cast<zarn_ep_link *>(g_head.next);
    spec->registry.next = first;
    spec->registry.prev = &g_head;
    first->prev = &spec->registry;
    g_head.next = &spec->registry;
    return 0;
}

int zarn_ep_spec_unregister(zarn_ep_spec *spec)
{
    zarn_assert(zarn_islocked());
    if (!spec) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot unregister a NULL processor record");
        return ZARN_ERR_LOGIC;
    }
    if (!spec->registry.next) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "processor record '%s' is not registered",
                       spec->name ? spec->name : "");
        return ZARN_ERR_LOGIC;
    }
    auto *next = static_cast<zarn_ep_link *>(spec->registry.next);
    auto *prev = static_cast<zarn_ep_link *>(spec->registry.prev);
    prev->next = next;
    next->prev = prev;
    // Null links mark the record as unregistered, which lets it be registered again later.
    spec->registry.next = NULL;
    spec->registry.prev = NULL;
    if (deferred_fill *d = deferred_of(spec))
        *d = deferred_fill{};
    return 0;
}

int zarn_ep_spec_register_deferred(zarn_ep_spec *spec, zarn_ep_spec_fill_fn fill)
{
    zarn_assert(zarn_islocked());
    const char *name = spec && spec->name ? spec->name : "";
    if (!fill) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "deferred processor record '%s' has no fill function",
                       name);
        return ZARN_ERR_LOGIC;
    }
    // The slot is found before linking, so a full table leaves the list untouched. It is written
    // only once registration succeeds, and a null spec is refused there.
    deferred_fill *slot = deferred_of(NULL);
    if (!slot) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC,
                       "no room for deferred processor record '%s' (%d are waiting for their fill)",
                       name, MAX_DEFERRED);
        return ZARN_ERR_LOGIC;
    }
    int rc = zarn_ep_spec_register(spec);
    if (rc == 0)
        *slot = deferred_fill{spec, fill};
    return rc;
}

int zarn_ep_spec_complete(zarn_ep_spec *spec)
{
    zarn_assert(zarn_islocked());
    if (!spec) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot complete a NULL processor record");
        return ZARN_ERR_LOGIC;
    }
    deferred_fill *d = deferred_of(spec);
    // Having no entry counts as success, so completing a record twice, or one registered without a
    // fill, does nothing.
    if (!d)
        return 0;
    zarn_ep_spec_fill_fn fill = d->fill;
    // Out of the table first: a fill that finds its own record must not
    // run itself again.
    *d = deferred_fill{};
    int rc = fill(spec);
    // A failed fill removes the record, which frees its name and means the fill is not retried.
    // The link check covers a fill that has already unregistered the record itself.
    if (rc != 0 && spec->registry.next)
        zarn_ep_spec_unregister(spec);
    return rc;
}

zarn_ep_spec *zarn_ep_spec_find(const char *name)
{
    zarn_assert(zarn_islocked());
    if (!name || !*name)
        return NULL;
    zarn_ep_spec *s = find_linked(name);
    // The first lookup of a deferred record runs its fill. If that fails, the caller sees the same
    // NULL as for an unknown name.
    if (s && zarn_ep_spec_complete(s) != 0)
        return NULL;
    return s;
}

// Iteration runs no fills, so deferred records may come back without their description until they
// are completed.
zarn_ep_spec *zarn_ep_spec_iter_first(void **iter)
{
    zarn_assert(zarn_islocked());
    *iter = g_head.next;
    return zarn_ep_spec_iter_next(iter);
}

zarn_ep_spec *zarn_ep_spec_iter_next(void **iter)
{
    zarn_assert(zarn_islocked());
    void *l = *iter;
    if (!l || l == &g_head) {
        *iter = NULL;
        return NULL;
    }
    *iter = static_cast<zarn_ep_link *>(l)->next;
    return spec_of(l);
}

} // extern "C"
