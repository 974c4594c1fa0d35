#include <zarn/zarn_ostream.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <zarn/zarn_atomic.h>

static int file_put(zarn_ostream *s, int ch)
{
    FILE *f = ((zarn_filestream *)s)->file;
    return putc_unlocked(ch & 0xff, f) == EOF ? ZARN_ERR_UNAVAILABLE : 0;
}

static int file_write(zarn_ostream *s, const void *data, size_t len)
{
    if (len == 0)
        return 0;
    FILE *f = ((zarn_filestream *)s)->file;
    if (fwrite_unlocked(data, len, 1, f) != 1) {
        perror("Error writing file stream");
        return ZARN_ERR_UNAVAILABLE;
    }
    return 0;
}

#define BACKOFF_START_NS 500000L
#define BACKOFF_MAX_NS 999999999L

// One wait while the ring is full: wake the consumer, sleep, double the
// delay.  0 when the caller should retry, ZARN_ERR_UNAVAILABLE once the
// stream has been abandoned.
static int backoff(zarn_logstream *ls, long *delay)
{
    if (zarn_atomic_get(&ls->abandoned))
        return ZARN_ERR_UNAVAILABLE;
    if (ls->wake)
        ls->wake(ls->wake_arg);
    struct timespec ts = {0, *delay};
    nanosleep(&ts, NULL);
    *delay = *delay * 2 > BACKOFF_MAX_NS ? BACKOFF_MAX_NS : *delay * 2;
    return 0;
}

static int log_put(zarn_ostream *s, int ch)
{
    zarn_logstream *ls = (zarn_logstream *)s;
    long delay = BACKOFF_START_NS;
    uint8_t *p;
    while ((p = (uint8_t *)zarn_log_write_reserve(ls->log, 1)) == NULL) {
        int st = backoff(ls, &delay);
        if (st)
            return st;
    }
    *p = (uint8_t)ch;
    zarn_log_write_commit(ls->log, 1);
    return 0;
}

static int log_write(zarn_ostream *s, const void *data, size_t len)
{
    zarn_logstream *ls = (zarn_logstream *)s;
    const uint8_t *src = (const uint8_t *)data;
    long delay = BACKOFF_START_NS;
    while (len > 0) {
        uint32_t avail;
        uint8_t *p = (uint8_t *)zarn_log_write_reserve_min(ls->log, 1, &avail);
        if (!p) {
            int st = backoff(ls, &delay);
            if (st)
                return st;
            continue;
        }
        uint32_t n = len < avail ? (uint32_t)len : avail;
        memcpy(p, src, n);
        zarn_log_write_commit(ls->log, n);
        src += n;
        len -= n;
    }
    return 0;
}

extern "C" zarn_status zarn_filestream_open_output(FILE *file, zarn_allocator *allocator,
                                                   zarn_ostream **stream)
{
    if (!allocator)
        return ZARN_ERR_NOMEM;
    zarn_filestream *fs = (zarn_filestream *)allocator->alloc(allocator, sizeof *fs);
    if (!fs)
        return ZARN_ERR_NOMEM;
    fs->ops.put = file_put;
    fs->ops.write = file_write;
    fs->file = file;
    *stream = &fs->ops;
    return 0;
}

extern "C" zarn_status zarn_logstream_open_output(zarn_log *log, zarn_allocator *allocator,
                                                  zarn_ostream **stream, void (*wake)(void *),
                                                  void *wake_arg)
{
    if (!allocator)
        return ZARN_ERR_NOMEM;
    zarn_logstream *ls = (zarn_logstream *)allocator->alloc(allocator, sizeof *ls);
    if (!ls)
        return ZARN_ERR_NOMEM;
    ls->ops.put = log_put;
    ls->ops.write = log_write;
    ls->log = log;
    ls->wake = wake;
    ls->wake_arg = wake_arg;
    ls->abandoned = 0;
    *stream = &ls->ops;
    return 0;
}

extern "C" void zarn_logstream_abandon(zarn_ostream *stream)
{
    zarn_logstream *ls = (zarn_logstream *)stream;
    zarn_atomic_set(&ls->abandoned, 1u);
}
