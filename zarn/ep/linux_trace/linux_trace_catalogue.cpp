// linux_trace registration: the outputs the running kernel offers (its
// tracepoints), the fixed perf tables, record and memory-table outputs, and
// the natures of the annotations file.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_status.h>

#include "linux_trace_internal.h"

linux_trace_catalogue lt_catalogue = {0, nullptr, 1, 4096, true};
uint32_t lt_format_files_opened;
perf_output_desc *perf_event_action_map[9];
memtable_input_spec memtable_input_specs[MEMTABLE_ROWS] = {
    {"syscalls.sys_exit_brk", lt_brk_returned, nullptr, {}},
    {"syscalls.sys_enter_mmap", nullptr, nullptr, {}},
    {"syscalls.sys_enter_mmap_pgoff", nullptr, nullptr, {}},
    {"syscalls.sys_enter_munmap", nullptr, nullptr, {}},
};

const char *const PERF_HW_VT[] = {
    "S[perf.cycles,,n[zarn.LABEL,\"Cycles\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.instructions,,n[zarn.LABEL,\"Instructions\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.cache_references,,n[zarn.LABEL,\"Cache Accesses\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.cache_misses,,n[zarn.LABEL,\"Cache Misses\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.branches,,n[zarn.LABEL,\"Branches\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.branch_misses,,n[zarn.LABEL,\"Branch Misses\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.bus_cycles,,n[zarn.LABEL,\"Bus Cycles\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.frontend_stalled_cycles,,n[zarn.LABEL,\"Frontend Stalled Cycles\"]n[category.perf_hw]"
    "n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.backend_stalled_cycles,,n[zarn.LABEL,\"Backend Stalled Cycles\"]n[category.perf_hw]"
    "n[zarn.COUNTER_METRIC_CLASS,1]]",
    "S[perf.ref_cycles,,n[zarn.LABEL,\"Ref Cycles\"]n[category.perf_hw]n[zarn.COUNTER_METRIC_CLASS,1]]",
    nullptr,
};

const char *const PERF_SW_VT[] = {
    "S[perf.cpu_clock_msecs]",
    "S[perf.task_clock_msecs]",
    "S[perf.page_faults,,n[zarn.LABEL,\"Page Faults\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    "S[perf.context_switches,,n[zarn.LABEL,\"Context Switches\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    "S[perf.CPU_migrations,,n[zarn.LABEL,\"CPU Migrations\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    "S[perf.minor_faults,,n[zarn.LABEL,\"Minor Faults\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    "S[perf.major_faults,,n[zarn.LABEL,\"Major Faults\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    "S[perf.alignment_faults,,n[zarn.LABEL,\"Alignment Faults\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    "S[perf.emulation_faults,,n[zarn.LABEL,\"Emulation Faults\"]n[category.perf_sw]n[zarn.COUNTER_METRIC_CLASS]]",
    nullptr,
};

const char *const perf_hw_category_defs[] = {
    "N[category.perf_hw,,n[zarn.METRIC_CATEGORY,\"perf_hw\",\"H/W Events (Perf)\"]]", nullptr};
const char *const perf_sw_category_defs[] = {
    "N[category.perf_sw,,n[zarn.METRIC_CATEGORY,\"perf_sw\",\"S/W Events (Perf)\"]]", nullptr};

namespace {

const char *const fixed_types =
    "N[category.perf_mem_metrics,,n[zarn.METRIC_CATEGORY,\"perf_mem_metrics\",\"Memory Metrics (Perf)\"]]"
    "S[perf_mem.heap,v[size,Q,n[zarn.SUM_METRIC_CLASS]n[category.perf_mem_metrics]n[zarn.LABEL,\"Heap Size\"]]]"
    "S[perf_mem.mmap,v[size,Q,n[zarn.SUM_METRIC_CLASS]n[category.perf_mem_metrics]n[zarn.LABEL,\"MMap Size\"]]]"
    "S[zarn.core_id,v[core,I,n[zarn.CURRENT_CORE_ID]]]"
    "N[zarn.CURRENT_CORE_ID]"
    "N[zarn.COUNTER_METRIC_CLASS,v[is_sampled,?]v[value,Q],n[zarn.METRIC_CLASS]]"
    "N[zarn.SUM_METRIC_CLASS,,n[zarn.METRIC_CLASS]]"
    "N[zarn.METRIC_CATEGORY,v[id,s]v[label,s]v[description,s,,\"\"]v[cattype,s,,\"COMMON\"]v[url,s]]"
    "N[zarn.METRIC_CLASS]"
    "N[zarn.output_inst_thread]"
    "S[zarn.sample_freq,v[value,Q]p[rate,L,,100]]"
    "N[zarn.setting]"
    "S[zarn.skipcount,v[value,Q]p[limit,Q,,1]]"
    "S[zarn.timestamp_config,v[frequency,Q]]"
    "S[zarn.timestamp,v[timestamp,Q]]"
    "N[LX_CURRENT_THREAD_ID]"
    "N[LX_CURRENT_PROCESS_ID]"
    "S[perf.address,v[address,Q,n[zarn.ADDRESS]]]"
    "S[perf.comm,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[tid,I,n[LX_CURRENT_THREAD_ID]]v[comm,s]]"
    "S[perf.context,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[tid,I,n[LX_CURRENT_THREAD_ID]]]"
    "S[perf.exit,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[ppid,I]v[tid,I,n[LX_CURRENT_THREAD_ID]]v[ptid,I]v[time,Q]]"
    "S[perf.fork,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[ppid,I]v[tid,I,n[LX_CURRENT_THREAD_ID]]v[ptid,I]v[time,Q]]"
    "S[perf.id,v[id,Q]]"
    "S[perf.ip,v[pc,Q,n[zarn.ADDRESS]]]"
    "S[perf.mmap,v[pid,I]v[tid,I]v[addr,Q,n[zarn.ADDRESS]]v[len,Q]v[pgoff,Q]v[filename,s]]"
    "S[perf.period,v[period,Q]]"
    "S[perf.read,v[pid,I]v[tid,I]]"
    "S[perf.record_lost,v[id,Q]v[lost,Q,n[zarn.SUM_METRIC_CLASS]n[zarn.LABEL,\"Records Lost\"]]]"
    "S[perf.stacktrace,v[stack,a[Q],n[zarn.ADDRESS]]]"
    "S[perf.stream_id,v[stream_id,Q]]"
    "S[perf.throttle,v[time,Q]v[id,Q]v[stream_id,q]]"
    "S[perf.unthrottle,v[time,Q]v[id,Q]v[stream_id,q]]"
    "S[trace.workarea,v[buffer_size,L,n[zarn.setting]],n[zarn.output_inst_thread]]";

const char *const orthogonal[] = {
    "t[perf.context]", "t[zarn.timestamp]", "t[perf.ip]",        "t[perf.address]",
    "t[perf.id]",      "t[perf.stream_id]", "t[zarn.core_id]",   "t[perf.period]",
    "t[perf.stacktrace]", "t[zarn.skipcount]", "t[zarn.sample_freq]",
};
const uint32_t od_all[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const uint32_t od_ts[] = {1};
const uint32_t od_ctx[] = {0};
const uint32_t od_nostack[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
const zarn_od_set od_sets[] = {{11, od_all}, {1, od_ts}, {1, od_ctx}, {10, od_nostack}, {0, nullptr}};
// Record outputs carry a timestamp: the decoder and the scan fill one.
const uint32_t OD_RECORD = 1;

zarn_ep_spec lt_spec = {
    .name = "linux_trace",
    .create = lt_create,
    .delete_ = lt_delete,
    .start = lt_start,
    .stop = lt_stop,
    .refresh_output_event_actions = lt_refresh,
    .workarea = "t[trace.workarea]",
    .orthogonal_type_count = 11,
    .orthogonal_types = orthogonal,
    .od_set_count = 5,
    .od_sets = od_sets,
};

bool g_registered;
const char *g_events_root;

// What a registration builds and unregistration frees; a program that
// ends without unregistering frees it at exit.
struct catalogue_build {
    ~catalogue_build() { free_all(); }

    std::vector<zarn_ep_output> outputs;
    std::vector<perf_output_desc *> descs;
    std::vector<char *> texts; // owned type texts
    char *types = nullptr;

    void free_all()
    {
        for (perf_output_desc *d : descs) {
            if (d && d->event)
                release_linux_event(d->event);
            delete d;
        }
        for (char *t : texts)
            free(t);
        free(types);
        outputs.clear();
        descs.clear();
        texts.clear();
        types = nullptr;
        for (auto &m : memtable_input_specs) {
            free(m.type);
            m.type = nullptr;
            m.desc = perf_output_desc{};
        }
        for (auto &e : perf_event_action_map)
            e = nullptr;
    }
};
catalogue_build g_build;

struct annotation {
    std::vector<std::string> natures;
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
};

std::string nature_name(const std::string &text)
{
    if (text.size() < 3 || text[0] != 'n' || text[1] != '[')
        return std::string();
    size_t end = text.find_first_of(",]", 2);
    return text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

void add_nature(std::vector<std::string> &list, const std::string &text)
{
    std::string name = nature_name(text);
    if (!name.empty())
        for (const std::string &n : list)
            if (nature_name(n) == name)
                return;
    list.push_back(text);
}

bool has_nature(const std::vector<std::string> &list, const char *name)
{
    for (const std::string &n : list)
        if (nature_name(n) == name)
            return true;
    return false;
}

// '*' matches any run (longest first); the whole name must be consumed.
bool pattern_match(const char *pat, const char *name)
{
    if (*pat == 0)
        return *name == 0;
    if (*pat == '*') {
        for (size_t n = strlen(name) + 1; n-- > 0;)
            if (pattern_match(pat + 1, name + n))
                return true;
        return false;
    }
    return *pat == *name && pattern_match(pat + 1, name + 1);
}

struct registration_run {
    std::unordered_map<std::string, annotation> exact;
    std::vector<std::pair<std::string, annotation>> patterns;
    std::vector<std::string> types_list;
    long debug = 0;
    // Tracepoint rows found by the walk, in walk order.
    std::vector<perf_output_desc *> tracepoints;
    int status = 0;
};

int read_annotations(registration_run *run)
{
    const char *path = getenv("LINUX_TRACE_PERF_ANNOTATIONS");
    if (!path)
        path = "/etc/zarn/perf.annotations";
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    zarn_tokenizer tok;
    if (zarn_tokenizer_init(&tok) != 0) {
        fclose(f);
        return ZARN_ERR_NOMEM;
    }
    char *line = nullptr;
    size_t cap = 0;
    int lineno = 0, rc = 0;
    while (rc == 0 && getdelim(&line, &cap, '\n', f) >= 0) {
        lineno++;
        zarn_tokenizer_reset(&tok);
        int t = zarn_tokenize(&tok, line, zarn_stdlib_allocator);
        if (t == ZARN_TOKENIZE_OPEN_QUOTE) {
            lt_report(LT_PLAIN, "%s:%d: quoted word not terminated\n", path, lineno);
            rc = 1;
            break;
        }
        if (t == ZARN_TOKENIZE_BAD_ESCAPE) {
            lt_report(LT_PLAIN, "%s:%d: escaped character is illegal\n", path, lineno);
            rc = 1;
            break;
        }
        if (t != 0) {
            rc = ZARN_ERR_NOMEM;
            break;
        }
        uint32_t n = tok.count;
        char **w = tok.words;
        if (n == 0)
            continue;
        if (strcmp(w[0], "annotate") == 0 && n >= 3) {
            annotation *a;
            if (strchr(w[1], '*')) {
                a = nullptr;
                for (auto &p : run->patterns)
                    if (p.first == w[1])
                        a = &p.second;
                if (!a) {
                    run->patterns.emplace_back(w[1], annotation());
                    a = &run->patterns.back().second;
                }
            } else {
                a = &run->exact[w[1]];
            }
            if (strcmp(w[2], "-f") == 0) {
                if (n < 4)
                    continue;
                std::vector<std::string> *list = nullptr;
                for (auto &fa : a->fields)
                    if (fa.first == w[3])
                        list = &fa.second;
                if (!list) {
                    a->fields.emplace_back(w[3], std::vector<std::string>());
                    list = &a->fields.back().second;
                }
                for (uint32_t i = 4; i < n; i++)
                    add_nature(*list, w[i]);
            } else {
                for (uint32_t i = 2; i < n; i++)
                    add_nature(a->natures, w[i]);
            }
        } else if (strcmp(w[0], "type") == 0 && n >= 2) {
            for (uint32_t i = 1; i < n; i++)
                run->types_list.push_back(w[i]);
        } else if (strcmp(w[0], "debug") == 0 && n >= 2) {
            run->debug = strtol(w[1], nullptr, 0);
        }
    }
    free(line);
    zarn_tokenizer_release(&tok, zarn_stdlib_allocator);
    fclose(f);
    return rc;
}

void match_memtables(perf_output_desc *d)
{
    for (auto &m : memtable_input_specs) {
        if (m.type || strcmp(m.tracepoint, d->event->name) != 0)
            continue;
        char *text;
        int rc = trace_event_valuetype(d->event, &text, nullptr, nullptr);
        if (rc != 0) {
            lt_report(LT_PLAIN, "Error building vt string for %s: %s\n", d->event->name, zarn_strerror(rc));
            continue;
        }
        // "S[syscalls.X" becomes "S[_mycalls.X": a private name.
        memcpy(text + 2, "_my", 3);
        m.type = text;
        m.desc = *d;
    }
}

// One format file, read whole (tracefs files have no size) and parsed.
void add_format(registration_run *run, const std::string &path, const std::string &subsystem)
{
    lt_format_files_opened++;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            lt_report(LT_PLAIN, "error reading %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    int e = errno;
    close(fd);
    if (n < 0) {
        lt_report(LT_PLAIN, "error reading %s: %s\n", path.c_str(), strerror(e));
        return;
    }
    if (text.empty())
        return;
    FILE *f = fmemopen(&text[0], text.size(), "r");
    if (!f)
        return;
    linux_event *ev = parse_event_format(subsystem.c_str(), f);
    fclose(f);
    if (ev) {
        auto *d = new perf_output_desc{PERF_KIND_TRACEPOINT, ev->id, ev, nullptr};
        run->tracepoints.push_back(d);
        match_memtables(d);
    }
}

bool is_dir(const struct dirent64 *e) { return e->d_type == DT_DIR || e->d_type == DT_UNKNOWN; }
bool is_dot(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// <root>/<subsystem>/<event>/format, in directory order.  Opened by name:
// walking every file of the tree costs a stat each, thousands of them.
// readdir64: a plain readdir fails on i386 for 64-bit inode numbers.
int walk_events(registration_run *run, const char *root)
{
    DIR *top = opendir(root);
    if (!top)
        return -1;
    while (struct dirent64 *s = readdir64(top)) {
        if (!is_dir(s) || is_dot(s->d_name))
            continue;
        std::string sub = std::string(root) + "/" + s->d_name;
        DIR *d = opendir(sub.c_str());
        if (!d)
            continue;
        while (struct dirent64 *e = readdir64(d)) {
            if (!is_dir(e) || is_dot(e->d_name))
                continue;
            add_format(run, sub + "/" + e->d_name + "/format", s->d_name);
        }
        closedir(d);
    }
    closedir(top);
    return 0;
}

std::vector<const char *> as_ptrs(const std::vector<std::string> &v)
{
    std::vector<const char *> out;
    for (const std::string &s : v)
        out.push_back(s.c_str());
    return out;
}

zarn_ptr_array ptr_array_of(std::vector<const char *> &v)
{
    zarn_ptr_array a = {};
    a.buf = reinterpret_cast<void **>(const_cast<char **>(v.data()));
    a.count = (uint32_t)v.size();
    a.capacity = a.count;
    return a;
}

// Natures, label and category of one tracepoint, then its type text; a
// type the text cannot express leaves the tracepoint out.
int describe_tracepoint(registration_run *run, perf_output_desc *d)
{
    const char *name = d->event->name;
    annotation a = run->exact.count(name) ? run->exact[name] : annotation();
    for (auto &p : run->patterns)
        if (pattern_match(p.first.c_str(), name))
            for (const std::string &n : p.second.natures)
                add_nature(a.natures, n);
    const char *dot = strchr(name, '.');
    if (!has_nature(a.natures, "zarn.LABEL"))
        a.natures.push_back(std::string("n[zarn.LABEL,\"") + (dot && dot[1] ? dot + 1 : name) + "\"]");
    add_nature(a.natures, "n[zarn.COUNTER_METRIC_CLASS]");
    if (dot) {
        std::string sub(name, (size_t)(dot - name));
        std::string cat = "category.perf_" + sub;
        add_nature(a.natures, "n[" + cat + "]");
        bool declared = false;
        for (const std::string &t : run->types_list)
            if (t.compare(0, 2 + cat.size(), "N[" + cat) == 0 &&
                (t[2 + cat.size()] == ',' || t[2 + cat.size()] == ']'))
                declared = true;
        if (!declared)
            run->types_list.push_back("N[" + cat + ",,n[zarn.METRIC_CATEGORY,\"perf_" + sub + "\",\"" + sub +
                                      " (Perf)\"]]");
    }
    std::vector<const char *> nat = as_ptrs(a.natures);
    zarn_ptr_array natures = ptr_array_of(nat);
    std::vector<std::vector<const char *>> fnat;
    std::vector<linux_field_annotation> frecs;
    fnat.reserve(a.fields.size());
    for (auto &fa : a.fields) {
        fnat.push_back(as_ptrs(fa.second));
        frecs.push_back({const_cast<char *>(fa.first.c_str()), ptr_array_of(fnat.back())});
    }
    std::vector<void *> fptrs;
    for (auto &r : frecs)
        fptrs.push_back(&r);
    zarn_ptr_array fields = {fptrs.data(), (uint32_t)fptrs.size(), (uint32_t)fptrs.size(), nullptr};
    char *text;
    int rc = trace_event_valuetype(d->event, &text, &natures, &fields);
    if (rc == 1) {
        lt_report(LT_PLAIN, "Skipping tracepoint %s\n", name);
        return 1;
    }
    if (rc != 0)
        return rc;
    if (run->debug)
        lt_report(LT_PLAIN, "%s\n", text);
    g_build.texts.push_back(text);
    g_build.descs.push_back(d);
    g_build.outputs.push_back({text, 0, 0});
    return 0;
}

void add_row(const char *text, perf_output_desc *d, uint32_t od)
{
    g_build.descs.push_back(d);
    g_build.outputs.push_back({text, 0, od});
}

const char *events_root() { return g_events_root ? g_events_root : "/sys/kernel/debug/tracing/events"; }

// Everything but the annotations, which registration has read already.
int build(registration_run *run)
{
    const char *root = events_root();
    int walked = walk_events(run, root);
    if (walked == -1) {
        lt_report(LT_PERROR, "Error locating event descriptions");
        for (perf_output_desc *d : run->tracepoints) {
            release_linux_event(d->event);
            delete d;
        }
        return 1;
    }
    size_t i = 0;
    for (; i < run->tracepoints.size(); i++) {
        perf_output_desc *d = run->tracepoints[i];
        int rc = describe_tracepoint(run, d);
        if (rc == 1) {
            // Not in the catalogue, and not a memory-table input either.
            for (auto &m : memtable_input_specs)
                if (m.desc.event == d->event) {
                    free(m.type);
                    m.type = nullptr;
                    m.desc = perf_output_desc{};
                }
            release_linux_event(d->event);
            delete d;
            continue;
        }
        if (rc != 0)
            break;
    }
    if (i < run->tracepoints.size()) {
        // Those not yet handed to the build.
        for (; i < run->tracepoints.size(); i++) {
            release_linux_event(run->tracepoints[i]->event);
            delete run->tracepoints[i];
        }
        return ZARN_ERR_NOMEM;
    }
    for (uint32_t k = 0;; k++) {
        if (k > 9 || !PERF_HW_VT[k]) {
            if (k <= 9 && run->debug)
                lt_report(LT_PLAIN, "linux trace EP:%u Warning: perf HW events [%d .. %d] not supported\n", 3936u,
                        (int)k, 9);
            break;
        }
        add_row(PERF_HW_VT[k], new perf_output_desc{PERF_KIND_HW, k, nullptr, nullptr}, 0);
    }
    for (uint32_t k = 0;; k++) {
        if (k > 9 || !PERF_SW_VT[k]) {
            if (k <= 9 && run->debug)
                lt_report(LT_PLAIN, "linux trace EP:%u Warning: perf SW events [%d .. %d] not supported\n", 3957u,
                        (int)k, 9);
            break;
        }
        add_row(PERF_SW_VT[k], new perf_output_desc{PERF_KIND_SW, k, nullptr, nullptr}, k == 2 ? 3 : 0);
    }
    for (uint32_t c = 0; c < 7; c++)
        for (uint32_t op = 0; op < 3; op++)
            for (uint32_t r = 0; r < 2; r++) {
                char *text = perf_hw_cache_valuetype(c, op, r);
                if (!text)
                    return ZARN_ERR_NOMEM;
                g_build.texts.push_back(text);
                add_row(text, new perf_output_desc{PERF_KIND_CACHE, perf_hw_cache_config(c, op, r), nullptr, nullptr},
                        0);
            }
    perf_event_action_map[0] = nullptr;
    for (uint32_t t = 1; t <= 8; t++) {
        auto *d = new perf_output_desc{PERF_KIND_RECORD, t, nullptr, nullptr};
        perf_event_action_map[t] = d;
        add_row(perf_eid_to_vt(t), d, OD_RECORD);
    }
    add_row("t[zarn.timestamp_config]", new perf_output_desc{PERF_KIND_MEMTABLE, 0, nullptr, lt_timestamp_config_hook},
            1);
    if (memtable_input_specs[MEMTABLE_BRK].type)
        add_row("t[perf_mem.heap]", new perf_output_desc{PERF_KIND_MEMTABLE, 1, nullptr, nullptr}, 2);
    if (memtable_input_specs[MEMTABLE_MMAP].type && memtable_input_specs[MEMTABLE_MMAP_PGOFF].type &&
        memtable_input_specs[MEMTABLE_MUNMAP].type)
        add_row("t[perf_mem.mmap]", new perf_output_desc{PERF_KIND_MEMTABLE, 2, nullptr, nullptr}, 2);
    for (const char *const *p = perf_hw_category_defs; *p; p++)
        run->types_list.push_back(*p);
    for (const char *const *p = perf_sw_category_defs; *p; p++)
        run->types_list.push_back(*p);
    std::string types = fixed_types;
    for (const std::string &t : run->types_list)
        types += t;
    g_build.types = strdup(types.c_str());
    if (!g_build.types)
        return ZARN_ERR_NOMEM;
    for (uint32_t k = 0; k < g_build.outputs.size(); k++)
        g_build.outputs[k].output_id = k;
    return 0;
}

// Annotations read at registration, waiting for the walk.
std::unique_ptr<registration_run> g_pending;

void forget_catalogue()
{
    g_build.free_all();
    lt_spec.types = nullptr;
    lt_spec.output_count = 0;
    lt_spec.outputs = nullptr;
    lt_catalogue.count = 0;
    lt_catalogue.descs = nullptr;
}

// The first look at the record: thousands of format files are read and
// parsed here, not at every program start.
int fill_catalogue(zarn_ep_spec *)
{
    int rc;
    try {
        rc = g_pending ? build(g_pending.get()) : ZARN_ERR_LOGIC;
    } catch (const std::bad_alloc &) {
        rc = ZARN_ERR_NOMEM;
    }
    g_pending.reset();
    if (rc == 0) {
        lt_spec.types = g_build.types;
        lt_spec.output_count = (uint32_t)g_build.outputs.size();
        lt_spec.outputs = g_build.outputs.data();
        lt_catalogue.count = (uint32_t)g_build.descs.size();
        lt_catalogue.descs = g_build.descs.data();
        return 0;
    }
    lt_report(LT_PLAIN, "linux_trace: cannot describe the kernel's events: %s\n", zarn_strerror(rc));
    forget_catalogue();
    // The registry unlinks the record; a later registration starts anew.
    g_registered = false;
    return rc;
}

} // namespace

extern "C" {

char *perf_hw_cache_valuetype(uint32_t cache, uint32_t op, uint32_t result)
{
    static const char *const caches[] = {"L1_dcache", "L1_icache", "LLC", "dTLB", "iTLB", "branch", "node"};
    static const char *const ops[] = {"load", "store", "prefetch"};
    static const char *const results[] = {"accesses", "misses"};
    if (cache >= 7 || op >= 3 || result >= 2)
        return nullptr;
    char buf[256];
    snprintf(buf, sizeof buf,
             "S[perf.%s_%s_%s,,n[zarn.COUNTER_METRIC_CLASS,1]n[zarn.LABEL,\"%s-%s%s%s%s\"]n[category.perf_hw]]",
             caches[cache], ops[op], results[result], caches[cache], ops[op], result ? "-" : "s",
             result ? results[result] : "", "");
    return strdup(buf);
}

uint64_t perf_hw_cache_config(uint32_t cache, uint32_t op, uint32_t result)
{
    return (uint64_t)cache | (uint64_t)op << 8 | (uint64_t)result << 16;
}

const char *perf_eid_to_vt(uint32_t type)
{
    static const char *const vt[] = {
        nullptr,
        "S[perf.mmap,v[pid,I]v[tid,I]v[addr,Q,n[zarn.ADDRESS]]v[len,Q]v[pgoff,Q]v[filename,s]]",
        "S[perf.record_lost,v[id,Q]v[lost,Q,n[zarn.SUM_METRIC_CLASS]n[zarn.LABEL,\"Records Lost\"]]]",
        "S[perf.comm,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[tid,I,n[LX_CURRENT_THREAD_ID]]v[comm,s]]",
        "S[perf.exit,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[ppid,I]v[tid,I,n[LX_CURRENT_THREAD_ID]]v[ptid,I]v[time,Q]]",
        "S[perf.throttle,v[time,Q]v[id,Q]v[stream_id,q]]",
        "S[perf.unthrottle,v[time,Q]v[id,Q]v[stream_id,q]]",
        "S[perf.fork,v[pid,I,n[LX_CURRENT_PROCESS_ID]]v[ppid,I]v[tid,I,n[LX_CURRENT_THREAD_ID]]v[ptid,I]v[time,Q]]",
        "S[perf.read,v[pid,I]v[tid,I]]",
        "S[perf.sample]",
    };
    return type >= 1 && type <= 9 ? vt[type] : nullptr;
}

int mount_debugfs(void)
{
    struct statfs sf;
    if (statfs("/sys/kernel/debug", &sf) != 0)
        return 0;
    if ((unsigned long)sf.f_type == 0x64626720ul)
        return 1;
    // mount(2) itself: no shell runs from a root process.
    return mount("none", "/sys/kernel/debug", "debugfs", 0, nullptr) == 0;
}

int linux_trace_register(void)
{
    if (g_registered)
        return 0;
    if (getuid() != 0)
        return 1;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    lt_catalogue.ncpus = n > 0 ? (int)n : 1;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        lt_report(LT_PERROR, "Error determining page size");
        return 1;
    }
    lt_catalogue.page_size = page;
    if (!g_events_root && !mount_debugfs()) {
        lt_report(LT_PERROR, "Error mounting debugfs");
        return 1;
    }
    // The walk itself waits for first use; a missing tree is said now.
    if (DIR *d = opendir(events_root())) {
        closedir(d);
    } else {
        lt_report(LT_PERROR, "Error locating event descriptions");
        return 1;
    }
    int rc;
    long debug = 0;
    try {
        g_pending.reset(new registration_run);
        rc = read_annotations(g_pending.get());
        debug = g_pending->debug;
    } catch (const std::bad_alloc &) {
        rc = ZARN_ERR_NOMEM;
    }
    if (rc == 0) {
        rc = zarn_ep_spec_register_deferred(&lt_spec, fill_catalogue);
        if (rc == 0)
            g_registered = true;
        const char *mb = getenv("ZARN_MULTIBUF");
        if (mb && mb[0] == '0') {
            lt_report(LT_PLAIN, "Disabling per-cpu perf event buffering\n");
            // The kernel refuses a ring shared across CPUs.
            lt_report(LT_PLAIN, "Shared perf event buffering is unavailable: keeping per-cpu buffers\n");
        } else if (debug) {
            // Every program registers at start: its output channels stay
            // clean unless asked.
            lt_report(LT_PLAIN, "Enabling per-cpu perf event buffering\n");
        }
        lt_catalogue.per_cpu_buffers = true;
    }
    if (rc != 0)
        g_pending.reset();
    return rc;
}

void linux_trace_unregister(void)
{
    if (!g_registered)
        return;
    if (lt_live_instances > 0) {
        lt_report(LT_PLAIN, "linux_trace: %d instances still use the catalogue; not unregistered\n", lt_live_instances);
        return;
    }
    zarn_ep_spec_unregister(&lt_spec);
    g_registered = false;
    g_pending.reset();
    forget_catalogue();
}

void linux_trace_set_events_root(const char *path) { g_events_root = path; }

} // extern "C"
