#include "struct_member_reader.h"

#include <stdio.h>

#include <zarn/zarn_status.h>

#include "arg_readers.h"

void json_read_struct_member(InputStream *inp, const char *name, void *arg)
{
    auto *sv = static_cast<config_struct_value *>(arg);
    zarn_type *t = sv->value->type;
    zarn_attr *at = sv->failed ? nullptr : zarn_type_attr_by_name(t, name);
    if (sv->failed || !at || (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)) {
        if (!sv->failed)
            printf("unhandled structure member name (%s: %u)", "json_read_struct_member", 1195u);
        sv->failed = 1;
        // The value is skipped so the rest of the object stays readable.
        json_skip_object(inp);
        return;
    }
    zarn_type *mt = config_attr_type(at);
    zarn_slot slot;
    int st = 0;
    if (!arg_read_setting_value(inp, mt, &slot, &st)) {
        printf("unhandled setting type (%s: %u)", "json_read_struct_member", 1202u);
        sv->failed = 1;
        json_skip_object(inp);
        return;
    }
    if (st) {
        sv->failed = 1;
        setting_value_release(mt, &slot);
        // The stream stands somewhere inside the value.
        exception(ERR_JSON_SYNTAX);
    }
    char *data = static_cast<char *>(zarn_value_data(sv->value));
    st = zarn_value_store_type(mt, data + at->offset, &slot, zarn_type_allocator(t));
    setting_value_release(mt, &slot);
    if (st) {
        printf("unable to populate structure member: %s (%s: %u)", zarn_strerror(st), "json_read_struct_member",
               1212u);
        sv->failed = 1;
    }
}
