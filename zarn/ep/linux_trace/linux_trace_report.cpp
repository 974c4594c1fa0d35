// The one way out for the messages of linux_trace: each one in a single
// write, so lines from the reader and the configuration thread do not mix,
// and to the stream chosen here, for every text in one place.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "linux_trace_internal.h"

namespace {

// The texts that go to standard output: the catalogue's notes, the
// refresh's reports on single outputs, the scan's, and the parser's and
// symbol readers' own.  Every other text goes to standard error.
const char *const k_stdout_texts[] = {
    // The catalogue.
    "Error building vt string for %s: %s\n",
    "error reading %s: %s\n",
    "Skipping tracepoint %s\n",
    "%s\n", // a tracepoint's type text, at debug level
    "Disabling per-cpu perf event buffering\n",
    "Shared perf event buffering is unavailable: keeping per-cpu buffers\n",
    "Enabling per-cpu perf event buffering\n",
    // Format files and type texts.
    "Failed to find expected string \"%s\" at 0x%lx\n",
    "Gap too large: %u\n",
    "Unknown type %u\n",
    // Outputs.
    "Failed to enable event %s\n",
    "Error opening event file descriptor %llu: %s (%d)\n",
    "Unable to remove mapping for stream id: %llu\n",
    // The scan and the kernel symbols.
    "Error scanning %s: %s\n",
    "Error opening \"%s\": %s\n",
    "Failed to close \"%s\": %s",
    "Error allocating buffer for reading kernel symbols (%zu bytes)\n",
};

FILE *stream_of(const char *format)
{
    for (const char *t : k_stdout_texts)
        if (strcmp(t, format) == 0)
            return stdout;
    return stderr;
}

void vreport(FILE *to, lt_form form, const char *format, va_list ap)
{
    int err = errno;
    char text[2048];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(text, sizeof text, format, ap);
    if (n < 0) {
        va_end(copy);
        return;
    }
    if ((size_t)n >= sizeof text) {
        // Longer than a message ever is: written as it comes.
        vfprintf(to, format, copy);
        va_end(copy);
        if (form == LT_PERROR)
            fprintf(to, ": %s\n", strerror(err));
        return;
    }
    va_end(copy);
    if (form == LT_PERROR)
        snprintf(text + n, sizeof text - (size_t)n, ": %s\n", strerror(err));
    fputs(text, to);
}

void report_to(FILE *to, lt_form form, const char *format, ...) __attribute__((format(printf, 3, 4)));
void report_to(FILE *to, lt_form form, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vreport(to, form, format, ap);
    va_end(ap);
}

} // namespace

void lt_report(lt_form form, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vreport(stream_of(format), form, format, ap);
    va_end(ap);
}

// An output's open failure is the refresh's (standard output); the ring
// leaders' belong to the create, whose messages go to standard error.
void lt_report_leader_open_failed(unsigned long long config, int err)
{
    report_to(stderr, LT_PLAIN, "Error opening event file descriptor %llu: %s (%d)\n", config, strerror(err), err);
}
