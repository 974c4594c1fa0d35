// The private state of file_stream_reader, shared by its files: the
// processor's operations, the metadata binding, the replay loop and the
// types scan.  The file's bytes are read through a zarn_slog_window.
#ifndef ZARN_FILE_STREAM_READER_STATE_H
#define ZARN_FILE_STREAM_READER_STATE_H

#include <stdio.h>
#include <sys/stat.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_slog_window.h>
#include <zarn/zarn_stream.h>

namespace zarn_fsr {

using namespace zarn_ep_kit;

enum { SLOT_START, SLOT_RANGE_START, SLOT_RANGE_END, SLOT_START_DISPATCH, SLOT_EOF, NSLOTS };

struct slot {
    zarn_type *type;
    zarn_type *second;
    zarn_event *event;
    zarn_event_action_list_handle handle;
};

// The client data of a bound stream id.  The handle comes first: the
// record is the holder the replay dispatches from.
struct entry_word {
    zarn_event_action_list_handle handle;
    // The event needs a list but the table had no slot for it; its
    // records are skipped until a refresh finds one.  Set under the lock,
    // read by the replay without it.
    uint32_t no_slot;
    // Some value of the event can own memory: decoded records are released.
    uint32_t owns;
    // The event's records compiled (their strings viewed in the window,
    // nothing to release), or NULL for the general decoder.
    zarn_slog_plan *plan;
};

struct reader_state {
    FILE *file;
    zarn_type *metadata_type;
    zarn_type *sequence_type;
    zarn_type *client_data_type;
    zarn_event_map *map;
    // The end-of-file poll sleeps on it, so that stop and delete end it.
    worker_thread worker;
    slot slots[NSLOTS];
    bbuf buffer;
    // The file is read through the window; pos and eof stand for the
    // FILE's position and end-of-file indicator.
    zarn_slog_window win;
    uint64_t pos;
    bool eof;
    // Set by stop, stop_dispatch and delete, read by the replay before
    // every record (atomic).
    uint32_t stop_asked;
    uint64_t sequence;
    int start_pending;
    uint64_t known_size;
    // Bound small ids looked up once: their event and client word.
    struct {
        zarn_event *event;
        entry_word *word;
    } direct[256];
    uint32_t no_slot_events; // bound ids whose entry_word has no_slot set (atomic)
    bool started;            // started once: the worker may use the window
    uint64_t skipped;        // their records skipped in this run
};

// Stream ids below this find their binding in a table, not the map.
const uint64_t direct_ids = 256;

// One read asks for this much: small enough to stay in the cache between
// the read and the decoding, large enough that the page cache is walked
// in few calls.
const size_t read_block = 256 * 1024;

// Records replayed between two asks of the worker whether it still runs
// (a locked read); the stop operations are seen before every record.
const unsigned running_check_every = 1024;

inline reader_state *state_of(zarn_ep_inst *inst) { return private_of<reader_state>(inst); }

inline uint64_t file_size(FILE *f)
{
    struct stat sb;
    return fstat(fileno(f), &sb) == 0 && sb.st_size > 0 ? (uint64_t)sb.st_size : 0;
}

inline const char *filename_of(zarn_ep_inst *inst)
{
    const char *f = member_str(inst, "filename");
    return f ? f : "";
}

inline bool stop_asked(reader_state *st) { return __atomic_load_n(&st->stop_asked, __ATOMIC_ACQUIRE) != 0; }

inline void ask_stop(reader_state *st) { __atomic_store_n(&st->stop_asked, 1u, __ATOMIC_RELEASE); }

// The stream file opened for reading; NULL with errno set, EISDIR for a
// folder, which opens but fails every read, EINTR for a FIFO whose writer
// was waited for as the program was ended.  With first, a FIFO's first
// byte read while waiting is left there (-1: none); without it, that byte
// is lost.
FILE *open_stream(const char *filename, int *first = nullptr);

// Metadata binding (file_stream_reader_bind.cpp).
int rebuild_entry(zarn_ep_inst *inst, reader_state *st, zarn_remote_event *e);
int bind_metadata(zarn_ep_inst *inst, reader_state *st, uint64_t start, uint64_t len, uint64_t at);
void report_skipped(zarn_ep_inst *inst, reader_state *st);

// The replay loop, the worker's body (file_stream_reader_replay.cpp).
void reader_body(void *arg);

// The types scan (file_stream_reader_types.cpp).
int fsr_dynamic_types(zarn_ep_inst *inst, char **out);

} // namespace zarn_fsr

#endif
