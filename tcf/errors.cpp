/*
 * Packs an error code and its text into one int, and carries such ints to handlers by longjmp.
 * set_errno files the message in a process-wide ring of slots and returns a number naming it;
 * get_error_code and errno_to_str map the number back through lookup. Traps form a chain per
 * thread: exception takes the newest one off and jumps into it, or ends the process when there is
 * none. The messages are shared by threads under one mutex.
 */
#include "tcf_errors.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tcf_alloc.h"
#include "tcf_trace.h"

namespace {

// Recent (code, message) pairs; a number names a slot and its generation so
// a stale number reads as its bare code instead of another message.
constexpr unsigned kSlots = 256;

struct Message {
    // The full serial, not the slot index: serials 44 and 300 both fall in slot 44, and this tells
    // them apart.
    unsigned serial;
    int code;
    // Heap copy owned by the slot and freed when a later message takes the slot over. Null marks
    // an unused slot; without that test the zeroed slot 0 would match serial 0.
    char *text;
};

pthread_mutex_t messages_mutex = PTHREAD_MUTEX_INITIALIZER;
Message messages[kSlots];
unsigned next_serial = 0;

thread_local Trap *trap_chain = nullptr;
thread_local char text_buf[512];

const char *std_error_text(int code)
{
    switch (code) {
    case ERR_OTHER: return "Unspecified failure";
    case ERR_JSON_SYNTAX: return "JSON syntax error";
    case ERR_PROTOCOL: return "Protocol format error";
    case ERR_BUFFER_OVERFLOW: return "Buffer overflow";
    case ERR_CHANNEL_CLOSED: return "Channel closed";
    case ERR_COMMAND_CANCELLED: return "Command canceled";
    case ERR_UNKNOWN_PEER: return "Unknown peer";
    case ERR_BASE64: return "Invalid BASE64 string";
    case ERR_EOF: return "End of file";
    case ERR_ALREADY_STOPPED: return "Already stopped";
    case ERR_ALREADY_EXITED: return "Already exited";
    case ERR_ALREADY_RUNNING: return "Already running";
    case ERR_ALREADY_ATTACHED: return "Already attached";
    case ERR_IS_RUNNING: return "Execution context is running";
    case ERR_INV_DATA_SIZE: return "Invalid data size";
    case ERR_INV_CONTEXT: return "Invalid context";
    case ERR_INV_ADDRESS: return "Invalid address";
    case ERR_INV_EXPRESSION: return "Invalid expression";
    case ERR_INV_FORMAT: return "Format is not supported";
    case ERR_INV_NUMBER: return "Invalid number";
    case ERR_INV_DWARF: return "Error reading DWARF data";
    case ERR_SYM_NOT_FOUND: return "Symbol not found";
    case ERR_UNSUPPORTED: return "Unsupported command";
    case ERR_INV_DATA_TYPE: return "Invalid data type";
    case ERR_INV_COMMAND: return "Command is not recognized";
    case ERR_INV_TRANSPORT: return "Invalid transport name";
    case ERR_CACHE_MISS: return "Invalid data cache state";
    case ERR_NOT_ACTIVE: return "Context is not active";
    default: return nullptr;
    }
}

bool lookup(int err, int *code, char *buf, size_t size)
{
    if (err < ERR_MESSAGE_BASE)
        return false;
    unsigned serial = static_cast<unsigned>(err - ERR_MESSAGE_BASE);
    bool found = false;
    pthread_mutex_lock(&messages_mutex);
    Message &m = messages[serial % kSlots];
    if (m.serial == serial && m.text) {
        *code = m.code;
        // Copied while the mutex is held, because a set_errno on another thread may replace and
        // free the text right after the unlock.
        if (buf)
            snprintf(buf, size, "%s", m.text);
        found = true;
    }
    pthread_mutex_unlock(&messages_mutex);
    return found;
}

}  // namespace

extern "C" int set_errno(int code, const char *msg)
{
    if (code == 0)
        return 0;
    if (!msg)
        return code;
    // A message on a message number keeps the innermost code.
    int inner;
    if (lookup(code, &inner, nullptr, 0))
        code = inner;
    char *copy = loc_strdup(msg);
    pthread_mutex_lock(&messages_mutex);
    unsigned serial = next_serial;
    // Serials wrap after 2^30, a multiple of kSlots, so the slot order runs on unbroken from
    // 0x3fffffff in slot 255 to 0 in slot 0.
    next_serial = (next_serial + 1) & 0x3fffffff;
    Message &m = messages[serial % kSlots];
    char *old = m.text;
    m.serial = serial;
    m.code = code;
    m.text = copy;
    pthread_mutex_unlock(&messages_mutex);
    loc_free(old);
    return ERR_MESSAGE_BASE + static_cast<int>(serial);
}

extern "C" int set_fmt_errno(int code, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return set_errno(code, buf);
}

extern "C" int get_error_code(int err)
{
    int code;
    if (lookup(err, &code, nullptr, 0))
        return code;
    return err;
}

// The result may point into this thread's text_buf, so it holds only until the next call on the
// same thread; copy it to keep it.
extern "C" const char *errno_to_str(int err)
{
    int code;
    if (err == 0)
        return "Success";
    if (lookup(err, &code, text_buf, sizeof text_buf))
        return text_buf;
    if (const char *s = std_error_text(err))
        return s;
    if (err > 0 && err < STD_ERR_BASE) {
        snprintf(text_buf, sizeof text_buf, "%s", strerror(err));
        return text_buf;
    }
    snprintf(text_buf, sizeof text_buf, "Error code %#x", static_cast<unsigned>(err));
    return text_buf;
}

// The caller owns the trap and must keep it alive while it is linked, until clear_trap drops it or
// exception jumps to it.
extern "C" int tcf_trap_push(Trap *trap)
{
    trap->error = 0;
    trap->next = trap_chain;
    trap_chain = trap;
    return 1;
}

extern "C" int tcf_trap_caught(Trap *trap)
{
    (void)trap;
    return 0;
}

extern "C" void clear_trap(Trap *trap)
{
    // Drops this trap and anything pushed after it and never cleared.
    for (Trap *t = trap_chain; t; t = t->next) {
        if (t == trap) {
            trap_chain = trap->next;
            return;
        }
    }
}

extern "C" void exception(int err)
{
    if (err == 0)
        err = ERR_OTHER;
    Trap *trap = trap_chain;
    if (!trap) {
        fprintf(stderr, "TCF: unhandled exception: %s\n", errno_to_str(err));
        trace(LOG_ALWAYS, "unhandled exception: %s", errno_to_str(err));
        exit(1);
    }
    // Unlinked before the jump, so an exception raised while handling this one goes to the next
    // outer trap instead of back here.
    trap_chain = trap->next;
    trap->error = err;
    // The jump runs no destructors, so the frames it skips must not hold C++ objects that need
    // them.
    longjmp(trap->env, 1);
}

extern "C" void str_exception(int code, const char *msg)
{
    exception(set_errno(code, msg));
}

// For failures with no way back: a nonzero err ends the process without looking at the trap chain.
extern "C" void check_error(int err)
{
    if (err == 0)
        return;
    fprintf(stderr, "TCF: fatal error: %s\n", errno_to_str(err));
    trace(LOG_ALWAYS, "fatal error: %s", errno_to_str(err));
    exit(1);
}
