// A stream writer must not write over a file the same run reads: its
// instances' inputs, the script and the files it sources; nor over the
// file of another writer, as two streams in one file make neither.  Checked after
// instantiation, before any writer has begun, so the refused run changes
// no file.
#include <sys/stat.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_types.h>

#include "script_internal.h"

namespace {

// Processors that read a file named by their "filename" setting.
const char *const readers[] = {"file_stream_reader", "text_file_provider"};
const char writer[] = "file_stream_writer";

// The last "filename" the script set on c, or NULL.
const char *filename_of(const zs_create *c)
{
    const char *f = nullptr;
    for (uint32_t k = 0; k < c->settings.n; k++) {
        const zarn_ep_setting &s = c->settings.data[k];
        if (s.name && strcmp(s.name, "filename") == 0 && c->setting_kinds.data[k] == ZARN_KIND_STRING)
            f = static_cast<const char *>(zarn_slot_get_ptr(&s.value, 0));
    }
    return f;
}

bool is_reader(const zs_create *c)
{
    for (const char *r : readers)
        if (strcmp(c->spec_word.text, r) == 0)
            return true;
    return false;
}

bool same(const struct stat &a, uint64_t dev, uint64_t ino)
{
    return (uint64_t)a.st_dev == dev && (uint64_t)a.st_ino == ino;
}

} // namespace

int zs_check_file_clash(zarn_script_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->creates.n; i++) {
        const zs_create *w = ctx->creates.data[i];
        const char *out = strcmp(w->spec_word.text, writer) == 0 ? filename_of(w) : nullptr;
        struct stat ws;
        if (!out || stat(out, &ws) != 0)
            continue;
        for (uint32_t j = 0; j < ctx->creates.n; j++) {
            const zs_create *r = ctx->creates.data[j];
            const char *in = is_reader(r) ? filename_of(r) : nullptr;
            struct stat rs;
            if (!in || stat(in, &rs) != 0 || !same(rs, (uint64_t)ws.st_dev, (uint64_t)ws.st_ino))
                continue;
            zs_error(ctx, w->spec_word.file, w->spec_word.line,
                     "%s '%s' would overwrite '%s', the file that %s '%s' reads as '%s'", writer,
                     w->name.text, out, r->spec_word.text, r->name.text, in);
            return 1;
        }
        for (uint32_t j = 0; j < i && S_ISREG(ws.st_mode); j++) {
            const zs_create *o = ctx->creates.data[j];
            const char *other = strcmp(o->spec_word.text, writer) == 0 ? filename_of(o) : nullptr;
            struct stat os;
            if (!other || stat(other, &os) != 0 || !same(os, (uint64_t)ws.st_dev, (uint64_t)ws.st_ino))
                continue;
            zs_error(ctx, w->spec_word.file, w->spec_word.line,
                     "%s '%s' would overwrite '%s', the file that %s '%s' writes as '%s'", writer,
                     w->name.text, out, writer, o->name.text, other);
            return 1;
        }
        for (uint32_t j = 0; j < ctx->sources.n; j++) {
            uint64_t dev, ino;
            if (!zs_source_file_id(ctx->sources.data[j], &dev, &ino) || !same(ws, dev, ino))
                continue;
            zs_error(ctx, w->spec_word.file, w->spec_word.line,
                     "%s '%s' would overwrite '%s', the script file '%s'", writer, w->name.text, out,
                     zs_source_name(ctx->sources.data[j]));
            return 1;
        }
    }
    return 0;
}
