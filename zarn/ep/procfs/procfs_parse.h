// Parsers of the /proc texts procfs samples.  Each reads text[0, len) and
// nothing beyond it; a NUL byte is an ordinary character that no number
// or key accepts.
#ifndef ZARN_PROCFS_PARSE_H
#define ZARN_PROCFS_PARSE_H

#include <stddef.h>
#include <stdint.h>

#include "procfs_records.h"

namespace zarn_procfs {

// Longest CPU number taken as a row key; a row with a longer one is skipped.
constexpr size_t cpu_key_max = 31;
// A /proc/net/dev key (the text before ':', leading blanks included) is
// cut to this many characters.
constexpr size_t net_key_max = 14;
// Longest text of one floating-point number.
constexpr size_t double_text_max = 63;

// "%lf %lf %lf" in the "C" numeric locale, whatever the process's locale.
// false, with *out unchanged, unless all three read.
bool parse_loadavg(const char *text, size_t len, loadavg_info *out);
// "%lf %lf", as parse_loadavg.
bool parse_uptime(const char *text, size_t len, uptime_info *out);

// A row of counters read from one line; key is NUL-terminated.
typedef void (*cpu_row_fn)(void *arg, const char *key, const cpu_stat *row);
typedef void (*net_row_fn)(void *arg, const char *key, const net_device_stats *row);

// /proc/stat: the first "cpu" line fills out->cpu_avg, every "cpuN" line
// is handed to row with N as its key, and the first page, swap, intr,
// ctxt, btime, processes, procs_running and procs_blocked lines fill
// their members.  Only a line whose numbers all read changes anything;
// out->cpus is not touched.
void parse_stat(const char *text, size_t len, stat_info *out, cpu_row_fn row, void *arg);

// /proc/net/dev: after two heading lines, each line with a ':' and at
// least 16 numbers after it is handed to row.
void parse_net_dev(const char *text, size_t len, net_row_fn row, void *arg);

// /proc/meminfo: "Key: value" lines up to the first line without ':'; the
// keys of mem_info's table fill their members, others are skipped.
void parse_meminfo(const char *text, size_t len, mem_info *out);

} // namespace zarn_procfs

#endif
