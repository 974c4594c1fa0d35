/* The script language: read a script, link its statements and build one
 * instrument from them.  Callers hold the global library lock. */
#ifndef ZARN_SCRIPT_H
#define ZARN_SCRIPT_H

#include <stdarg.h>
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_ep.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_script_ctx zarn_script_ctx;

/* Receives every error of a parse; file is "" for a text script and line
 * is -1 when no line applies. */
typedef void (*zarn_script_report_fn)(zarn_script_ctx *ctx, void *user_data, const char *file,
                                      int line, const char *format, va_list ap);

/* Returned by zarn_script_parse_from_file when ZARN_SCRIPT_TCFSH_FILENAME
 * asked for a TCF-shell script and it was written; the instrument is
 * stored as on success, and a runner should end without running it. */
#define ZARN_SCRIPT_TCFSH_WRITTEN (-1)

/* Relative paths in the script are taken from the script's directory: the
 * process working directory changes while the file is read (and is
 * restored), so hosts with other threads using relative paths must not
 * parse at the same time.  Returns 0, ZARN_SCRIPT_TCFSH_WRITTEN,
 * ZARN_ERR_LOGIC (errors reported), ZARN_ERR_NOMEM, ZARN_ERR_NS_NOT_FOUND
 * (a processor not registered) or the library status of the failing step; on failure the instrument is
 * deleted and *out is left alone. */
int zarn_script_parse_from_file(zarn_allocator *allocator, FILE *stream, const char *path,
                                int argc, char **argv, zarn_script_report_fn report,
                                void *user_data, zarn_instrument **out);

/* The same for a script in memory; sets *out to NULL first and never
 * writes a TCF-shell script. */
int zarn_script_parse_from_string(zarn_allocator *allocator, const char *text, int argc,
                                  char **argv, zarn_script_report_fn report, void *user_data,
                                  zarn_instrument **out);

#ifdef __cplusplus
}
#endif

#endif
