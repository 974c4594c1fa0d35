// The member reader json_read_struct uses to fill an event value.
#ifndef ZARN_TCF_STRUCT_MEMBER_READER_H
#define ZARN_TCF_STRUCT_MEMBER_READER_H

#include <zarn/zarn_types.h>

#include "tcf.h"

typedef struct config_struct_value {
    zarn_value *value;
    // Set by the first member that could not be placed; later members are
    // then only skipped.
    int failed;
} config_struct_value;

// JsonStructCallBack; arg is a config_struct_value.
void json_read_struct_member(InputStream *inp, const char *name, void *arg);

#endif
