// The script language's entry points: read, link, instantiate, free.
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_status.h>

#include "script_internal.h"

namespace {

int parse(zarn_allocator *allocator, FILE *stream, const char *path, const char *text, int argc,
          char **argv, zarn_script_report_fn report, void *user_data, zarn_instrument **out)
{
    zarn_script_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.allocator = allocator ? allocator : zarn_stdlib_allocator;
    ctx.report = report;
    ctx.user_data = user_data;
    int rc = zarn_instrument_create("name", &ctx.instrument);
    if (rc != 0) {
        zs_error(&ctx, "", 1, "cannot create session: %s", zarn_strerror(rc));
        return rc;
    }
    rc = text ? zs_read_text(&ctx, text, argc, argv) : zs_read_file(&ctx, stream, path, argc, argv);
    if (rc == 0 && ctx.errors)
        rc = 1;
    if (rc == 0)
        rc = zs_link(&ctx);
    if (rc == 0)
        rc = zs_instantiate(&ctx);
    if (rc == 0)
        rc = zs_check_file_clash(&ctx);
    if (rc == 0) {
        *out = ctx.instrument;
        if (!text && zs_write_tcfsh(&ctx) == 1)
            rc = ZARN_SCRIPT_TCFSH_WRITTEN;
        zs_free_parse(&ctx);
        return rc;
    }
    zs_free_parse(&ctx);
    int drc = zarn_instrument_delete(ctx.instrument);
    if (drc != 0)
        zarn_error_set(&zarn_error_cur, drc, "Error deleting instrument: %s", zarn_strerror(drc));
    return rc;
}

} // namespace

extern "C" int zarn_script_parse_from_file(zarn_allocator *allocator, FILE *stream, const char *path,
                                           int argc, char **argv, zarn_script_report_fn report,
                                           void *user_data, zarn_instrument **out)
{
    return parse(allocator, stream, path, nullptr, argc, argv, report, user_data, out);
}

extern "C" int zarn_script_parse_from_string(zarn_allocator *allocator, const char *text, int argc,
                                             char **argv, zarn_script_report_fn report,
                                             void *user_data, zarn_instrument **out)
{
    *out = nullptr;
    return parse(allocator, nullptr, nullptr, text ? text : "", argc, argv, report, user_data, out);
}
