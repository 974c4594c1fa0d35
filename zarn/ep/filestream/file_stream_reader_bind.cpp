// file_stream_reader: binding the stream's metadata records to events of
// the instrument, each with the action list its records are dispatched on.
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>

#include "file_stream_reader_state.h"

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

namespace zarn_fsr {

// Rebuilds the list of a bound id; a full table leaves it without one
// (counted), any other failure is returned.
int rebuild_entry(zarn_ep_inst *inst, reader_state *st, zarn_remote_event *e)
{
    auto *w = static_cast<entry_word *>(e->client_data);
    int rc = zarn_ep_inst_rebuild_output(inst, e->event, &w->handle);
    uint32_t lacking = rc == ZARN_ERR_TABLE_FULL;
    if (lacking != w->no_slot) {
        if (lacking)
            __atomic_add_fetch(&st->no_slot_events, 1u, __ATOMIC_RELAXED);
        else
            __atomic_sub_fetch(&st->no_slot_events, 1u, __ATOMIC_RELAXED);
        __atomic_store_n(&w->no_slot, lacking, __ATOMIC_RELAXED);
    }
    return rc;
}

// Binds one metadata record; 0 or the failing status.  An event that
// finds no free action-list slot stays bound without a list, and the
// replay goes on.
int bind_metadata(zarn_ep_inst *inst, reader_state *st, uint64_t start, uint64_t len, uint64_t at)
{
    zarn_allocator *a = inst->allocator;
    zarn_slog_metadata md;
    const uint8_t *p = NULL, *end = NULL;
    if (len <= SIZE_MAX / 2 && zarn_slog_window_at(&st->win, start, (size_t)len, &p, 1) == len)
        end = zarn_mdecode_val(st->metadata_type, &md, a, NULL, p, p + len);
    if (!end)
        return 1;
    uint64_t r = (uint64_t)(end - p);
    int rc = 0;
    zarn_remote_event *e = zarn_event_map_lookup(st->map, md.eid);
    if (r != len) {
        rc = 1;
    } else if (!e || !e->event) {
        auto *word = static_cast<entry_word *>(a ? a->alloc(a, sizeof(entry_word)) : NULL);
        if (!word) {
            rc = ZARN_ERR_NOMEM;
        } else {
            word->handle = 0;
            word->no_slot = 0;
            word->owns = 0;
            word->plan = NULL;
            rc = zarn_event_map_add_event(st->map, &md, word, &e);
            if (rc != 0) {
                a->free(a, word);
            } else {
                word->plan = zarn_slog_plan_create(e->event, a);
                for (uint32_t i = 0; i < e->event->n; i++)
                    if (zarn_values_own_memory(e->event->types[i]))
                        word->owns = 1;
                // The reasons are reported here, not left to the caller.
                bool clean = zarn_error_cur.code == 0;
                rc = rebuild_entry(inst, st, e);
                if (clean)
                    zarn_error_clear(NULL);
                if (rc == ZARN_ERR_TABLE_FULL) {
                    if (__atomic_load_n(&st->no_slot_events, __ATOMIC_RELAXED) == 1) {
                        char *name = zarn_ep_event_name(a, e->event);
                        status(inst, 0,
                               "file_stream_reader: \"%s\": event id %llu (%s) @ 0x%llx gets no "
                               "action list, its records are skipped: %s",
                               filename_of(inst), (unsigned long long)md.eid, name ? name : "?",
                               (unsigned long long)at, zarn_event_action_list_strerror(rc));
                        if (name)
                            a->free(a, name);
                    }
                    rc = 0;
                }
            }
        }
    }
    zarn_release_values(st->metadata_type, &md, a);
    return rc;
}

// Once per run: the records lost to events that found no action list.
void report_skipped(zarn_ep_inst *inst, reader_state *st)
{
    uint32_t lacking = __atomic_load_n(&st->no_slot_events, __ATOMIC_RELAXED);
    if (lacking == 0 && st->skipped == 0)
        return;
    error(inst, ZARN_ERR_TABLE_FULL,
          "file_stream_reader: \"%s\": %u events got no action list, %llu of their records were "
          "skipped: %s",
          filename_of(inst), lacking, (unsigned long long)st->skipped,
          zarn_event_action_list_strerror(ZARN_ERR_TABLE_FULL));
}

} // namespace zarn_fsr
