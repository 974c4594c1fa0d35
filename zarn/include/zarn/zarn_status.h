// Status codes of the library and the once-only library start.
#ifndef ZARN_STATUS_H
#define ZARN_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

// Every library call returns one of these; 0 is success.
typedef int zarn_status;

enum {
    ZARN_SUCCESS = 0,
    ZARN_ERR_LOGIC = 1,             // "logic error"
    ZARN_ERR_NOMEM = 2,             // "out of memory"
    ZARN_ERR_TYPE_STRING = 3,       // "invalid value type string"
    ZARN_ERR_NS_NOT_FOUND = 4,      // "namespace not found"
    ZARN_ERR_NS_EXISTS = 5,         // "namespace already exists"
    ZARN_ERR_BUSY = 6,              // "session busy"
    ZARN_ERR_INITIALIZER = 7,       // "invalid initializer"
    ZARN_ERR_STATE = 8,             // "invalid state"
    ZARN_ERR_CONTRIBUTION = 9,      // "invalid contribution"
    ZARN_ERR_CONNECTION = 10,       // "invalid connection"
    ZARN_ERR_UNRESOLVED = 11,       // "unresolved value type"
    ZARN_ERR_REDECLARATION = 12,    // "redeclaration of incompatible value type"
    ZARN_ERR_STALE_HANDLE = 13,     // "stale event action list handle"
    ZARN_ERR_TOO_MANY_REFS = 14,    // "too many references to event action list handle"
    ZARN_ERR_TABLE_FULL = 15,       // "event action list table is full"
    ZARN_ERR_UNINITIALIZED = 16,    // "uninitialized value"
    ZARN_ERR_SYNTAX = 17,           // "syntax error"
    ZARN_ERR_STACK_OVERFLOW = 18,   // "stack overflow"
    ZARN_ERR_TYPE_MISMATCH = 19,    // "type mismatch"
    ZARN_ERR_TIMESTAMP = 20,        // "timestamp not running"
    ZARN_ERR_UNAVAILABLE = 21,      // "resource unavailable"
};

// The fixed text of a code; "unknown error" for anything above 21
// (compared as unsigned, so negative codes too).
const char *zarn_strerror(zarn_status code);

// First call: initialises the global lock and reads ZARN_TRACE.  Later
// calls do nothing.  Called by the main thread before other threads start.
zarn_status zarn_lib_init(void);
// Clears the initialised flag; a later zarn_lib_init reads ZARN_TRACE again.
void zarn_lib_release(void);

// 1 when ZARN_TRACE was set (to anything) at the first zarn_lib_init.
extern int zarn_trace;

#ifdef __cplusplus
}
#endif

#endif
