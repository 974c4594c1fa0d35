// Prints an event-stream file as text: one line per record, the type texts
// of each metadata record and every value of every data record.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <zarn/zarn_dump.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_slog_window.h>
#include <zarn/zarn_stream.h>

#include "record_print.h"

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

namespace {

struct dump {
    const char *path;
    FILE *file;
    zarn_instrument *ins;
    zarn_event_map *map;
    zarn_type *md_type;
    bbuf buf;
    bbuf line;    // the text of the record being printed, written at once
    // The file is read through the window: positions are counted, and a
    // file that cannot seek (a pipe) is read in order like any other.
    zarn_slog_window win;
    uint64_t size; // of a file that can seek, which does not change while we read
    int out_errno; // why standard output failed, seen after the record
    // Bound small ids looked up once: their event and client data.
    struct {
        zarn_event *event;
        struct bound_event *bound;
    } direct[256];
    // The decimal text of the record counter at count_for, kept up from
    // record to record (count_ok 0: to be made).
    char count_text[16];
    unsigned count_len, count_for;
    int count_ok;
};

// Stream ids below this find their binding in a table, not the map.
const uint64_t direct_ids = 256;

const size_t read_block = 256 * 1024;

// The client data of a bound id: its records compiled, a compiled printer
// per value (NULL: zarn_event_data_print prints it), and its records'
// text made from their bytes (NULL: decoded, then printed).
struct bound_event {
    zarn_slog_plan *plan;
    zarn_record_printer *text;
    size_t text_room; // what its text takes besides the payload's bytes
    uint32_t n;
    zarn_value_printer *printers[1];
};

const zarn_value_print_options value_options = {0, 1, 0, -1, 0};

const char *event_name(const zarn_event *ev)
{
    zarn_type *first = ev->n ? ev->types[0] : nullptr;
    return first && first->ident ? first->ident->name : "";
}

// Writes v in lower-case hexadecimal at p; the end.
__attribute__((always_inline)) inline char *put_hex(char *p, uint64_t v) { return zarn_record_text::hex(p, v); }

bound_event *bind_event(zarn_event *ev, uint64_t id)
{
    zarn_allocator *a = zarn_stdlib_allocator;
    uint32_t n = ev->n ? ev->n : 1;
    auto *b = (bound_event *)a->alloc(a, sizeof(bound_event) + (n - 1) * sizeof(zarn_value_printer *));
    if (!b)
        return nullptr;
    b->plan = zarn_slog_plan_create(ev, a);
    b->n = ev->n;
    for (uint32_t i = 0; i < ev->n; i++)
        b->printers[i] = zarn_value_printer_create(nullptr, ev->types[i], &value_options, a);
    // Only where the values would be printed into the line, so that the
    // text reaches standard output in the same writes.
    b->text = nullptr;
    bool all = b->plan != nullptr;
    for (uint32_t i = 0; i < ev->n; i++)
        all = all && b->printers[i];
    const char *name = event_name(ev);
    size_t name_len = strlen(name);
    char *head = all ? (char *)a->alloc(a, name_len + 32) : nullptr;
    if (head) {
        // The rest of the line "%u (%llx, %llx): 0x%llx \"%s\"\n".
        char *p = head;
        memcpy(p, "): 0x", 5);
        p = put_hex(p + 5, id);
        *p++ = ' ';
        *p++ = '"';
        memcpy(p, name, name_len);
        p += name_len;
        *p++ = '"';
        *p++ = '\n';
        b->text = zarn_record_printer_create(ev, head, (size_t)(p - head), a);
        a->free(a, head);
        // Room for the numbers of the line too.
        b->text_room = b->text ? zarn_record_printer_room(b->text, 0) + 64 : 0;
    }
    return b;
}

int unbind_event(void *, zarn_remote_event *e)
{
    auto *b = (bound_event *)e->client_data;
    if (b) {
        zarn_slog_plan_delete(b->plan);
        zarn_record_printer_delete(b->text);
        for (uint32_t i = 0; i < b->n; i++)
            zarn_value_printer_delete(b->printers[i]);
        zarn_stdlib_allocator->free(zarn_stdlib_allocator, b);
        e->client_data = nullptr;
    }
    return 1;
}

// Payload of a metadata record, the len bytes at data: bind its eid and
// print its line.
void metadata_record(dump *d, unsigned n, uint64_t start, const uint8_t *data, uint64_t len)
{
    zarn_slog_metadata md;
    const uint8_t *end = data + len;
    const uint8_t *r = zarn_mdecode_val(d->md_type, &md, zarn_stdlib_allocator, nullptr, data, end);
    if (r != end) {
        if (r)
            zarn_release_values(d->md_type, &md, zarn_stdlib_allocator);
        printf("Error decoding metadata record @ 0x%llx, skipping\n", (unsigned long long)start);
        return;
    }
    char **texts = (char **)md.event_data.elements;
    // An eid announced again keeps its first binding; the refusal is told,
    // as the records that follow decode by the first announcement.
    zarn_remote_event *e = nullptr;
    int st = zarn_event_map_add_event(d->map, &md, nullptr, &e);
    if (st)
        printf("Failed to add event description \"%s\": %s\n",
               md.event_data.count && texts && texts[0] ? texts[0] : "", zarn_strerror(st));
    else if (e && e->event)
        e->client_data = bind_event(e->event, md.eid);
    printf("%u (%llx, %llx): New EID 0x%llx", n, (unsigned long long)(start + len),
           (unsigned long long)len, (unsigned long long)md.eid);
    for (uint32_t i = 0; texts && i < md.event_data.count; i++)
        printf(" [%s]", texts[i] ? texts[i] : "");
    printf("\n");
    zarn_release_values(d->md_type, &md, zarn_stdlib_allocator);
}

// Writes v in decimal at p; the end.
__attribute__((always_inline)) inline char *put_dec(char *p, uint64_t v) { return zarn_record_text::dec(p, v); }


// The text of the records printed so far and not yet written: written in
// blocks, and before anything else goes to standard output.
const int out_block = 64 * 1024;

void out_flush(dump *d)
{
    if (d->line.len)
        fwrite_unlocked(d->line.buf, 1, (size_t)d->line.len, stdout);
    d->line.len = 0;
}

// Writes n in decimal at p, which has room for 16 bytes; the end.  The
// text of n + 1 is made from it, a digit or two changed.
char *put_count(dump *d, char *p, unsigned n)
{
    if (!d->count_ok || d->count_for != n) {
        d->count_len = (unsigned)(put_dec(d->count_text, n) - d->count_text);
        d->count_for = n;
        d->count_ok = 1;
    }
    memcpy(p, d->count_text, sizeof d->count_text);
    p += d->count_len;
    if (n == UINT_MAX) {
        d->count_ok = 0;
        return p;
    }
    char *t = d->count_text;
    int i = (int)d->count_len - 1;
    while (i >= 0 && t[i] == '9')
        t[i--] = '0';
    if (i < 0) {
        memmove(t + 1, t, d->count_len++);
        t[0] = '1';
    } else {
        t[i]++;
    }
    d->count_for = n + 1;
    return p;
}

// Why a record's values are not printed: an allocation that failed, as
// the message says, or values that do not decode from its bytes.
void not_decoded(int rc, uint64_t start, uint64_t len, uint64_t id, zarn_type *first)
{
    if (rc == ZARN_ERR_NOMEM)
        printf("unable to allocate %zu bytes, skipping event\n", (size_t)(first ? first->size : 0));
    else
        printf("Error decoding event 0x%llx @ 0x%llx: its values do not decode from the record's "
               "%llu bytes, skipping\n",
               (unsigned long long)id, (unsigned long long)start, (unsigned long long)len);
}

// The record line printed alone, with why its values are not.
void record_not_decoded(unsigned n, uint64_t start, uint64_t len, uint64_t id, zarn_event *ev, int rc)
{
    printf("%u (%llx, %llx): 0x%llx \"%s\"\n", n, (unsigned long long)start, (unsigned long long)len,
           (unsigned long long)id, event_name(ev));
    not_decoded(rc, start, len, id, ev->n ? ev->types[0] : nullptr);
}

// The record line and its values, added to the text to write; the payload
// is the len bytes at data, which the window holds with one byte behind.
void data_record(dump *d, unsigned n, uint64_t start, uint8_t *data, uint64_t len, uint64_t id,
                 zarn_event *ev, bound_event *b)
{
    if (d->line.len >= out_block)
        out_flush(d);
    if (b && b->text) {
        // Straight from the bytes; a payload that does not decode is
        // left to the decoder, which tells why.
        size_t room = b->text_room + (size_t)len;
        if (len < INT32_MAX &&
            ((size_t)d->line.cap - (size_t)d->line.len > room || bbuf_reserve(&d->line, room) == 0)) {
            char *p = d->line.buf + d->line.len;
            p = put_count(d, p, n);
            *p++ = ' ';
            *p++ = '(';
            p = put_hex(p, start);
            *p++ = ',';
            *p++ = ' ';
            p = put_hex(p, len);
            p = zarn_record_printer_put(b->text, data, data + len, d->win.buf + d->win.have, p);
            if (p) {
                d->line.len = (int)(p - d->line.buf);
                return;
            }
        }
    }
    zarn_type *first = ev->n ? ev->types[0] : nullptr;
    const char *name = event_name(ev);
    size_t name_len = strlen(name);
    // The line printf would make for "%u (%llx, %llx): 0x%llx \"%s\"\n",
    // formatted by hand: it is printed once per record.
    size_t head = 80 + name_len;
    if (bbuf_reserve(&d->line, head)) {
        out_flush(d);
        record_not_decoded(n, start, len, id, ev, ZARN_ERR_NOMEM);
        return;
    }
    char *p = d->line.buf + d->line.len;
    p = put_dec(p, n);
    *p++ = ' ';
    *p++ = '(';
    p = put_hex(p, start);
    *p++ = ',';
    *p++ = ' ';
    p = put_hex(p, len);
    memcpy(p, "): 0x", 5);
    p = put_hex(p + 5, id);
    *p++ = ' ';
    *p++ = '"';
    memcpy(p, name, name_len);
    p += name_len;
    *p++ = '"';
    *p++ = '\n';
    d->line.len = (int)(p - d->line.buf);
    // Compiled records view their strings in the window, NUL-ended in
    // place: the byte behind the payload is put back once they are printed.
    uint8_t behind = data[len];
    int rc = b && b->plan ? zarn_slog_plan_mread_views(b->plan, data, data + len, &d->buf)
                          : zarn_mread_event_data(data, data + len, ev, zarn_stdlib_allocator,
                                                  nullptr, &d->buf);
    if (rc) {
        data[len] = behind;
        out_flush(d);
        not_decoded(rc, start, len, id, first);
        return;
    }
    void **table = (void **)(void *)d->buf.buf;
    // Room for what the compiled printers print, each value on its line.
    size_t need = 0;
    for (uint32_t i = 0; b && i < ev->n; i++)
        if (b->printers[i])
            need += zarn_value_printer_need(b->printers[i], table[i]) + 4;
    bool compiled = b && (need == 0 || bbuf_reserve(&d->line, need) == 0);
    p = d->line.buf + d->line.len;
    // A type of size 0 has no data: it prints as NULL, as print shows it.
    for (uint32_t i = 0; i < ev->n; i++) {
        zarn_value_printer *vp = compiled ? b->printers[i] : nullptr;
        if (vp) {
            *p++ = '\t';
            *p++ = '(';
            p = zarn_value_printer_put(vp, table[i], p);
            *p++ = ')';
            *p++ = '\n';
        } else {
            d->line.len = (int)(p - d->line.buf);
            out_flush(d);
            p = d->line.buf;
            putc_unlocked('\t', stdout);
            zarn_event_data_print(ev->types[i], table[i]);
        }
        if (table[i] && !(b && b->plan))
            zarn_release_values(ev->types[i], table[i], zarn_stdlib_allocator);
    }
    data[len] = behind;
    d->line.len = (int)(p - d->line.buf);
}

// A read that failed is not the end of the stream: its reason is told.
int read_failed(dump *d, int err)
{
    out_flush(d);
    fflush(stdout);
    fprintf(stderr, "Error reading %s: %s\n", d->path, strerror(err ? err : EIO));
    return 1;
}

// The record at `at` is damaged, or cut short by the end of the file.
int bad_header(dump *d, uint64_t at)
{
    out_flush(d);
    printf("Error decoding event header @ 0x%llx\n", (unsigned long long)at);
    return 1;
}

// A payload skipped in a pipe is read over, not sought: its bytes must be
// there, as the size says they are in a file that can seek.  0, or 1 when
// they are not.
int read_over(dump *d, uint64_t at, uint64_t next)
{
    zarn_slog_window *w = &d->win;
    if (!w->sequential)
        return 0;
    const uint8_t *p;
    zarn_slog_window_at(w, next, 0, &p, 1);
    if (w->err)
        return read_failed(d, w->err);
    if (w->base + w->have < next)
        return bad_header(d, at);
    return 0;
}

// 0 at a clean end, 1 on a damaged header or a failed read.
int record_loop(dump *d, uint64_t at)
{
    zarn_slog_window *w = &d->win;
    for (unsigned n = 0;; n++) {
        uint64_t len = 0, id = 0;
        const uint8_t *p;
        // Both numbers of a header fit in 20 bytes.
        size_t got = zarn_slog_window_at(w, at, 20, &p, 1);
        if (w->err)
            return read_failed(d, w->err);
        size_t used;
        int r = zarn_slog_record_header(p, got, &len, &id, &used);
        if (r < 0)
            return r == -1 && used == 0 ? 0 : bad_header(d, at + used);
        uint64_t start = at + (uint64_t)r;
        uint64_t next = start + len;
        // A length past the end of the file is a damaged header: a file
        // that can seek is measured, one that cannot is read up to it (and
        // no file reaches past 2^64).
        if (len > UINT64_MAX - start ||
            (!w->sequential && (start > d->size || len > d->size - start)))
            return bad_header(d, at);
        zarn_remote_event *e = nullptr;
        zarn_event *ev = nullptr;
        bound_event *bound = nullptr;
        if (id != 0) {
            if (id < direct_ids && d->direct[id].event) {
                ev = d->direct[id].event;
                bound = d->direct[id].bound;
            } else if ((e = zarn_event_map_lookup(d->map, id)) && e->event) {
                ev = e->event;
                bound = (bound_event *)e->client_data;
                // A binding never changes once made.
                if (id < direct_ids)
                    d->direct[id] = {ev, bound};
            }
        }
        if (id != 0 && !ev) {
            if (int rc = read_over(d, at, next))
                return rc;
            out_flush(d);
            printf("No metadata for event %llx (%llu), skipping\n", (unsigned long long)id,
                   (unsigned long long)len);
            printf("seeking %lld -> %llx\n", (long long)start, (unsigned long long)next);
        } else {
            uint8_t *data = nullptr;
            if (len <= SIZE_MAX / 2 && zarn_slog_window_at(w, start, (size_t)len, &p, 1) == len)
                data = const_cast<uint8_t *>(p);
            else if (len > SIZE_MAX / 2 || w->err == ENOMEM)
                // No room for the payload (or more than this address space
                // holds: a sound header on a 32-bit build): told, and
                // stepped over.
                w->err = 0;
            else if (w->err)
                return read_failed(d, w->err);
            else
                return bad_header(d, at);
            if (!data) {
                if (int rc = read_over(d, at, next))
                    return rc;
                out_flush(d);
                if (id == 0)
                    printf("Error decoding metadata record @ 0x%llx, skipping\n", (unsigned long long)start);
                else
                    record_not_decoded(n, start, len, id, ev, ZARN_ERR_NOMEM);
            } else if (id == 0) {
                out_flush(d);
                metadata_record(d, n, start, data, len);
            } else {
                data_record(d, n, start, data, len, id, ev, bound);
            }
        }
        // Nobody reads a dump that cannot be written: stop at once.
        if (ferror_unlocked(stdout)) {
            d->out_errno = errno ? errno : EIO;
            return 1;
        }
        at = next;
    }
}

} // namespace

extern "C" int zarn_log_dump_main(int argc, char **argv)
{
    if (argc != 2) {
        printf("log-dump <log file>\n");
        return 1;
    }
    int st = zarn_lib_init();
    if (st) {
        fprintf(stderr, "error: cannot initialize zarn library: %s\n", zarn_strerror(st));
        return 1;
    }
    zarn_lock();
    dump d;
    memset(&d, 0, sizeof d);
    struct stat sb;
    d.path = argv[1];
    int rc = 1;
    if (zarn_instrument_create("log-dump", &d.ins) || !d.ins) {
        fprintf(stderr, "error: cannot create session");
        zarn_unlock();
        return 1;
    }
    bbuf_init(&d.buf, zarn_stdlib_allocator);
    bbuf_init(&d.line, zarn_stdlib_allocator);
    d.file = fopen(d.path, "rb");
    if (d.file) {
        // A folder opens, but every read of it fails.
        if (fstat(fileno(d.file), &sb) == 0 && S_ISDIR(sb.st_mode)) {
            fclose(d.file);
            d.file = nullptr;
            errno = EISDIR;
        }
    }
    if (!d.file) {
        fprintf(stderr, "Error opening %s: %s\n", d.path, strerror(errno));
        goto out;
    }
    // A read per 256 KiB of stream rather than per 4 KiB; a smaller file
    // needs no more than its size.
    size_t block;
    block = 256 * 1024;
    if (fstat(fileno(d.file), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size >= 0 &&
        (uint64_t)sb.st_size < block)
        block = (size_t)sb.st_size < 4096 ? 4096 : (size_t)sb.st_size + 1;
    if (zarn_slog_window_init(&d.win, fileno(d.file), zarn_stdlib_allocator, block)) {
        fprintf(stderr, "Error reading %s: %s\n", d.path, strerror(ENOMEM));
        goto out;
    }
    {
        d.size = fstat(fileno(d.file), &sb) == 0 && sb.st_size > 0 ? (uint64_t)sb.st_size : 0;
        uint64_t at = 0;
        int h = zarn_slog_window_stream_header(&d.win, &at);
        if (h <= 0 && d.win.err) {
            rc = read_failed(&d, d.win.err);
            goto out;
        }
        if (h > 0) {
            printf("Dumping log format %lu\n", (unsigned long)zarn_slog_version);
        } else {
            // Read again from the start as records: the window still holds
            // the bytes, so a pipe needs no seek for it.
            fprintf(stderr, "Error reading stream header from %s: %s\n", d.path,
                    zarn_strerror(ZARN_ERR_LOGIC));
            at = 0;
        }
        d.map = zarn_event_map_create(d.ins);
        const char *c = ZARN_SLOG_METADATA_TYPE;
        st = d.map ? zarn_type_parse2(d.ins->namespace_, &c, nullptr, &d.md_type) : ZARN_ERR_NOMEM;
        if (!st && !d.md_type)
            st = ZARN_ERR_UNRESOLVED;
        if (st) {
            fprintf(stderr, "error: cannot initialize metadata event: %s\n", zarn_strerror(st));
            goto out;
        }
        rc = record_loop(&d, at);
    }
out:
    out_flush(&d);
    // Output that did not reach its file is a failure too.
    errno = 0;
    if ((fflush(stdout) != 0 || ferror(stdout)) && !d.out_errno)
        d.out_errno = errno ? errno : EIO;
    if (d.out_errno) {
        fprintf(stderr, "Error writing standard output: %s\n", strerror(d.out_errno));
        rc = 1;
    }
    if (d.file)
        fclose(d.file);
    zarn_slog_window_release(&d.win);
    bbuf_release(&d.buf);
    bbuf_release(&d.line);
    if (d.map)
        zarn_event_map_iter(d.map, unbind_event, nullptr);
    zarn_event_map_destroy(d.map);
    st = zarn_instrument_delete(d.ins);
    if (st)
        fprintf(stderr, "Error deleting instrument: %s\n", zarn_strerror(st));
    zarn_unlock();
    return rc;
}
