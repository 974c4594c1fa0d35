// procfs: samples /proc on every ostimer tick and emits each sample that
// was read, as the workarea member that holds it.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_procfs.h>
#include <zarn/zarn_status.h>

#include "procfs_file.h"
#include "procfs_parse.h"

using namespace zarn_ep_kit;
using namespace zarn_procfs;

namespace {

// Each value is an index into procfs_state::out and also the number given in procfs_outputs, so
// the two must change together. NOUT sizes the array and stays last.
enum { OUT_LOADAVG = 0, OUT_UPTIME = 1, OUT_STAT = 2, OUT_NET = 3, OUT_MEM = 4, NOUT = 5 };

// Made by procfs_create, released by procfs_delete. The descriptors and the records are not here
// but in the workarea.
struct procfs_state {
    // Goes by address to zarn_ep_inst_refresh_outputs along with out. procfs_create starts it one
    // below the instrument's change_count, so the two differ at first.
    uint32_t seen;
    zarn_event_action_list_handle out[NOUT];
    char *root; // the instance's copy
};

// Null means "/proc". It is read in procfs_create alone, so a new value reaches instances created
// later and leaves existing ones on their own copy.
const char *g_root;

workarea *workarea_of(zarn_ep_inst *inst)
{
    return static_cast<workarea *>(zarn_ep_inst_workarea(inst));
}

// The dispatched argument is a pointer into the workarea, not a copy of the record, so the next
// tick writes over the same memory.
void emit(procfs_state *st, int output, void *member)
{
    void *data[1] = {member};
    zarn_dispatch_event(&st->out[output], data);
}

// One reader: its 64 KiB buffer lives on this frame only.
template <typename Parse>
__attribute__((noinline)) bool sample_file(procfs_state *st, int32_t *fd, const char *name,
                                           const char *what, Parse parse)
{
    // One byte more than read_max, because read_file puts a NUL after as many as 65535 bytes. With
    // noinline the buffer stays out of sample's own frame, where five inlined copies could take
    // 320 KiB.
    char buf[read_max + 1];
    size_t len;
    // A file that cannot be opened is passed over silently and tried again on the next tick. A
    // failed read is reported through perror, which needs the errno that read_file preserved.
    switch (read_file(fd, st->root, name, buf, &len)) {
    case READ_OK:
        return parse(buf, len);
    case READ_FAILED:
        perror(what);
        return false;
    default:
        return false;
    }
}

// Called by parse_stat for each CPU row; arg is the cpus dict that sample handed over. When
// zarn_dict_get gives null, this row is dropped and the rest of the sample goes on.
void put_cpu_row(void *arg, const char *key, const cpu_stat *row)
{
    zarn_slot k = {};
    zarn_slot_set_ptr(&k, 0, key);
    // Just the value member is assigned here; the row's key member is left to the dict.
    if (zarn_value *v = zarn_dict_get(static_cast<zarn_dict *>(arg), &k))
        static_cast<cpu_dict_row *>(zarn_value_data(v))->value = *row;
}

// The counterpart of put_cpu_row for parse_net_dev, with the net_stats dict as arg.
void put_net_row(void *arg, const char *key, const net_device_stats *row)
{
    zarn_slot k = {};
    zarn_slot_set_ptr(&k, 0, key);
    if (zarn_value *v = zarn_dict_get(static_cast<zarn_dict *>(arg), &k))
        static_cast<net_stats_row *>(zarn_value_data(v))->value = *row;
}

// Each reader's failure suppresses only its own output.
void sample(zarn_event_action_info *info, void **)
{
    procfs_state *st = private_of<procfs_state>(info);
    workarea *wa = workarea_of(info->inst);
    // parse_loadavg can refuse the text. The && in effect is the return value of sample_file:
    // false from either the read or the parse means no event, and wa->avg keeps its previous
    // numbers.
    if (sample_file(st, &wa->fd_loadavg, "loadavg", "Error reading loadavg",
                    [wa](const char *t, size_t n) { return parse_loadavg(t, n, &wa->avg); }))
        emit(st, OUT_LOADAVG, &wa->avg);
    if (sample_file(st, &wa->fd_uptime, "uptime", "Error reading uptime",
                    [wa](const char *t, size_t n) { return parse_uptime(t, n, &wa->uptime); }))
        emit(st, OUT_UPTIME, &wa->uptime);
    // This parser has no result, so a successful read counts as a sample. Members whose lines were
    // absent or did not read keep what an earlier tick stored, and the event still goes out.
    if (sample_file(st, &wa->fd_stat, "stat", "Error reading stat", [wa](const char *t, size_t n) {
            parse_stat(t, n, &wa->cpu_avg, put_cpu_row, &wa->cpu_avg.cpus);
            return true;
        }))
        emit(st, OUT_STAT, &wa->cpu_avg);
    if (sample_file(st, &wa->fd_netdev, "net/dev", "Error reading net stats", [wa](const char *t, size_t n) {
            parse_net_dev(t, n, put_net_row, &wa->net_stats.stats);
            return true;
        }))
        emit(st, OUT_NET, &wa->net_stats);
    if (sample_file(st, &wa->fd_meminfo, "meminfo", "Error reading meminfo", [wa](const char *t, size_t n) {
            parse_meminfo(t, n, &wa->mem);
            return true;
        }))
        emit(st, OUT_MEM, &wa->mem);
}

// Also the clean-up path of procfs_create when the root copy cannot be allocated, so it has to
// accept a state whose root is still null.
void procfs_delete(zarn_ep_inst *inst)
{
    procfs_state *st = private_of<procfs_state>(inst);
    if (!st)
        return;
    for (auto &h : st->out)
        zarn_event_action_list_release(&h);
    // fd_intr is never opened by sample and stays at -1, which close_file passes over.
    if (workarea *wa = workarea_of(inst))
        for (int32_t *fd : {&wa->fd_stat, &wa->fd_uptime, &wa->fd_loadavg, &wa->fd_meminfo, &wa->fd_intr,
                            &wa->fd_netdev})
            close_file(fd);
    if (st->root)
        inst->allocator->free(inst->allocator, st->root);
    // Comes last, since the loops and the free above still read the state.
    private_delete(inst);
}

int procfs_create(zarn_ep_inst *inst)
{
    // The readers fill the workarea through the workarea record.
    workarea *wa = workarea_of(inst);
    // The workarea is laid out from the type string of procfs_spec but accessed through the C++
    // record. If the sizes differed, the readers would write to the wrong places.
    if (!wa || inst->workarea_type->size != sizeof(workarea))
        return ZARN_ERR_LOGIC;
    // Descriptor 0 is a file like any other.
    for (int32_t *fd : {&wa->fd_stat, &wa->fd_uptime, &wa->fd_loadavg, &wa->fd_meminfo, &wa->fd_intr,
                        &wa->fd_netdev})
        *fd = -1;
    // The descriptors are already -1 here, so a failure from this point on cannot make
    // procfs_delete close descriptor 0 by mistake.
    procfs_state *st = private_new<procfs_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    // A change_count of 0 wraps to the largest uint32_t, which still differs from it.
    st->seen = inst->instrument->change_count - 1;
    const char *root = g_root ? g_root : "/proc";
    // Counts the terminating NUL: "/proc" needs 6 bytes, and the memcpy below copies it too.
    size_t n = strlen(root) + 1;
    st->root = static_cast<char *>(inst->allocator->alloc(inst->allocator, n));
    if (!st->root) {
        procfs_delete(inst);
        return ZARN_ERR_NOMEM;
    }
    memcpy(st->root, root, n);
    return 0;
}

int procfs_refresh(zarn_ep_inst *inst)
{
    procfs_state *st = private_of<procfs_state>(inst);
    return zarn_ep_inst_refresh_outputs(inst, &st->seen, st->out, NOUT);
}

const char *const tick_types[] = {"t[zarn_ostimer.ostimer]"};
// One input with one event type: each ostimer tick calls sample.
const zarn_ep_input procfs_inputs[] = {{1, tick_types, sample}};
const zarn_ep_output procfs_outputs[] = {
    {"t[loadavg.info]", OUT_LOADAVG, 0}, {"t[uptime.info]", OUT_UPTIME, 0}, {"t[stat_info]", OUT_STAT, 0},
    {"t[net_stats]", OUT_NET, 0},        {"t[mem_info]", OUT_MEM, 0},
};

// The types string must list members in the same order and widths as the C++ records. The size
// check in procfs_create notices a changed total for lpfr, but not two members of equal width that
// trade places.
zarn_ep_spec procfs_spec = {
    .name = "procfs",
    .create = procfs_create,
    .delete_ = procfs_delete,
    .get_sink_event_actions = sink_actions,
    .refresh_output_event_actions = procfs_refresh,
    .types = "S[mem_info,v[kb_active,L]v[kb_anon_pages,L]v[kb_bounce,L]v[kb_main_buffers,L]"
             "v[kb_main_cached,L]v[kb_commit_limit,L]v[kb_committed_as,L]v[kb_dirty,L]"
             "v[kb_high_free,L]v[kb_high_total,L]v[kb_inactive,L]v[kb_low_free,L]v[kb_low_total,L]"
             "v[kb_mapped,L]v[kb_main_free,L]v[kb_main_total,L]v[kb_pagetables,L]"
             "v[kb_swap_reclaimable,L]v[kb_swap_unreclaimable,L]v[kb_slab,L]v[kb_swap_cached,L]"
             "v[kb_swap_free,L]v[kb_swap_total,L]v[kb_vmalloc_chunk,L]v[kb_vmalloc_total,L]"
             "v[kb_vmalloc_used,L]v[kb_writeback,L]]"
             "S[net_device_stats,v[rx_bytes,L]v[rx_packets,L]v[rx_errs,L]v[rx_drops,L]v[rx_fifo,L]"
             "v[rx_frame,L]v[rx_compressed,L]v[rx_multi,L]v[tx_bytes,L]v[tx_packets,L]v[tx_errs,L]"
             "v[tx_drops,L]v[tx_fifo,L]v[tx_colls,L]v[tx_carrier,L]v[tx_compressed,L]]"
             "S[net_stats_row,k[key,s]v[value,t[net_device_stats]]]"
             "S[net_stats,v[stats,D[t[net_stats_row]]]]"
             "S[cpu_dict_row,k[key,s]v[value,t[cpu_stat]]]"
             "S[cpu_stat,v[time_user,Q]v[time_low,Q]v[time_sys,Q]v[time_idle,Q]v[time_iowait,Q]"
             "v[time_irq,Q]v[time_softirq,Q]v[time_steal,Q]]"
             "S[stat_info,v[cpu_avg,t[cpu_stat]]v[cpus,D[t[cpu_dict_row]]]v[ctxt_switch,Q]"
             "v[interrupt,Q]v[page_in,L]v[page_out,L]v[swap_in,L]v[swap_out,L]v[boot_time,I]"
             "v[boot_procs,I]v[procs_running,I]v[procs_blocked,I]]"
             "S[zarn_ostimer.ostimer]S[uptime.info,v[up,d]v[idle,d]]"
             "S[loadavg.info,v[avg1,d]v[avg5,d]v[avg15,d]]"
             "S[lpfr,v[fd_stat,i]v[fd_uptime,i]v[fd_loadavg,i]v[fd_meminfo,i]v[fd_intr,i]"
             "v[fd_netdev,i]v[cpu_avg,t[stat_info]]v[avg,t[loadavg.info]]v[uptime,t[uptime.info]]"
             "v[net_stats,t[net_stats]]v[mem,t[mem_info]]]",
    .workarea = "t[lpfr]",
    .input_count = 1,
    .inputs = procfs_inputs,
    .output_count = NOUT,
    .outputs = procfs_outputs,
};

// Shared by the two entry points below, which add and remove this one registration.
registration g_registration = {&procfs_spec, 0};

} // namespace

extern "C" int procfs_cfg_register(void) { return g_registration.add(); }

extern "C" int procfs_cfg_unregister(void) { return g_registration.remove(); }

// Keeps the pointer, not the text, so the string must stay valid for as long as instances may be
// created.
extern "C" void zarn_procfs_set_root(const char *root) { g_root = root; }
