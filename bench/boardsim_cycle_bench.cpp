// Load/unload cycles of the four modules (boardctl, mgmtswitch, twobus,
// mgrport) in one boardsim session, as a driver soak runs them: the wall
// and CPU time of a cycle at the session's start and at its end, and the
// memory the session gains per cycle. Goal: a cycle at the end costs what
// one at the start does (end_over_start and cpu_end_over_start at most
// 1.1). The clear_each_cycle row clears the recorded lines after every
// cycle, which leaves the state the session keeps besides those lines.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// boardsim with its standard input and output on pipes.
struct Session {
    pid_t pid = -1;
    FILE *to = nullptr, *from = nullptr;

    bool start()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(in[1]);
            close(out[0]);
            execl(BOARDSIM_PATH, BOARDSIM_PATH, (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (pid < 0)
            return false;
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        return to && from;
    }
    // Sends the commands and reads the output up to the line `until`.
    bool run(const std::string &commands, const std::string &until)
    {
        if (fputs(commands.c_str(), to) == EOF || fflush(to) != 0)
            return false;
        char line[4096];
        while (fgets(line, sizeof line, from))
            if (until == line)
                return true;
        return false;
    }
    // User and system CPU seconds of the child so far.
    double cpu_s() const
    {
        char path[64], buf[1024];
        snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
        FILE *f = fopen(path, "r");
        if (!f)
            return 0;
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
            return 0;
        return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
    }
    long rss_kb() const
    {
        char path[64], line[256];
        snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
        FILE *f = fopen(path, "r");
        long kb = -1;
        if (!f)
            return -1;
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "VmRSS: %ld", &kb) == 1)
                break;
        fclose(f);
        return kb;
    }
    bool finish()
    {
        if (to)
            fclose(to);
        if (from)
            fclose(from);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) != pid)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ModuleCycles(benchmark::State &state)
{
    const int cycles = (int)state.range(0);
    const bool clear = state.range(1) != 0;
    const int window = std::max(1, cycles / 10);
    std::string cycle;
    for (const char *m : {BOARDCTL_PATH, MGMTSWITCH_PATH, TWOBUS_PATH, MGRPORT_PATH})
        cycle += std::string("load ") + m + "\nexpect rc 0\n";
    cycle += "unload mgrport\nunload twobus\nunload mgmtswitch\nunload boardctl\n";
    if (clear)
        cycle += "clear\nhist clear\n";
    cycle += "echo cycle done\n";

    for (auto _ : state) {
        Session s;
        // The four-module scenario's card: a supervisor in slot number 8.
        if (!s.start() || !s.run(std::string("model ") + KSIM_CARD_PATH +
                                     "\ncard reg 11 0x8 9\nfake 783 0\nfake 785 0\necho ready\n",
                                 "ready\n")) {
            s.finish();
            state.SkipWithError("boardsim did not start");
            return;
        }
        std::vector<double> wall;
        double cpu_start = 0, cpu_end = 0, cpu_mark = s.cpu_s(), t_all = now_s();
        long rss_start = 0;
        for (int i = 0; i < cycles; i++) {
            double t = now_s();
            if (!s.run(cycle, "cycle done\n")) {
                s.finish();
                state.SkipWithError("a cycle failed");
                return;
            }
            wall.push_back(now_s() - t);
            if (i + 1 == window) {
                cpu_start = s.cpu_s() - cpu_mark;
                rss_start = s.rss_kb();
            }
            if (i + 1 == cycles - window)
                cpu_mark = s.cpu_s();
        }
        cpu_end = s.cpu_s() - cpu_mark;
        long rss_end = s.rss_kb();
        state.SetIterationTime(now_s() - t_all);
        if (!s.finish()) {
            state.SkipWithError("boardsim failed");
            return;
        }
        double start_ms = median(std::vector<double>(wall.begin(), wall.begin() + window)) * 1e3;
        double end_ms = median(std::vector<double>(wall.end() - window, wall.end())) * 1e3;
        state.counters["start_ms"] = start_ms;
        state.counters["end_ms"] = end_ms;
        state.counters["end_over_start"] = end_ms / start_ms;
        state.counters["cpu_start_ms"] = cpu_start * 1e3 / window;
        state.counters["cpu_end_ms"] = cpu_end * 1e3 / window;
        state.counters["cpu_end_over_start"] = cpu_start > 0 ? cpu_end / cpu_start : 0;
        state.counters["goal"] = 1.1;
        state.counters["kept_KiB_per_cycle"] = (double)(rss_end - rss_start) / (cycles - window);
    }
}

BENCHMARK(BM_ModuleCycles)
    ->ArgNames({"cycles", "clear_each_cycle"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
