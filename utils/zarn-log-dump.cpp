// zarn-log-dump FILE: prints an event-stream file as text.
#include <stdio.h>
#include <unistd.h>

#include <zarn/zarn_dump.h>

int main(int argc, char **argv)
{
    // Into a file or pipe the text goes out in 256 KiB writes; a terminal
    // keeps its lines.
    static char out_block[256 * 1024];
    if (!isatty(fileno(stdout)))
        setvbuf(stdout, out_block, _IOFBF, sizeof out_block);
    return zarn_log_dump_main(argc, argv);
}
