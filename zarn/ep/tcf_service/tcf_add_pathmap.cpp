// tcf_add_pathmap: a path-mapping rule for the PathMap service.
#include <string.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

#include "tcf.h"

namespace {

struct rule_args {
    const char *source;
    const char *destination;
};

// The JSON string text of s.
char *json_text(const char *s)
{
    ByteArrayOutputStream buf;
    OutputStream *out = create_byte_array_output_stream(&buf);
    json_write_string(out, s);
    write_stream(out, 0);
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&buf, &data, &size);
    return data;
}

PathMapRuleAttribute *attribute(const char *name, const char *value, PathMapRuleAttribute *next)
{
    auto *a = static_cast<PathMapRuleAttribute *>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    a->name = loc_strdup(name);
    a->value = json_text(value);
    a->next = next;
    return a;
}

void add_rule(void *p)
{
    auto *r = static_cast<rule_args *>(p);
    Trap trap;
    if (set_trap(&trap)) {
        PathMapRuleAttribute *attrs =
            attribute(PATH_MAP_SOURCE, r->source, attribute(PATH_MAP_DESTINATION, r->destination, nullptr));
        create_path_mapping(attrs);
        clear_trap(&trap);
    } else {
        check_error(trap.error);
    }
}

}  // namespace

void tcf_add_pathmap(const char *source, const char *destination)
{
    rule_args r = {source, destination};
    if (zarn_islocked())
        zarn_post_event_sync(add_rule, &r);
    else
        post_event_sync(add_rule, &r);
}
