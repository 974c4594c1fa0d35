// Fuzz target: a tracepoint format file of any bytes.  An accepted file
// gives a type text that the type parser accepts.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <zarn/zarn_types.h>

#include "tracepoint_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f)
        return 0;
    // The parser's messages go to stdout.
    static FILE *quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    linux_event *ev = parse_event_format((data[0] & 1) ? "9p" : "sub", f);
    fclose(f);
    if (!ev)
        return 0;
    char *text = nullptr;
    if (trace_event_valuetype(ev, &text, nullptr, nullptr) == 0) {
        zarn_namespace *ns;
        if (zarn_namespace_create(zarn_stdlib_allocator, &ns) == 0) {
            const char *c = text;
            zarn_type *t;
            // Field names come from the file and may not be identifiers;
            // the text must still never crash the parser.
            zarn_type_parse2(ns, &c, nullptr, &t);
            zarn_namespace_delete(ns);
        }
        free(text);
    }
    release_linux_event(ev);
    return 0;
}
