// Error numbers, error reports and exception traps of the TCF layer.
//
// Codes below 0x20000 are system errno values or application status codes.
// 0x20000 + n is the standard TCF error code n; on the wire it is sent as n.
#ifndef TCF_ERRORS_H
#define TCF_ERRORS_H

#include <setjmp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STD_ERR_BASE 0x20000

#define ERR_OTHER (STD_ERR_BASE + 1)
#define ERR_JSON_SYNTAX (STD_ERR_BASE + 2)
#define ERR_PROTOCOL (STD_ERR_BASE + 3)
#define ERR_BUFFER_OVERFLOW (STD_ERR_BASE + 4)
#define ERR_CHANNEL_CLOSED (STD_ERR_BASE + 5)
#define ERR_COMMAND_CANCELLED (STD_ERR_BASE + 6)
#define ERR_UNKNOWN_PEER (STD_ERR_BASE + 7)
#define ERR_BASE64 (STD_ERR_BASE + 8)
#define ERR_EOF (STD_ERR_BASE + 9)
#define ERR_ALREADY_STOPPED (STD_ERR_BASE + 10)
#define ERR_ALREADY_EXITED (STD_ERR_BASE + 11)
#define ERR_ALREADY_RUNNING (STD_ERR_BASE + 12)
#define ERR_ALREADY_ATTACHED (STD_ERR_BASE + 13)
#define ERR_IS_RUNNING (STD_ERR_BASE + 14)
#define ERR_INV_DATA_SIZE (STD_ERR_BASE + 15)
#define ERR_INV_CONTEXT (STD_ERR_BASE + 16)
#define ERR_INV_ADDRESS (STD_ERR_BASE + 17)
#define ERR_INV_EXPRESSION (STD_ERR_BASE + 18)
#define ERR_INV_FORMAT (STD_ERR_BASE + 19)
#define ERR_INV_NUMBER (STD_ERR_BASE + 20)
#define ERR_INV_DWARF (STD_ERR_BASE + 21)
#define ERR_SYM_NOT_FOUND (STD_ERR_BASE + 22)
#define ERR_UNSUPPORTED (STD_ERR_BASE + 23)
#define ERR_INV_DATA_TYPE (STD_ERR_BASE + 24)
#define ERR_INV_COMMAND (STD_ERR_BASE + 25)
#define ERR_INV_TRANSPORT (STD_ERR_BASE + 26)
#define ERR_CACHE_MISS (STD_ERR_BASE + 27)
#define ERR_NOT_ACTIVE (STD_ERR_BASE + 28)

// Numbers returned by set_errno for a code with a message.
#define ERR_MESSAGE_BASE 0x40000000

// Records (code, msg) and returns an error number that stands for both.
// With msg NULL the code itself is returned. Safe from any thread; the
// last 256 messages stay readable.
int set_errno(int code, const char *msg);
// set_errno with a printf format.
int set_fmt_errno(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The code behind an error number (itself unless it came from set_errno).
int get_error_code(int err);
// Text of an error number: the message given to set_errno, the standard
// text of a TCF code, or strerror.
const char *errno_to_str(int err);

typedef struct Trap Trap;
struct Trap {
    jmp_buf env;
    int error;
    Trap *next;
};

// Usage: Trap trap; if (set_trap(&trap)) { ...; clear_trap(&trap); }
// else { use trap.error }. exception() inside jumps back with the error.
int tcf_trap_push(Trap *trap);
int tcf_trap_caught(Trap *trap);
#define set_trap(trap) (tcf_trap_push(trap), setjmp((trap)->env) == 0 ? 1 : tcf_trap_caught(trap))
void clear_trap(Trap *trap);
// Raises err to the innermost trap of this thread. Without a trap the
// error is fatal: it is printed and the process ends with status 1.
void exception(int err) __attribute__((noreturn));
void str_exception(int code, const char *msg) __attribute__((noreturn));
// Non-zero err: print it and end the process with status 1.
void check_error(int err);

#ifdef __cplusplus
}
#endif

#endif
