/* A platform syslog that records its arguments and the formatted line. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../wopa.h"
#include "host.h"

static struct wopa_stub_syslog_log rec;

struct wopa_stub_syslog_log *wopa_stub_syslog(void) { return &rec; }

void wopa_stub_syslog_reset(void) {
    int fork_in_call = rec.fork_in_call;
    memset(&rec, 0, sizeof rec);
    rec.fork_in_call = fork_in_call;
}

static void copy(char *dst, size_t size, const char *src) {
    snprintf(dst, size, "%s", src ? src : "(null)");
}

int obru_syslog(int pri, const char *fmt, ...) {
    va_list ap, args;
    va_start(ap, fmt);
    va_copy(args, ap);
    rec.calls++;
    if (rec.fork_in_call) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid > 0 && waitpid(pid, NULL, 0) == pid)
            rec.forked++;
    }
    rec.pri = pri;
    rec.fmt = fmt;
    vsnprintf(rec.line, sizeof rec.line, fmt, ap);
    /* libwopa's call is (pri, fmt, facility, severity, message, trace). */
    copy(rec.facility, sizeof rec.facility, va_arg(args, const char *));
    rec.severity = va_arg(args, int);
    copy(rec.msg, sizeof rec.msg, va_arg(args, const char *));
    copy(rec.bt, sizeof rec.bt, va_arg(args, const char *));
    va_end(args);
    va_end(ap);
    return 0;
}
