// Stream files for the benchmarks that read them: one event type written
// through the encoder, the records filled by the caller.
#ifndef ZARN_BENCH_STREAM_FILE_H
#define ZARN_BENCH_STREAM_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <zarn/zarn_base.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_stream.h>

inline uint64_t file_bytes(const char *path)
{
    struct stat sb;
    return stat(path, &sb) == 0 ? (uint64_t)sb.st_size : 0;
}

// Writes n records of the event `types` (one struct type, laid out as V) to
// path; layout_ok(type) confirms V matches it, fill(i, v) fills record i.
// False on failure.  The lock held.
template <class V, class LayoutOk, class Fill>
bool write_event_file(const char *path, const char *types, int64_t n, LayoutOk layout_ok, Fill fill)
{
    zarn_instrument *ins;
    if (zarn_instrument_create("bench-w", &ins))
        return false;
    FILE *f = fopen(path, "wb");
    zarn_ostream *os = NULL;
    zarn_slog_encoded *w = NULL;
    zarn_event *e = NULL;
    bool ok = f && zarn_filestream_open_output(f, zarn_stdlib_allocator, &os) == 0 &&
              zarn_slog_encoded_create(ins, os, &w) == 0 && zarn_type_list_parse(ins, types, &e) == 0 &&
              layout_ok(e->types[0]);
    for (int64_t i = 0; ok && i < n; i++) {
        V v;
        fill(i, v);
        void *vals[1] = {&v};
        ok = zarn_slog_encoded_write(w, e, vals) > 0;
    }
    if (w)
        zarn_slog_encoded_delete(w);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, os);
    if (f && fclose(f) != 0)
        ok = false;
    zarn_instrument_delete(ins);
    return ok;
}

#endif
