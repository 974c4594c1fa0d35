// The reports of resolution failures: a warning of the instrument with an
// error chain, and the one way out of the failures that only standard
// error hears of (resolution and the memory-map operations).
#include <stdarg.h>
#include <stdio.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

// The chain of an error object as one warning of the instrument; the
// object is cleared.
void report_status(zarn_ep_inst *inst, zarn_error *err)
{
    bbuf b;
    if (bbuf_init_cap(&b, zarn_stdlib_allocator, 128) == 0) {
        zarn_error_bbuf_write(err, &b, NULL, ": ");
        zarn_dispatch_status(inst, 1, b.buf ? b.buf : "");
        bbuf_release(&b);
    }
    zarn_error_clear(err);
}

// An action that did not resolve for an event, named by its five texts.
void report_resolve_failure(zarn_ep_inst *inst, action *a, zarn_error *err, int status)
{
    if (err->code != 0) {
        zarn_error_set(err, err->code, "Action resolve failed <%s> <%s> <%s> <%s> <%s>", a->trigger,
                       a->filter, a->cell, a->op_text, a->args_text);
        report_status(inst, err);
    } else if (status != 0) {
        zarn_ep_kit::status(inst, 1, "Action resolve failed <%s> <%s> <%s> <%s> <%s>: %s", a->trigger,
                            a->filter, a->cell, a->op_text, a->args_text, zarn_strerror(status));
    }
}

void print_failure(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

} // namespace zarn_agg
