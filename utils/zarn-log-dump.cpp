// zarn-log-dump FILE: prints an event-stream file as text.
#include <zarn/zarn_stream.h>

int main(int argc, char **argv) { return zarn_log_dump_main(argc, argv); }
