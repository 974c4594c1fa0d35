#include "tcf_trace.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

int log_mode = 0;
FILE *log_file = nullptr;

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

extern "C" void open_log_file(const char *name)
{
    FILE *f;
    if (strcmp(name, "-") == 0) {
        f = stdout;
    } else {
        f = fopen(name, "a");
        if (!f) {
            fprintf(stderr, "TCF: cannot open log file %s: %s\n", name, strerror(errno));
            exit(1);
        }
    }
    pthread_mutex_lock(&log_mutex);
    FILE *old = log_file;
    log_file = f;
    pthread_mutex_unlock(&log_mutex);
    if (old && old != stdout && old != stderr)
        fclose(old);
}

extern "C" void close_log_file(void)
{
    pthread_mutex_lock(&log_mutex);
    FILE *old = log_file;
    log_file = nullptr;
    pthread_mutex_unlock(&log_mutex);
    if (old && old != stdout && old != stderr)
        fclose(old);
}

static const struct {
    const char *name;
    int bits;
} mode_names[] = {
    {"alloc", LOG_ALLOC},       {"eventcore", LOG_EVENTCORE}, {"events", LOG_EVENTS},
    {"protocol", LOG_PROTOCOL}, {"streams", LOG_STREAMS},     {"pathmap", LOG_PATHMAP},
    {"channel", LOG_CHANNEL},   {"all", 0x7f},
};

extern "C" int parse_trace_mode(const char *text, int *mode)
{
    if (!text || !*text) {
        errno = EINVAL;
        return -1;
    }
    char *end;
    errno = 0;
    long n = strtol(text, &end, 0);
    if (*end == 0 && errno == 0 && n >= 0 && n <= 0x7fffffff) {
        *mode = static_cast<int>(n);
        return 0;
    }
    int bits = 0;
    const char *p = text;
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        bool found = false;
        for (const auto &m : mode_names) {
            if (strlen(m.name) == len && strncmp(m.name, p, len) == 0) {
                bits |= m.bits;
                found = true;
                break;
            }
        }
        if (!found) {
            errno = EINVAL;
            return -1;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    *mode = bits;
    return 0;
}

__attribute__((format(printf, 2, 0))) static void vtrace(int mode, const char *fmt, va_list ap)
{
    if (mode != LOG_ALWAYS && (log_mode & mode) == 0)
        return;
    pthread_mutex_lock(&log_mutex);
    if (log_file) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm);
        fprintf(log_file, "TCF %02d:%02d:%02d.%03ld: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
        vfprintf(log_file, fmt, ap);
        size_t n = strlen(fmt);
        if (n == 0 || fmt[n - 1] != '\n')
            fputc('\n', log_file);
        fflush(log_file);
    }
    pthread_mutex_unlock(&log_mutex);
}

extern "C" void print_trace(int mode, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(mode, fmt, ap);
    va_end(ap);
}

extern "C" void trace(int mode, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(mode, fmt, ap);
    va_end(ap);
}
