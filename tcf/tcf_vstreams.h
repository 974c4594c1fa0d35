// The Streams service: virtual streams that local code fills (or drains)
// and remote peers read (or write) with the commands "connect", "read",
// "write", "eos" and "disconnect". Dispatch thread only. Streams are
// multicast: each reader reads the whole stream at its own position.
#ifndef TCF_VSTREAMS_H
#define TCF_VSTREAMS_H

#include <stddef.h>

#include "tcf_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VirtualStream VirtualStream;

// Access bits of a stream.
#define VS_ENABLE_REMOTE_READ 1
#define VS_ENABLE_REMOTE_WRITE 2

// Callback event codes.
#define VS_EVENT_SPACE_AVAILABLE 1
#define VS_EVENT_DATA_AVAILABLE 2

typedef void (*VirtualStreamCallBack)(VirtualStream *stream, int event_code, void *args);

// Adds the service's commands to proto.
void ini_streams_service(Protocol *proto);
// How many stream source types have subscribers.
size_t streams_subscribed_type_count(void);

// A stream holding at most buf_len bytes. Returns 0 with *res set, or an
// error number.
int virtual_stream_create(const char *type, const char *context_id, unsigned buf_len, unsigned access,
                          VirtualStreamCallBack callback, void *callback_args, VirtualStream **res);
void virtual_stream_get_id(VirtualStream *stream, char *id_buf, size_t buf_size);
// Adds data for remote readers. While a reader is connected only what fits
// is taken (the callback says when space frees up); with no reader the
// overflow is dropped, counted and reported as lost to a reader that gets
// that far. A silent reader (no read waiting, and for half a second it has
// neither asked for data nor taken any output on its way to it) holds the
// writer back only while no other reader reads: otherwise it loses its
// oldest unread bytes as the others go on.
// Returns the bytes taken, or -1 (errno set) after the end of stream.
int virtual_stream_add_data(VirtualStream *stream, const char *data, size_t size, int eos);
// As add_data without the end flag, for a writer that cannot wait: a
// silent reader no longer holds it back, and the overflow is counted as
// lost.
int virtual_stream_add_overflow(VirtualStream *stream, const char *data, size_t size);
// Takes all of data, past the buffer's limit: for a writer about to end the
// stream that cannot keep what is left. Connected readers get it all before
// the end of stream; with no reader it is counted as lost. Returns 0, or -1
// (errno set) after the end of stream.
int virtual_stream_add_tail(VirtualStream *stream, const char *data, size_t size);
// Takes up to size bytes a remote peer wrote. Returns 0 with *data_size and
// *eos set, or -1 (errno set).
int virtual_stream_get_data(VirtualStream *stream, char *buf, size_t size, size_t *data_size, int *eos);
// Removes the stream. Data still buffered is served to connected readers
// until they have read the end of stream or disconnect.
int virtual_stream_delete(VirtualStream *stream);

#ifdef __cplusplus
}
#endif

#endif
