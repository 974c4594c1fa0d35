// The process-wide library lock, its notification channel and the fatal
// assertion with its stack-trace printer.
#ifndef ZARN_LOCK_H
#define ZARN_LOCK_H

#include <stdio.h>

#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Nothing to set up (the lock is statically initialised); returns 0.
zarn_status zarn_lock_init(void);

// Not recursive: locking while holding it, or unlocking without holding it,
// is an assertion failure.  file and line name the caller in failure reports.
void __zarn_lock(const char *file, int line);
void __zarn_unlock(const char *file, int line);
#define zarn_lock() __zarn_lock(__FILE__, __LINE__)
#define zarn_unlock() __zarn_unlock(__FILE__, __LINE__)

// 1 when the calling thread holds the lock (0 while it waits in
// zarn_notify_wait).
int zarn_islocked(void);

// Both need the lock.  signal wakes every waiter; wait releases the lock
// while waiting and may wake spuriously, so callers re-test in a loop.
int zarn_notify_signal(void);
int zarn_notify_wait(void);

// Writes "file:line: **** Assertion `message' failed ****" (the expression
// when message is NULL) and the stack trace to stderr, then aborts; it never
// returns.  It is deliberately not declared noreturn: a call to a noreturn
// function can be a function's last instruction, and the return address
// then lies past the function's end, so the stack trace could not name the
// function whose assertion failed.
void __zarn_assert_rtn(const char *expression, const char *file, int line, const char *message)
    __attribute__((noinline));
#define zarn_assert(e) \
    ((e) ? (void)0 : __zarn_assert_rtn(#e, __FILE__, __LINE__, NULL))

// The calling thread's stack, up to the frame of main.
void zarn_print_stacktrace(FILE *file) __attribute__((noinline));

// One frame text of backtrace_symbols printed as a stack-trace line; exposed
// so its splitting can be tested on fixed texts.
void zarn_stacktrace_print_frame(FILE *file, int number, const char *text);

#ifdef __cplusplus
}
#endif

#endif
