/* How boardsim talks to a hardware model object ("model <path.so> args"):
 * boardsim opens it and calls sim_model_init once with the words after
 * the path, then sim_model_command for each "card <text>" line. Both fill
 * a reply: the text to print, the values "expect value" compares, and on
 * failure (a negative result) the reason. A model states the interface
 * version it was built for with SIM_MODEL_DECLARE_INTERFACE(). */
#ifndef KSIM_MODEL_H
#define KSIM_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_MODEL_TEXT 16384
#define SIM_MODEL_VALUES 32

/* The version of this interface. Raise it whenever a declaration here
 * changes: a model object states the version it was built for (below),
 * and boardsim refuses one built for another. */
#define SIM_MODEL_INTERFACE 2

/* Every model object has this once, at file scope (outside any
 * extern "C" block). */
#ifdef __cplusplus
#define SIM_MODEL_LINKAGE extern "C"
#else
#define SIM_MODEL_LINKAGE
#endif
#define SIM_MODEL_DECLARE_INTERFACE() \
    SIM_MODEL_LINKAGE __attribute__((visibility("default"))) const uint32_t sim_model_interface = SIM_MODEL_INTERFACE

struct sim_model_reply {
    char text[SIM_MODEL_TEXT]; /* lines, each ending in '\n' */
    char error[256];
    uint64_t value[SIM_MODEL_VALUES];
    int nvalues;
};

/* 0, or a negative errno with reply->error set. */
typedef int (*sim_model_init_fn)(const char *args, struct sim_model_reply *reply);
typedef int (*sim_model_command_fn)(const char *text, struct sim_model_reply *reply);
/* Optional: the model's command summary for "help card". */
typedef const char *(*sim_model_help_fn)(void);

#ifdef __cplusplus
}
#endif
#endif
