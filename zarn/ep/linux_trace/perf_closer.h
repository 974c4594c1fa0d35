// Handing the last closes of perf events to a closer process.  The kernel
// lets go of a tracepoint's last event only after a grace period, one
// tracepoint at a time whatever the number of closing threads: thousands
// of them take minutes, which a program should not spend on its way out.
#ifndef ZARN_LINUX_TRACE_PERF_CLOSER_H
#define ZARN_LINUX_TRACE_PERF_CLOSER_H

#include <stddef.h>
#include <sys/types.h>

// Starts a closer holding fds (sorted here): a grandchild, so nobody has to
// reap it, that keeps only those descriptors, with its standard streams on
// /dev/null and every other descriptor closed (a listening socket of the
// caller's is not held), and that closes them, then ends.  0 with *release
// and *pid set: the caller closes its own copies (at once, the closer holds
// the events), then close(*release) lets the closer begin.  -1 when no
// closer could be made: the caller closes them itself.  Only
// async-signal-safe calls run in the children.
int perf_closer_start(int *fds, size_t n, int *release, pid_t *pid);

#endif
