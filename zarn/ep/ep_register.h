// Once-only registration of a processor's spec, shared by the processors here.
#ifndef ZARN_EP_REGISTER_H
#define ZARN_EP_REGISTER_H

#include <zarn/zarn_ep.h>

namespace zarn_ep_reg {

// A processor registers its record at most once; a repeated call succeeds
// without touching the registry.
struct once {
    zarn_ep_spec *spec;
    int registered;
};

inline int register_once(once &o)
{
    if (o.registered)
        return 0;
    int rc = zarn_ep_spec_register(o.spec);
    if (rc == 0)
        o.registered = 1;
    return rc;
}

// Unregistering what was never registered is not an error.
inline int unregister_once(once &o)
{
    if (!o.registered)
        return 0;
    o.registered = 0;
    return zarn_ep_spec_unregister(o.spec);
}

} // namespace zarn_ep_reg

#endif
