// Helpers shared by the time processors.
#ifndef ZARN_TIME_COMMON_H
#define ZARN_TIME_COMMON_H

#include <stdint.h>
#include <string.h>

#include <zarn/zarn_ep.h>

namespace zarn_time {

// Members are 4-aligned on i386, so 64-bit fields are copied, not cast.
inline uint64_t load_u64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store_u64(void *p, uint64_t v) { memcpy(p, &v, sizeof v); }

// Address of a workarea member by attribute name; NULL when absent.
inline void *workarea_member(zarn_ep_inst *inst, const char *name)
{
    if (!inst->workarea)
        return NULL;
    zarn_attr *a = zarn_type_attr_by_name(inst->workarea_type, name);
    if (!a)
        return NULL;
    return static_cast<char *>(zarn_value_data(inst->workarea)) + a->offset;
}

// Runs the input handler of a binding (the user data of an action).
inline void run_binding(void *ud, void **data)
{
    auto *info = static_cast<zarn_event_action_info *>(ud);
    info->handler(info, data);
}

inline void *private_alloc(zarn_ep_inst *inst, size_t size)
{
    zarn_allocator *a = inst->allocator;
    if (!a)
        return NULL;
    void *p = a->alloc(a, size);
    if (p)
        memset(p, 0, size);
    return p;
}

inline void private_free(zarn_ep_inst *inst)
{
    if (inst->private_ && inst->allocator)
        inst->allocator->free(inst->allocator, inst->private_);
    inst->private_ = NULL;
}

} // namespace zarn_time

#endif
