// The records procfs fills, laid out as its types ("loadavg.info", ...,
// "lpfr") lay them out on either ABI.
#ifndef ZARN_PROCFS_RECORDS_H
#define ZARN_PROCFS_RECORDS_H

#include <stdint.h>

#include <zarn/zarn_types.h>

namespace zarn_procfs {

struct loadavg_info { // "loadavg.info"
    double avg1, avg5, avg15;
};

struct uptime_info { // "uptime.info"
    double up, idle;
};

struct cpu_stat { // "cpu_stat": the /proc/stat columns in order
    uint64_t time_user, time_low, time_sys, time_idle, time_iowait, time_irq, time_softirq, time_steal;
};

struct cpu_dict_row { // "cpu_dict_row"
    char *key;
    cpu_stat value;
};

struct stat_info { // "stat_info"
    cpu_stat cpu_avg;
    zarn_dict cpus; // of cpu_dict_row, keyed by the CPU number
    uint64_t ctxt_switch;
    uint64_t interrupt;
    uint32_t page_in, page_out, swap_in, swap_out;
    uint32_t boot_time, boot_procs, procs_running, procs_blocked;
};

struct net_device_stats { // "net_device_stats"
    uint32_t rx_bytes, rx_packets, rx_errs, rx_drops, rx_fifo, rx_frame, rx_compressed, rx_multi;
    uint32_t tx_bytes, tx_packets, tx_errs, tx_drops, tx_fifo, tx_colls, tx_carrier, tx_compressed;
};

struct net_stats_row { // "net_stats_row"
    char *key;
    net_device_stats value;
};

struct net_stats { // "net_stats"
    zarn_dict stats; // of net_stats_row, keyed by the device name
};

struct mem_info { // "mem_info"
    uint32_t kb_active, kb_anon_pages, kb_bounce, kb_main_buffers, kb_main_cached, kb_commit_limit,
        kb_committed_as, kb_dirty, kb_high_free, kb_high_total, kb_inactive, kb_low_free,
        kb_low_total, kb_mapped, kb_main_free, kb_main_total, kb_pagetables, kb_swap_reclaimable,
        kb_swap_unreclaimable, kb_slab, kb_swap_cached, kb_swap_free, kb_swap_total,
        kb_vmalloc_chunk, kb_vmalloc_total, kb_vmalloc_used, kb_writeback;
};

struct workarea { // "lpfr"; a descriptor of -1 is not open
    int32_t fd_stat, fd_uptime, fd_loadavg, fd_meminfo, fd_intr, fd_netdev;
    stat_info cpu_avg;
    loadavg_info avg;
    uptime_info uptime;
    zarn_procfs::net_stats net_stats;
    mem_info mem;
};

} // namespace zarn_procfs

#endif
