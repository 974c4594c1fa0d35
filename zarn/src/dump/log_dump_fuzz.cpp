// Any bytes as a stream file given to the log dump.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zarn/zarn_dump.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The stream is a file in memory, named through /proc: no disk write
    // and no new file per run.
    static char path[64];
    static int fd = -1;
    static bool init = [] {
        fd = memfd_create("zarn-dump-fuzz", 0);
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // The dump's text is not what is checked here.
        return fd >= 0 && freopen("/dev/null", "w", stdout) != NULL;
    }();
    if (!init || ftruncate(fd, 0) != 0)
        return 0;
    if (size && pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;
    char prog[] = "zarn-log-dump";
    char *argv[] = {prog, path, NULL};
    (void)zarn_log_dump_main(2, argv);
    // Kept messages would look like a leak after every run, and each leak
    // check costs a hundred runs.
    zarn_lock();
    zarn_error_clear(NULL);
    zarn_unlock();
    return 0;
}
