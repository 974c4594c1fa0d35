// The processor registry: a circular list behind a head sentinel, so a
// registered record always has its links set, even when it is the only one.
#include <stddef.h>
#include <string.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

namespace {

zarn_ep_link g_head = {&g_head, &g_head};

zarn_ep_spec *spec_of(void *link)
{
    return reinterpret_cast<zarn_ep_spec *>(static_cast<char *>(link) -
                                            offsetof(zarn_ep_spec, registry));
}

} // namespace

extern "C" {

int zarn_ep_spec_register(zarn_ep_spec *spec)
{
    zarn_assert(zarn_islocked());
    if (!spec || spec->registry.next || spec->registry.prev || !spec->name)
        return ZARN_ERR_LOGIC;
    if (zarn_ep_spec_find(spec->name))
        return ZARN_ERR_NS_EXISTS;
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
    if (!spec || !spec->registry.next)
        return ZARN_ERR_LOGIC;
    auto *next = static_cast<zarn_ep_link *>(spec->registry.next);
    auto *prev = static_cast<zarn_ep_link *>(spec->registry.prev);
    prev->next = next;
    next->prev = prev;
    spec->registry.next = NULL;
    spec->registry.prev = NULL;
    return 0;
}

zarn_ep_spec *zarn_ep_spec_find(const char *name)
{
    zarn_assert(zarn_islocked());
    if (!name || !*name)
        return NULL;
    for (void *l = g_head.next; l != &g_head; l = static_cast<zarn_ep_link *>(l)->next) {
        zarn_ep_spec *s = spec_of(l);
        if (strcmp(s->name, name) == 0)
            return s;
    }
    return NULL;
}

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
