// A tracepoint flood through linux_trace and through `perf record`, side by
// side: a load process makes N getppid calls at full speed; both take every
// sys_enter_getppid record (period 1) with the same ring size per CPU.
// The load is the same program on both sides (this one, executed with
// --flood-load), and both count its records the same way: the samples whose
// pid is the load's.  Each row reports the load's records that were lost
// (lost = N - seen), the records the kernel said it lost (all processes'),
// and the load's own CPU time (user + system, as it measures itself); the
// untraced row the load's CPU time alone.  Rows: N, data pages per ring
// (256 = linux_trace's default 1 MiB, and 16).
// FLOOD_LOAD_CPU=n pins the load to core n; pin the tool with taskset (perf
// record inherits this program's cores).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

namespace {

const char *k_tracepoint = "syscalls:sys_enter_getppid";

std::atomic<uint32_t> g_target{0};
std::atomic<uint64_t> g_seen{0};
std::atomic<uint64_t> g_said_lost{0};

void count_handler(zarn_event_action_info *info, void **data)
{
    if (info->event->n == 1) {
        // perf.record_lost {id, lost}.
        uint64_t lost;
        memcpy(&lost, static_cast<uint8_t *>(data[0]) + 8, 8);
        g_said_lost.fetch_add(lost, std::memory_order_relaxed);
        return;
    }
    uint32_t pid;
    memcpy(&pid, data[1], 4);
    if (pid == g_target.load(std::memory_order_relaxed))
        g_seen.fetch_add(1, std::memory_order_relaxed);
}
const char *const k_types[] = {"t[zarn.wildcard]"};
const zarn_ep_input k_inputs[] = {{1, k_types, count_handler}};
int sink_create(zarn_ep_inst *) { return 0; }
void sink_delete(zarn_ep_inst *) {}
int sink_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list)
{
    zarn_event_action_info *info;
    int rc = zarn_ep_inst_event_action_info_get(inst, event, &info);
    if (rc != 0 || !info || !info->handler)
        return rc;
    return zarn_add_event_action(
        inst, list, [](void *ud, void **d) { static_cast<zarn_event_action_info *>(ud)->handler(static_cast<zarn_event_action_info *>(ud), d); },
        info);
}
zarn_ep_spec g_sink = {.name = "flood_count",
                       .create = sink_create,
                       .delete_ = sink_delete,
                       .get_sink_event_actions = sink_actions,
                       .input_count = 1,
                       .inputs = k_inputs};

// The load: getppid n times, then its own pid and CPU seconds into the
// file at report.
void load(long n, const char *report)
{
    if (const char *cpu = getenv("FLOOD_LOAD_CPU")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(atoi(cpu), &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            perror("FLOOD_LOAD_CPU");
    }
    for (long i = 0; i < n; i++)
        syscall(SYS_getppid);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long long us = ((long long)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                   ru.ru_stime.tv_usec;
    char text[64];
    int len = snprintf(text, sizeof text, "%d %lld.%06lld\n", (int)getpid(), us / 1000000LL, us % 1000000LL);
    int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        // A short write leaves a report that does not read: that row skips.
        ssize_t w = len > 0 ? write(fd, text, (size_t)len) : 0;
        (void)w;
        close(fd);
    }
}

bool read_report(const std::string &path, long *pid, double *cpu)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    bool ok = fscanf(f, "%ld %lf", pid, cpu) == 2;
    fclose(f);
    return ok;
}

std::string self_exe()
{
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[len > 0 ? len : 0] = 0;
    return exe;
}

// A child that waits for a byte on the pipe, then executes the load as
// perf record does.  Forked from a process with threads, it makes no call
// that may take a lock before the exec.
pid_t start_load(long n, const std::string &report, int *go)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    std::string exe = self_exe();
    std::string arg = "--flood-load=" + std::to_string(n) + "," + report;
    pid_t child = fork();
    if (child == 0) {
        close(p[1]);
        char c;
        if (read(p[0], &c, 1) != 1)
            _exit(1);
        execl(exe.c_str(), exe.c_str(), arg.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[0]);
    *go = p[1];
    return child;
}

void run_load(pid_t child, int go)
{
    char c = 1;
    if (write(go, &c, 1) != 1)
        perror("load");
    close(go);
    waitpid(child, nullptr, 0);
}

std::string temp_dir()
{
    std::string dir = "/tmp/zarn-flood-XXXXXX";
    return mkdtemp(&dir[0]) ? dir : std::string();
}

void remove_dir(const std::string &dir)
{
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        perror(rm.c_str());
}

void report_counters(benchmark::State &state, uint64_t lost, uint64_t said, double cpu)
{
    double it = (double)state.iterations();
    state.counters["lost"] = benchmark::Counter((double)lost / it);
    state.counters["kernel_lost"] = benchmark::Counter((double)said / it);
    state.counters["load_cpu_s"] = benchmark::Counter(cpu / it);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The load alone: its CPU time untraced.
void BM_Untraced(benchmark::State &state)
{
    long n = state.range(0);
    std::string dir = temp_dir();
    double cpu = 0;
    for (auto _ : state) {
        int go = -1;
        pid_t child = start_load(n, dir + "/load", &go);
        run_load(child, go);
        long pid;
        double c = 0;
        read_report(dir + "/load", &pid, &c);
        cpu += c;
    }
    remove_dir(dir);
    report_counters(state, 0, 0, cpu);
}

void BM_LinuxTraceFlood(benchmark::State &state)
{
    if (getuid() != 0) {
        state.SkipWithError("linux_trace needs root");
        return;
    }
    long n = state.range(0);
    long pages = state.range(1);
    zarn_lib_init();
    zarn_lock();
    static int sink_registered = zarn_ep_spec_register(&g_sink);
    if (linux_trace_register() != 0 || sink_registered != 0) {
        zarn_unlock();
        state.SkipWithError("linux_trace does not register here");
        return;
    }
    std::string dir = temp_dir();
    uint64_t lost = 0, said = 0;
    double cpu = 0;
    for (auto _ : state) {
        zarn_instrument *ins;
        zarn_instrument_create("flood", &ins);
        zarn_ep_setting s = {"buffer_size", {}};
        // perf record -m counts pages of the machine's size.
        zarn_slot_set_u64(&s.value, (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE));
        zarn_ep_inst *trace = nullptr, *sink = nullptr;
        zarn_event *ev = nullptr, *lost_ev = nullptr;
        if (zarn_ep_inst_create(ins, zarn_ep_spec_find("linux_trace"), 1, &s, &trace) != 0 ||
            zarn_ep_inst_create(ins, &g_sink, 0, nullptr, &sink) != 0 || zarn_ep_inst_connect(trace, sink) != 0 ||
            zarn_type_list_parse(ins, "t[syscalls.sys_enter_getppid],t[perf.context]", &ev) != 0 ||
            zarn_type_list_parse(ins, "t[perf.record_lost]", &lost_ev) != 0 ||
            zarn_ep_inst_enable_output_event(trace, ev) != 0 || zarn_ep_inst_enable_output_event(trace, lost_ev) != 0 ||
            zarn_instrument_refresh_output_event_actions(ins) != 0 || zarn_instrument_start(ins) != 0) {
            zarn_instrument_delete(ins);
            state.SkipWithError("perf events cannot be opened here");
            break;
        }
        int go = -1;
        g_seen = 0;
        g_said_lost = 0;
        pid_t child = start_load(n, dir + "/load", &go);
        g_target = (uint32_t)child;
        zarn_unlock();
        run_load(child, go);
        zarn_lock();
        // Stop delivers what the rings still hold.
        zarn_instrument_stop(ins);
        zarn_instrument_delete(ins);
        uint64_t seen = g_seen.load();
        lost += seen >= (uint64_t)n ? 0 : (uint64_t)n - seen;
        said += g_said_lost.load();
        long pid;
        double c = 0;
        read_report(dir + "/load", &pid, &c);
        cpu += c;
    }
    zarn_unlock();
    remove_dir(dir);
    report_counters(state, lost, said, cpu);
}

void BM_PerfRecordFlood(benchmark::State &state)
{
    if (system("perf --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("perf is not installed (Debian linux-perf)");
        return;
    }
    long n = state.range(0);
    long pages = state.range(1);
    std::string dir = temp_dir();
    if (dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string exe = self_exe();
    uint64_t lost = 0, said = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::string cmd = "perf record -q -a -c 1 -m " + std::to_string(pages) + " -e " + k_tracepoint + " -o " +
                          dir + "/perf.data -- " + exe + " --flood-load=" + std::to_string(n) + "," + dir +
                          "/load >/dev/null 2>&1";
        long pid = -1;
        double c = 0;
        if (system(cmd.c_str()) != 0 || !read_report(dir + "/load", &pid, &c)) {
            state.SkipWithError("perf record cannot run here");
            break;
        }
        cpu += c;
        // Only the load's own samples.
        std::string count = "perf script -i " + dir + "/perf.data -F pid 2>/dev/null | awk '$1 == " +
                            std::to_string(pid) + "' | wc -l";
        FILE *p = popen(count.c_str(), "r");
        long seen = 0;
        if (!p || fscanf(p, "%ld", &seen) != 1)
            seen = 0;
        if (p)
            pclose(p);
        lost += seen >= n ? 0 : (uint64_t)(n - seen);
        // The kernel's lost records in perf's file, of every process: the
        // same records linux_trace's perf.record_lost carries.
        std::string stats = "perf report -D -i " + dir + "/perf.data 2>/dev/null | awk '/PERF_RECORD_LOST:/ { for (i = 1; "
                            "i <= NF; i++) if ($i ~ /^lost:/) { sub(\"lost:\", \"\", $i); s += $i } } END { print s + 0 }'";
        p = popen(stats.c_str(), "r");
        long kl = 0;
        if (!p || fscanf(p, "%ld", &kl) != 1)
            kl = 0;
        if (p)
            pclose(p);
        said += (uint64_t)kl;
    }
    remove_dir(dir);
    report_counters(state, lost, said, cpu);
}

void rows(benchmark::internal::Benchmark *b)
{
    b->Args({1000000, 256})->Args({1000000, 16})->Args({100000, 256})->Args({100000, 16});
    b->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Untraced)->Args({1000000, 0})->Args({100000, 0})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinuxTraceFlood)->Apply(rows);
BENCHMARK(BM_PerfRecordFlood)->Apply(rows);

} // namespace

int main(int argc, char **argv)
{
    // The load perf record runs: this program with --flood-load=N,REPORT.
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--flood-load=", 13) == 0) {
            const char *comma = strchr(argv[i], ',');
            if (!comma)
                return 1;
            load(atol(argv[i] + 13), comma + 1);
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
