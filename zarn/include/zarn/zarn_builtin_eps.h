/* The built-in event processors and the two programs that register them:
 * zarn-script, and the TCF service's register_common_EPs.  One row per
 * processor, with a column per program saying whether a failed
 * registration ends the program, and for each program the ordered lists
 * of what it registers and unregisters.  The programs read their own
 * lists through zarn_builtin_ep_at; a new built-in processor is one new
 * row, placed in the lists of the programs that offer it. */
#ifndef ZARN_BUILTIN_EPS_H
#define ZARN_BUILTIN_EPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The programs, as indices of zarn_builtin_ep.use. */
enum {
    ZARN_BUILTIN_SCRIPT = 0,  /* zarn-script */
    ZARN_BUILTIN_SERVICE = 1, /* register_common_EPs */
    ZARN_BUILTIN_PROGRAMS = 2
};

/* How one program uses one processor. */
typedef struct zarn_builtin_ep_use {
    /* When not NULL, a failed registration ends the program with this
     * message; otherwise the program goes on without the processor. */
    const char *fatal;
} zarn_builtin_ep_use;

typedef struct zarn_builtin_ep {
    const char *name; /* as the service's messages name it */
    int (*register_fn)(void);
    int (*unregister_fn)(void); /* NULL: the processor has none */
    zarn_builtin_ep_use use[ZARN_BUILTIN_PROGRAMS];
} zarn_builtin_ep;

/* The k-th row (from 0) of what the program registers (unregister 0) or
 * unregisters (unregister non-zero), in that program's order; NULL past
 * the last. */
const zarn_builtin_ep *zarn_builtin_ep_at(int program, int unregister, uint32_t k);

#ifdef __cplusplus
}
#endif

#endif
