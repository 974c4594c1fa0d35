// Trace log of the TCF layer.
#ifndef TCF_TRACE_H
#define TCF_TRACE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_ALWAYS 0x00
#define LOG_ALLOC 0x01
#define LOG_EVENTCORE 0x02
#define LOG_EVENTS 0x04
#define LOG_PROTOCOL 0x08
#define LOG_STREAMS 0x10
#define LOG_PATHMAP 0x20
#define LOG_CHANNEL 0x40

// Bits of the trace modes that are written; LOG_ALWAYS lines are written
// whenever a log file is open.
extern int log_mode;
// The open trace log, or NULL.
extern FILE *log_file;

// "-" means standard output. A file that cannot be created ends the
// process with status 1.
void open_log_file(const char *name);
// Closes a log opened by open_log_file (standard output stays open).
void close_log_file(void);
// Mode text: names ("alloc", "eventcore", "events", "protocol", "streams",
// "pathmap", "channel", "all") separated by commas, or a number. Returns 0
// with *mode set, or -1 (errno EINVAL) with *mode unchanged.
int parse_trace_mode(const char *text, int *mode);
// Writes one line when the log is open and mode is LOG_ALWAYS or one of
// the bits of log_mode.
void print_trace(int mode, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(int mode, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
