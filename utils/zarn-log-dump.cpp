// zarn-log-dump FILE: prints an event-stream file as text.
#include <zarn/zarn_dump.h>

int main(int argc, char **argv) { return zarn_log_dump_main(argc, argv); }
