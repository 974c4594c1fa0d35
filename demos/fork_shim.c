/* Preloaded into a program under test: fork() call number
 * $ZARN_FORK_FAIL_AT (counting from 1) fails with EAGAIN. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int calls;

pid_t fork(void) {
    static pid_t (*real_fork)(void);
    if (!real_fork)
        real_fork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    const char *at = getenv("ZARN_FORK_FAIL_AT");
    if (at && ++calls == atoi(at)) {
        errno = EAGAIN;
        return -1;
    }
    return real_fork();
}
