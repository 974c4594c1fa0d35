// file_stream_writer: a pass-through sink that appends every event to an
// event-stream file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_hashtbl.h>
#include <zarn/zarn_leb128.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_slog_window.h>
#include <zarn/zarn_stream.h>

#include "../../src/graph/instrument_start.h"
#include "../record_lock.h"
#include "fifo_open.h"

using namespace zarn_ep_kit;

extern "C" const char *const fstream_log_event_TYPE = "t[zarn.wildcard]";

namespace {

// The output as zarn_slog_encoded sees it: records are encoded into the
// writer's own block and the file is written in whole blocks at aligned
// offsets (after every record with `unbuffered`), a record running on past
// a block's end into the room behind it.  Every byte is counted, so the
// stream's length is known without asking the file, and the errno of the
// first refused write is kept.  Until the writer begins, the block (the
// stream header) is held back, so that a run that never starts, or whose
// start fails, leaves the file as it was.
struct block_stream {
    zarn_ostream ops;
    int fd;
    uint8_t *block;
    size_t used;
    uint64_t bytes;    // handed to the stream
    uint64_t block_at; // stream offset of block[0]: the bytes before it are written
    int err;
    // Stream offsets: the end of the last whole record handed in, the last
    // whole record in the file as of the last write, the start of the
    // first record that starts in the block (below block_at: none yet),
    // and the start of the record being handed in.
    uint64_t last_end;
    uint64_t durable;
    uint64_t first_start;
    uint64_t rec_start;
    int holding;
};

// One write of a block: large enough that the system call is rare, small
// enough to stay in the cache.
const size_t block_size = 64 * 1024;
// A block and the room a record may run on into past its end.
const size_t block_room = 2 * block_size;

// Writes n bytes at p whole; 0, or -1 with err set.
int write_all(block_stream *b, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(b->fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (!b->err)
                b->err = r < 0 && errno ? errno : EIO;
            return -1;
        }
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

// The first n bytes of the block are in the file: the rest moves to its
// start.  The last whole record written is the last one handed in when it
// ended there, else the one before the record being handed in (which
// started before the cut: a block is never more than full when a record
// begins).
void wrote_front(block_stream *b, size_t n)
{
    b->block_at += n;
    b->used -= n;
    if (b->used)
        memmove(b->block, b->block + n, b->used);
    if (b->last_end <= b->block_at && b->last_end > b->durable)
        b->durable = b->last_end;
    else if (b->rec_start <= b->block_at && b->rec_start > b->durable)
        b->durable = b->rec_start;
}

// Writes the whole blocks at the front; 0, or -1 with err set.
int write_blocks(block_stream *b)
{
    if (b->err)
        return -1;
    if (b->holding || b->used < block_size)
        return 0;
    size_t n = b->used - b->used % block_size;
    if (write_all(b, b->block, n) != 0)
        return -1;
    wrote_front(b, n);
    return 0;
}

// Writes everything in the block to the file; 0, or -1 with err set.
int flush_block(block_stream *b)
{
    if (b->err)
        return -1;
    if (b->holding)
        return 0;
    if (b->used && write_all(b, b->block, b->used) != 0)
        return -1;
    wrote_front(b, b->used);
    return 0;
}

int block_write(zarn_ostream *s, const void *data, size_t len)
{
    auto *b = reinterpret_cast<block_stream *>(s);
    if (b->err)
        return ZARN_ERR_UNAVAILABLE;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > block_room - b->used) {
        if (b->holding)
            return ZARN_ERR_NOMEM;
        size_t n = block_room - b->used;
        memcpy(b->block + b->used, p, n);
        b->used += n;
        b->bytes += n;
        p += n;
        len -= n;
        if (write_blocks(b) != 0)
            return ZARN_ERR_UNAVAILABLE;
    }
    memcpy(b->block + b->used, p, len);
    b->used += len;
    b->bytes += len;
    return 0;
}

int block_put(zarn_ostream *s, int ch)
{
    uint8_t c = (uint8_t)ch;
    return block_write(s, &c, 1);
}

// Pointers stay here rather than in the workarea's 32-bit words.
struct writer_state {
    zarn_ep_lock::record_lock write;
    zarn_event *metadata_event;
    FILE *out;
    zarn_ostream *ostream;
    block_stream counted;
    zarn_slog_encoded *flog;
    int unbuffered;
    int reported; // a write error goes to the instrument once
    int failed;   // the output failed: nothing more is written
    // The file's old contents go, and the header is written, only when the
    // writer begins: at its start (once its instrument's start has
    // succeeded, when that started it) or at its first event.
    int begun;
    // One-type events of a dictionary, array or instance reference whose
    // description the writer has seen to.
    zarn_hashtbl *described;
};

const char *filename_of(zarn_ep_inst *inst)
{
    const char *f = member_str(inst, "filename");
    return f ? f : "";
}

// The end of the last whole record at or before reached: the records
// that start in the block are walked from the first one.
uint64_t last_whole(block_stream *b, uint64_t reached)
{
    uint64_t cut = b->durable;
    if (b->first_start < b->block_at || b->first_start > reached)
        return cut;
    uint64_t at = b->first_start;
    cut = at;
    while (at < b->last_end) {
        size_t off = (size_t)(at - b->block_at);
        uint64_t len, id;
        size_t used;
        if (zarn_slog_record_header(b->block + off, b->used - off, &len, &id, &used) < 0)
            break;
        uint64_t end = at + used + len;
        if (end > reached || end > b->last_end)
            break;
        cut = at = end;
    }
    return cut;
}

// The output refused bytes: what is still buffered can no longer follow
// the file's content in order, so it is dropped, and the file is cut back
// to the last record it holds whole.  Reported once; nothing more is
// written.
void output_failed(zarn_ep_inst *inst, writer_state *st)
{
    if (st->failed)
        return;
    st->failed = 1;
    int err = st->counted.err ? st->counted.err : errno ? errno : EIO;
    int fd = fileno(st->out);
    off_t reached = lseek(fd, 0, SEEK_CUR);
    uint64_t cut = reached >= 0 ? last_whole(&st->counted, (uint64_t)reached) : st->counted.durable;
    bool cut_back = reached > 0 && (uint64_t)reached > cut && ftruncate(fd, (off_t)cut) == 0;
    if (!st->reported) {
        st->reported = 1;
        if (cut_back)
            error(inst, ZARN_ERR_LOGIC,
                  "file_stream_writer: cannot write \"%s\": %s; the file ends with its last whole "
                  "record, at %llu bytes, and no more is written",
                  filename_of(inst), strerror(err), (unsigned long long)cut);
        else
            error(inst, ZARN_ERR_LOGIC, "file_stream_writer: cannot write \"%s\": %s",
                  filename_of(inst), strerror(err));
    }
}

bool composite(const zarn_type *t)
{
    switch (t->kind) {
    case ZARN_KIND_DICT:
    case ZARN_KIND_FIXARRAY:
    case ZARN_KIND_DYNARRAY:
    case ZARN_KIND_INSTANCE:
        return true;
    default:
        return false;
    }
}

// The stream writer gives a dictionary, array or instance reference an id
// but no type record of its own.  When such a type first got its id on
// the way to another event, a later one-type event of it is written under
// that id without any description; the writer describes it here, by
// reference, the first time it comes.  false when the output failed.
__attribute__((noinline)) bool describe_composite_now(writer_state *st, zarn_event *event);

inline bool describe_composite(writer_state *st, zarn_event *event)
{
    return event->n != 1 || !composite(event->types[0]) || describe_composite_now(st, event);
}

bool describe_composite_now(writer_state *st, zarn_event *event)
{
    zarn_type *t = event->types[0];
    if (zarn_hashtbl_lookup(st->described, t))
        return true;
    zarn_slot key;
    memset(&key, 0, sizeof key);
    zarn_slot_set_u64(&key, (uint64_t)(uintptr_t)t);
    zarn_value *entry = zarn_dict_lookup(&st->flog->ids, &key);
    zarn_attr *id_attr = zarn_type_attr_by_name(zarn_dict_elem_type(st->flog->id_dict_type), "event_id");
    uint64_t id = entry && id_attr ? load_u64(static_cast<char *>(zarn_value_data(entry)) + id_attr->offset) : 0;
    if (id) {
        zarn_type *seen = zarn_type_look_through(t);
        char *text = seen ? zarn_type_ref_str(seen) : NULL;
        if (!text)
            return true; // the record then fails to describe; tried again next time
        zarn_slog_metadata md;
        md.eid = id;
        md.event_data.capacity = md.event_data.count = 1;
        md.event_data.elements = &text;
        zarn_type *mt = st->metadata_event->types[0];
        zarn_ostream *os = &st->counted.ops;
        int64_t len = sencode_val(NULL, mt, &md);
        bool ok = len > 0 && zarn_leb128_swrite_ull(os, 0) > 0 &&
                  zarn_leb128_swrite_ull(os, (uint64_t)len) > 0 && sencode_val(os, mt, &md) == len;
        zarn_allocator *ta = zarn_type_allocator(seen);
        if (ta)
            ta->free(ta, text);
        if (!ok)
            return false;
    }
    // Without an id yet, the stream writer describes the event itself.
    // A set that cannot grow only means the check is made again.
    zarn_hashtbl_insert(st->described, t, t);
    return true;
}

int begin(zarn_ep_inst *inst, writer_state *st);

void write_record(zarn_event_action_info *info, writer_state *st, void **data)
{
    if (!st->begun && begin(info->inst, st) != 0)
        output_failed(info->inst, st);
    if (st->failed)
        return;
    block_stream *out = &st->counted;
    out->rec_start = out->bytes;
    if (out->first_start < out->block_at)
        out->first_start = out->bytes;
    if (!describe_composite(st, info->event)) {
        output_failed(info->inst, st);
        return;
    }
    // Straight into the block when the event is described already; the
    // block has room for a record past its end.
    size_t used = out->used;
    size_t n = zarn_slog_encoded_mwrite(st->flog, info->event, data, out->block + used,
                                        block_room - used);
    if (n) {
        out->used = used += n;
        out->bytes += n;
    } else if (zarn_slog_encoded_write(st->flog, info->event, data) == 0) {
        if (st->counted.err)
            output_failed(info->inst, st);
        else
            zarn_dispatch_error(info->inst, 1);
        return;
    } else {
        used = out->used;
    }
    out->last_end = out->bytes;
    if (st->unbuffered ? flush_block(out) != 0 : used >= block_size && write_blocks(out) != 0)
        output_failed(info->inst, st);
}

void fsw_handler(void *ud, void **data)
{
    auto *info = static_cast<zarn_event_action_info *>(ud);
    writer_state *st = private_of<writer_state>(info);
    bool fast = st->write.lock();
    write_record(info, st, data);
    st->write.unlock(fast);
}

int fsw_get_sink_event_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list)
{
    return pass_on_actions(inst, event, list, fsw_handler);
}

void free_state(zarn_ep_inst *inst)
{
    writer_state *st = private_of<writer_state>(inst);
    if (!st)
        return;
    if (st->flog)
        zarn_slog_encoded_delete(st->flog);
    if (st->ostream)
        inst->allocator->free(inst->allocator, st->ostream);
    if (st->out)
        fclose(st->out);
    zarn_hashtbl_delete(st->described, NULL, NULL, NULL, NULL);
    inst->allocator->free(inst->allocator, st->counted.block);
    private_delete(inst);
}

int fsw_create(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    writer_state *st = private_new<writer_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    int rc = zarn_type_list_parse(inst->instrument, "t[zarn.metadata]", &st->metadata_event);
    if (rc != 0) {
        free_state(inst);
        return rc;
    }
    const char *filename = member_str(inst, "filename");
    if (!filename || !*filename) {
        fprintf(stderr, "No filename specified\n");
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    st->unbuffered = member_uint(inst, "unbuffered", 1) != 0;
    st->described = zarn_hashtbl_new(16, a, zarn_hashtbl_direct_hash, zarn_hashtbl_direct_equals);
    if (!st->described) {
        free_state(inst);
        return ZARN_ERR_NOMEM;
    }
    zarn_hashtbl_autoresize_enable(st->described, 75);
    st->counted.block = static_cast<uint8_t *>(a->alloc(a, block_room));
    if (!st->counted.block) {
        free_state(inst);
        return ZARN_ERR_NOMEM;
    }
    // Opened without truncating: the old contents stay until the writer
    // begins.
    int none;
    int fd = zarn_fsr::open_waiting(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0666, &none);
    if (fd >= 0)
        st->out = fdopen(fd, "wb");
    if (!st->out) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        if (err == EINTR)
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "waiting for a reader of \"%s\" was interrupted",
                           filename);
        else
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "Unable to create file \"%s\"", filename);
        zarn_error_set_errno(NULL, err);
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    struct stat sb;
    bool regular = fstat(fd, &sb) != 0 || S_ISREG(sb.st_mode);
    rc = zarn_filestream_open_output(st->out, a, &st->ostream);
    st->counted.ops.put = block_put;
    st->counted.ops.write = block_write;
    st->counted.fd = fd;
    st->counted.holding = 1;
    if (rc == 0)
        rc = zarn_slog_encoded_create(inst->instrument, &st->counted.ops, &st->flog);
    // The first record starts behind the header.
    st->counted.last_end = st->counted.first_start = st->counted.bytes;
    // A pipe or a device has no old contents to keep: the stream begins at
    // once, and an unbuffered one sends its header, as a reader at the other
    // end may wait for it.
    if (rc == 0 && !regular) {
        int err = begin(inst, st);
        if (err) {
            rc = ZARN_ERR_UNAVAILABLE;
            zarn_error_set(NULL, rc, "cannot write \"%s\"", filename);
            zarn_error_set_errno(NULL, err);
        }
    }
    if (rc != 0) {
        free_state(inst);
        return rc;
    }
    uint32_t *ver = static_cast<uint32_t *>(member(inst, "stream_version"));
    if (ver)
        *ver = 0;
    return 0;
}

// The file's old contents go and the held header is written: 0, or the
// errno of the failure.
int begin(zarn_ep_inst *inst, writer_state *st)
{
    st->begun = 1;
    int fd = fileno(st->out);
    struct stat sb;
    errno = 0;
    // An empty file is left alone: truncating it changes nothing, but a
    // truncated file is flushed to the disk whole when it is closed.
    if (fstat(fd, &sb) != 0 ||
        (S_ISREG(sb.st_mode) && sb.st_size != 0 && ftruncate(fd, 0) != 0)) {
        st->counted.err = errno ? errno : EIO;
        return st->counted.err;
    }
    block_stream *c = &st->counted;
    c->holding = 0;
    if (st->unbuffered && flush_block(c) != 0)
        return c->err;
    return 0;
}

int fsw_start(zarn_ep_inst *inst)
{
    writer_state *st = private_of<writer_state>(inst);
    int err = 0;
    bool fast = st->write.lock();
    // Another instance may yet fail to start, and the run then never was.
    if (!st->begun && !zarn_instrument_starting(inst->instrument))
        err = begin(inst, st);
    if (err) {
        // Reported here, once; nothing buffered is written later.
        st->failed = st->reported = 1;
        st->counted.used = 0;
    }
    st->write.unlock(fast);
    if (err) {
        zarn_error_set(NULL, ZARN_ERR_UNAVAILABLE, "cannot write \"%s\"", filename_of(inst));
        zarn_error_set_errno(NULL, err);
        return ZARN_ERR_UNAVAILABLE;
    }
    zarn_ep_inst_state_started(inst);
    return 0;
}

// A flush that fails loses what was buffered; the file is cut back to its
// last whole record.  The FILE itself is never written: its buffer stays
// empty.
void flush(zarn_ep_inst *inst, writer_state *st)
{
    if (st->failed)
        return;
    if (flush_block(&st->counted) != 0) {
        output_failed(inst, st);
        return;
    }
}

int fsw_stop(zarn_ep_inst *inst)
{
    writer_state *st = private_of<writer_state>(inst);
    if (st && st->out) {
        bool fast = st->write.lock();
        if (st->begun)
            flush(inst, st);
        st->write.unlock(fast);
    }
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

void fsw_delete(zarn_ep_inst *inst)
{
    writer_state *st = private_of<writer_state>(inst);
    if (st && st->out && st->begun) {
        flush(inst, st);
        int rc = fclose(st->out);
        int err = errno;
        st->out = NULL;
        if (rc != 0 && !st->reported) {
            st->reported = 1;
            error(inst, ZARN_ERR_LOGIC, "file_stream_writer: cannot close \"%s\": %s",
                  filename_of(inst), strerror(err));
        }
    }
    free_state(inst);
}

const char *const fsw_in[] = {fstream_log_event_TYPE};
const zarn_ep_input fsw_inputs[] = {{1, fsw_in, NULL}};
const zarn_ep_output fsw_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec fsw_spec = {
    .name = "file_stream_writer",
    .create = fsw_create,
    .delete_ = fsw_delete,
    .start = fsw_start,
    .stop = fsw_stop,
    .get_sink_event_actions = fsw_get_sink_event_actions,
    .types = "N[zarn.setting]S[zarn.wildcard]" ZARN_SLOG_METADATA_TYPE,
    .workarea = "S[file_stream_writer.workarea,v[metadata_event,L]v[filename,s,n[zarn.setting]]"
                "v[unbuffered,?,n[zarn.setting],0]v[out,L]v[ostream,L]v[flog_inst,L]"
                "v[stream_version,I]]",
    .input_count = 1,
    .inputs = fsw_inputs,
    .output_count = 1,
    .outputs = fsw_outputs,
};

// The writers that a start of ins started: their files begin now.  One
// that cannot is reported, as a failed write is.
void begin_started(zarn_instrument *ins)
{
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next) {
        writer_state *st = i->spec == &fsw_spec ? private_of<writer_state>(i) : NULL;
        // begun is the record path's too: looked at under the write lock.
        if (!st || i->state != ZARN_EP_STARTED)
            continue;
        bool fast = st->write.lock();
        if (!st->begun && begin(i, st) != 0)
            output_failed(i, st);
        st->write.unlock(fast);
    }
}

registration g_registration = {&fsw_spec, 0};

} // namespace

// The listener stays after an unregister: it only looks for instances of
// this processor.
extern "C" int zarn_fstream_writer_cfg_register(void)
{
    int rc = zarn_instrument_add_start_listener(begin_started);
    return rc ? rc : g_registration.add();
}

extern "C" int zarn_fstream_writer_cfg_unregister(void) { return g_registration.remove(); }
