// file_stream_reader: the types scan, the declaration texts of every
// metadata record of the file, read before the replay so that a script
// can name the stream's types.
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>

#include <atomic>

#include <zarn/zarn_error.h>

#include "file_stream_reader_state.h"

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

namespace zarn_fsr {

namespace {

// Behind the data record ending at at, the data records that follow with
// an id and a length of one byte each, walked over the window's bytes in
// one go, up to what the file holds (size); the position of the first
// other record, which the scan reads as usual.
uint64_t skip_data(const zarn_slog_window *win, uint64_t at, uint64_t size)
{
    if (at < win->base || at - win->base >= win->have)
        return at;
    uint64_t stop = win->base + win->have;
    if (size < stop)
        stop = size;
    if (stop <= at)
        return at;
    const uint8_t *p = win->buf + (at - win->base), *end = win->buf + (stop - win->base);
    size_t last = 0;
    while (end - p >= 2) {
        uint8_t id = p[0];
        size_t len = p[1];
        if (id == 0 || ((id | len) & 0x80) || len > (size_t)(end - p) - 2)
            break;
        if (len == last) {
            // A length like the last one steps by the one known, not by
            // the byte just loaded: the next record's loads need not
            // wait for this one's.
            size_t known = last;
            __asm__("" : "+r"(known));
            p += 2 + known;
        } else {
            last = len;
            p += 2 + len;
        }
    }
    return win->base + (uint64_t)(p - win->buf);
}

// The declaration texts of the metadata records read through win,
// appended to b.  Bare builtin letters are left out: glued to the next text
// they would no longer split.  A file that cannot seek is scanned up to its
// first data record only, and its bytes stay for the replay.
int scan_types(reader_state *st, zarn_slog_window *win, uint64_t size, zarn_allocator *a, bbuf *b)
{
    const uint8_t *p = NULL;
    uint64_t at = 0;
    if (zarn_slog_window_stream_header(win, &at) <= 0)
        at = 0;
    int rc = 0;
    while (!rc) {
        uint64_t len = 0, id = 0, start;
        // Both numbers of a header fit in 20 bytes.
        size_t n = zarn_slog_window_at(win, at, 20, &p, 0);
        size_t used;
        int r = zarn_slog_record_header(p, n, &len, &id, &used);
        if (r < 0 && n < 20 && win->at_end) {
            n = zarn_slog_window_at(win, at, 20, &p, 1);
            r = zarn_slog_record_header(p, n, &len, &id, &used);
        }
        if (r < 0) {
            // A header cut off by the end of the file is the last record of
            // a stream still being written: the scan ends there, as the
            // replay waits there.
            if (!((r == -1 || r == -2) && !win->err)) {
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode record header @ 0x%llx",
                               (unsigned long long)at);
                rc = ZARN_ERR_LOGIC;
            }
            break;
        }
        start = at + (uint64_t)r;
        if (win->sequential && id)
            break;
        if (win->sequential ? len > SIZE_MAX / 2 ||
                                  zarn_slog_window_at(win, at, used + (size_t)len, &p, 1) < used + len
                            : start > size || len > size - start)
            break; // the payload is not all written yet
        if (id) {
            at = skip_data(win, start + len, size);
            continue;
        }
        zarn_slog_metadata md;
        const uint8_t *end = NULL;
        if (len <= SIZE_MAX / 2 && zarn_slog_window_at(win, start, (size_t)len, &p, 1) == len && p)
            end = zarn_mdecode_val(st->metadata_type, &md, a, NULL, p, p + len);
        if (!end || end != p + len) {
            if (end)
                zarn_release_values(st->metadata_type, &md, a);
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode metadata @ 0x%llx",
                           (unsigned long long)at);
            rc = ZARN_ERR_LOGIC;
            break;
        }
        char **texts = static_cast<char **>(md.event_data.elements);
        for (uint32_t i = 0; !rc && i < md.event_data.count; i++)
            if (texts[i] && texts[i][0] && texts[i][1] == '[')
                rc = bbuf_append_str(b, texts[i]);
        zarn_release_values(st->metadata_type, &md, a);
        at = start + len;
    }
    return rc;
}

// Set while the program is being ended: a pipe's types scan that still
// waits for bytes gives up rather than keep the instance's creation, and
// so the program, waiting for a writer that may never write.
std::atomic<bool> g_interrupt{false};

int keep_scanning(void *) { return !g_interrupt.load(); }

} // namespace

bool interrupted() { return g_interrupt.load(); }

namespace {

// The types of a file that cannot seek: its head, read through the
// replay's own window, which keeps every byte for the replay.
int scan_unseekable(zarn_ep_inst *inst, reader_state *st, zarn_allocator *a, bbuf *b)
{
    if (st->started) {
        zarn_error_set(NULL, ZARN_ERR_UNAVAILABLE,
                       "cannot read \"%s\" for its types again: it cannot seek (a pipe or the like)",
                       filename_of(inst));
        return ZARN_ERR_UNAVAILABLE;
    }
    zarn_slog_window *win = &st->win;
    win->keep_from = 0;
    win->keep_waiting = keep_scanning;
    int rc = scan_types(st, win, UINT64_MAX, a, b);
    win->keep_waiting = NULL;
    win->keep_from = UINT64_MAX;
    if (win->gave_up) {
        win->gave_up = 0;
        zarn_error_set(NULL, ZARN_ERR_UNAVAILABLE, "reading the types of \"%s\" was interrupted",
                       filename_of(inst));
        rc = ZARN_ERR_UNAVAILABLE;
    }
    win->err = 0;
    win->at_end = 0;
    return rc;
}

} // namespace

int fsr_dynamic_types(zarn_ep_inst *inst, char **out)
{
    *out = NULL;
    reader_state *st = state_of(inst);
    zarn_allocator *a = inst->instrument->allocator;
    bbuf b;
    int rc = bbuf_init_cap(&b, a, 128);
    if (st->win.sequential) {
        if (!rc)
            rc = scan_unseekable(inst, st, a, &b);
    } else if (!rc) {
        const char *filename = member_str(inst, "filename");
        FILE *f = filename ? open_stream(filename) : NULL;
        if (!f) {
            int err = errno;
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot open \"%s\"", filename ? filename : "");
            zarn_error_set_errno(NULL, err);
            bbuf_release(&b);
            errno = err;
            return ZARN_ERR_LOGIC;
        }
        posix_fadvise(fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
        // Before the first start (at instantiation) the scan reads its own
        // open of the file through the replay's buffer; once started, a
        // replay may still be reading it, and the scan makes its own.
        bool borrowed = !st->started;
        zarn_slog_window win;
        if (borrowed) {
            win = st->win;
            win.fd = fileno(f);
            win.base = win.have = 0;
            win.err = win.at_end = 0;
        } else {
            rc = zarn_slog_window_init(&win, fileno(f), a, read_block);
        }
        if (!rc)
            rc = scan_types(st, &win, file_size(f), a, &b);
        if (borrowed) {
            // A metadata record larger than the buffer has grown it.
            st->win.buf = win.buf;
            st->win.cap = win.cap;
            zarn_slog_window_drop(&st->win);
        } else {
            zarn_slog_window_release(&win);
        }
        fclose(f);
    }
    if (!rc)
        rc = bbuf_terminate(&b);
    if (rc) {
        bbuf_release(&b);
        return rc;
    }
    *out = b.buf;
    return 0;
}

} // namespace zarn_fsr

extern "C" void zarn_fstream_reader_interrupt(int on) { zarn_fsr::g_interrupt.store(on != 0); }
