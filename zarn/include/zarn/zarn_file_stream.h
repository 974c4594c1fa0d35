/* file_stream_writer stores every event it receives as an event-stream
 * file and hands it on; file_stream_reader replays such a file. */
#ifndef ZARN_FILE_STREAM_H
#define ZARN_FILE_STREAM_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#ifdef __cplusplus
extern "C" {
#endif

extern const char *const fstream_log_event_TYPE __asm__("zarn_fstream_log_event_TYPE");

/* Register once: 0 at once when registered already. */
int zarn_fstream_writer_cfg_register(void);
int zarn_fstream_writer_cfg_unregister(void);
int zarn_fstream_reader_cfg_register(void);
int zarn_fstream_reader_cfg_unregister(void);
/* While on (a program being ended), a reader's or writer's creation that
 * waits for a FIFO's other end, or for the first bytes of a pipe, gives up
 * and fails. */
void zarn_fstream_reader_interrupt(int on);

#ifdef __cplusplus
}
#endif

#endif
