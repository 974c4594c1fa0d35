// Any bytes as a stream file given to the log dump.
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zarn/zarn_dump.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>

// libFuzzer's entropic schedule weighs every feature of every run: with
// the type parser's thousands, that costs several times the run itself,
// and a brief run then reaches less.  A flag given on the command line
// still wins.
#ifdef ZARN_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static char flag[] = "-entropic=0";
    static char *args[256];
    if (*argc < 1 || *argc > 254)
        return 0;
    args[0] = (*argv)[0];
    args[1] = flag;
    for (int i = 1; i < *argc; i++)
        args[i + 1] = (*argv)[i];
    args[*argc + 1] = nullptr;
    ++*argc;
    *argv = args;
    return 0;
}
#endif

// A freed block is kept from reuse for a while to catch late uses; a
// quarantine of the default 256 MiB makes every run touch new pages.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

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
