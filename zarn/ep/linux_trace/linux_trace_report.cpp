// The one way out for the messages of linux_trace: each one in a single
// write, so lines from the reader and the configuration thread do not mix.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "linux_trace_internal.h"

void lt_report(FILE *to, lt_form form, const char *format, ...)
{
    int err = errno;
    char text[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof text) {
        // Longer than a message ever is: written as it comes.
        va_start(ap, format);
        vfprintf(to, format, ap);
        va_end(ap);
        if (form == LT_PERROR)
            fprintf(to, ": %s\n", strerror(err));
        return;
    }
    if (form == LT_PERROR)
        snprintf(text + n, sizeof text - (size_t)n, ": %s\n", strerror(err));
    fputs(text, to);
}
