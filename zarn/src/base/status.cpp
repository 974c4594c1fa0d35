#include <zarn/zarn_status.h>

#include <stdlib.h>

#include <zarn/zarn_lock.h>

int zarn_trace;

static int lib_initialised;

static const char *const status_texts[] = {
    "success",
    "logic error",
    "out of memory",
    "invalid value type string",
    "namespace not found",
    "namespace already exists",
    "session busy",
    "invalid initializer",
    "invalid state",
    "invalid contribution",
    "invalid connection",
    "unresolved value type",
    "redeclaration of incompatible value type",
    "stale event action list handle",
    "too many references to event action list handle",
    "event action list table is full",
    "uninitialized value",
    "syntax error",
    "stack overflow",
    "type mismatch",
    "timestamp not running",
    "resource unavailable",
};

extern "C" const char *zarn_strerror(zarn_status code)
{
    if ((unsigned)code >= sizeof status_texts / sizeof status_texts[0])
        return "unknown error";
    return status_texts[code];
}

extern "C" zarn_status zarn_lib_init(void)
{
    if (lib_initialised)
        return 0;
    zarn_status st = zarn_lock_init();
    if (st != 0)
        return st;
    zarn_trace = getenv("ZARN_TRACE") != NULL;
    lib_initialised = 1;
    return 0;
}

extern "C" void zarn_lib_release(void)
{
    lib_initialised = 0;
}
