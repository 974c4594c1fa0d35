// A comma-separated list of types interned as one event.
#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

extern "C" int zarn_type_list_parse(zarn_instrument *instrument, const char *text,
                                    zarn_event **out)
{
    zarn_assert(zarn_islocked());
    *out = NULL;
    if (!instrument || !text) {
        zarn_error_set(NULL, ZARN_ERR_TYPE_STRING, "cannot parse a type list %s",
                       text ? "without an instrument" : "from NULL");
        return ZARN_ERR_TYPE_STRING;
    }
    zarn_type *types[ZARN_EP_MAX_TYPES];
    uint32_t n = 0;
    const char *cur = text;
    while (*cur) {
        if (n == ZARN_EP_MAX_TYPES)
            return ZARN_ERR_TYPE_STRING;
        zarn_type *t = NULL;
        int rc = zarn_type_parse2(instrument->namespace_, &cur, ",", &t);
        if (rc != 0)
            return rc;
        // An empty entry ("a,,b" or a trailing comma) names no type.
        if (!t)
            return ZARN_ERR_TYPE_STRING;
        types[n++] = t;
        if (*cur != ',')
            break;
        cur++;
        if (!*cur)
            return ZARN_ERR_TYPE_STRING;
    }
    int rc = zarn_cfg_get_event(instrument, n, types, out);
    if (rc != 0)
        return rc;
    if (*cur) {
        *out = NULL;
        return ZARN_ERR_TYPE_STRING;
    }
    return 0;
}
