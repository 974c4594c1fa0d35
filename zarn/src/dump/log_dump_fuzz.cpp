// Any bytes as a stream file given to the log dump.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <zarn/zarn_dump.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char path[64];
    static bool init = [] {
        snprintf(path, sizeof path, "/tmp/zarn-dump-fuzz-%d", (int)getpid());
        // The dump's text is not what is checked here.
        return freopen("/dev/null", "w", stdout) != NULL;
    }();
    if (!init)
        return 0;
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    char prog[] = "zarn-log-dump";
    char *argv[] = {prog, path, NULL};
    (void)zarn_log_dump_main(2, argv);
    unlink(path);
    return 0;
}
