// The boardsim session: the run loop (continuation lines, variables,
// includes), the commands' table and help, results and their failures.
#include "boardsim_shell.h"
#include "boardsim_session.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <ksim/sim.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace boardsim {

namespace {

constexpr int kMaxIncludeDepth = 8;

const std::vector<Command> kCommands = {
    // language
    {"help", "help [<command>]", "Lists the commands, or shows one with its forms.", &Session::cmd_help, true,
     false},
    {"echo", "echo <words>", "Prints the words.", &Session::cmd_echo, true, false},
    {"set", "set <NAME> <words>", "Sets a variable: $NAME or ${NAME} then stands for the words.",
     &Session::cmd_set, true, false},
    {"include", "include <file>", "Runs another scenario file, named relative to this one's folder.",
     &Session::cmd_include, true, true},
    {"expect",
     "expect rc <n>|stuck\n"
     "expect value <v>...\n"
     "expect data [at <off>] <hex>\n"
     "expect u8|u16|u32|u64 <off> <v>\n"
     "expect buffer <name> [at <off>] <hex>\n"
     "expect output \"<text>\"        expect no output \"<text>\"\n"
     "expect log \"<text>\" [count <n>]  expect no log \"<text>\"\n"
     "expect violation \"<text>\"\n"
     "expect event \"<text>\" [count <n>]  expect no event \"<text>\"\n"
     "expect elapsed <min-us> [<max-us>]\n"
     "expect <text>",
     "Checks the last command, the kernel's log or the violations. The last command: its result "
     "(rc, or stuck in a busy wait past the limit), the values "
     "it printed, its record or buffer bytes (.. for any byte), its output or the virtual time it took; "
     "or the kernel's log lines (printk, debug areas and the failure log since the last clear), the "
     "history events (as hist shows them), or a "
     "violation, which then does not fail the session. A failed expectation names the file and line "
     "and the expected and actual values, and makes boardsim exit 1. The last form is a printk or "
     "debug-area line containing the text.",
     &Session::cmd_expect, true, false},
    // modules and kernel calls
    {"load", "load <path.so> [<param>=<value>...]", "Loads a module and runs its init. A failed load fails "
     "the session unless \"expect rc\" follows.", &Session::cmd_load,
     false, true},
    {"unload", "unload <name>",
     "Unloads a module. Runs its exit and checks what it left behind; refused (-16, \"Module is in use\") "
     "while another module links against it, a call is inside it or a file of its device is open.",
     &Session::cmd_unload, false, true},
    {"modules", "modules", "Lists the loaded modules and who uses each.", &Session::cmd_modules, false, false},
    {"modinfo", "modinfo <name>", "Licence, description, parameters with their values, exports.",
     &Session::cmd_modinfo, false, false},
    {"invoke",
     "invoke <id> [case <c>] [kernel|user|user32|user64] [<record>]\n"
     "  record: u8|u16|u32|u64 <v>...  ptr <buffer>|null  pad <n>  align <n>  bytes <hex>\n"
     "          size <n>  buffer <name>  value <v>",
     "Calls a platform service. As the kernel (flag 0) or as a 64-bit (user, user64) or 32-bit "
     "(user32, or user while the task is compat) process with the record in user memory; ptr fields "
     "are 4 bytes for a 32-bit caller. Prints rc and the record after the call.",
     &Session::cmd_invoke, false, false},
    {"ioctl", "ioctl <major>|<name> <minor> <cmd> <arg>|buf:<n>|@<buffer> [compat]",
     "Opens the character device (by major, or by the name it registered), calls its ioctl "
     "(compat_ioctl as a 32-bit process), closes it.",
     &Session::cmd_ioctl, false, false},
    {"sig", "sig get|field|is_set|assert|clear <id>\nsig set|setfield <id> <value>",
     "Calls boardctl's signal-id exports.", &Session::cmd_sig, false, false},
    {"irq", "irq <n>", "Raises an interrupt line. The value is the handlers that claimed it (-1: none).",
     &Session::cmd_irq, false, false},
    {"proc", "proc [read] <path>\nproc write <path> <text>\nproc mode <path>\nproc ls <dir>",
     "Reads or writes a /proc file, or shows a mode or a folder. As a process would: reading needs a "
     "read bit of the file's mode and writing a write bit (-13 otherwise).",
     &Session::cmd_proc, false, false},
    {"buffer", "buffer <name> <size> [<hex>]\nbuffer <name>\nbuffer <name> free",
     "A named block of user memory, or its bytes. For records' ptr fields and ioctl arguments.",
     &Session::cmd_buffer, false, false},
    {"task",
     "task\ntask pid <n>\ntask name <comm>\ntask caps all|none|<CAP_NAME>[,<CAP_NAME>...]|<mask>\n"
     "task compat on|off",
     "The calling task: process id, name, capabilities, 32-bit or 64-bit.", &Session::cmd_task, false, false},
    {"signal", "signal on|off", "Marks a signal pending for the task (interruptible waits return -4).",
     &Session::cmd_signal, false, false},
    {"fail", "fail <site> <skip> <count> [<rc>]\nfail clear\nfail sites\nfail hits <site>",
     "Makes a kernel call site fail. After skip calls, count calls (-1: all); an unknown site is an error. "
     "The value of hits is how many calls the site has failed since it was armed.",
     &Session::cmd_fail, false,
     false},
    {"busywait", "busywait [<us>]",
     "Shows or sets the busy-wait limit. A busy wait longer than that ends its command, which reports "
     "stuck, as the card's watchdog would end it (0: no limit; default 10 s).",
     &Session::cmd_busywait, false, false},
    // time
    {"time", "time [<us>]", "Shows the virtual time (us, jiffies), or advances it.", &Session::cmd_time, false,
     false},
    {"jiffies", "jiffies [<n>]", "Shows jiffies, or advances the clock by n jiffies.", &Session::cmd_jiffies,
     false, false},
    {"run", "run", "Runs due timers, tasklets and work until nothing is due.", &Session::cmd_run, false, false},
    {"tick", "tick <n>", "Advances n jiffies one by one, running what is due.", &Session::cmd_tick, false, true},
    // hardware
    {"read", "read <phys> [1|2|4]", "Reads device memory.", &Session::cmd_read, false, false},
    {"write", "write <phys> <value> [1|2|4]", "Writes device memory.", &Session::cmd_write, false, false},
    {"in", "in <port>", "Reads an I/O port.", &Session::cmd_in, false, false},
    {"out", "out <port> <value>", "Writes an I/O port.", &Session::cmd_out, false, false},
    {"model", "model <path.so> [<args>]", "Loads a hardware model object.", &Session::cmd_model, false, true},
    {"card", "card <text>", "A command of the last model (card help lists them).", &Session::cmd_card, false,
     true},
    // platform
    {"fake", "fake <id> <rc> [bytes <hex>]\nfake remove <id>\nfake calls <id>",
     "Serves a platform service from outside the modules with a fixed reply.", &Session::cmd_fake, false,
     false},
    {"i2c", "i2c add <bus> <addr> <size>\ni2c set <bus> <addr> <off> <hex>\ni2c get <bus> <addr> <off> <n>\n"
            "i2c remove <bus> <addr>",
     "A memory device on the platform's I2C master.", &Session::cmd_i2c, false, false},
    {"gsi", "gsi <gsi> <rc>", "What registering that interrupt routing returns.", &Session::cmd_gsi, false,
     false},
    {"cpus", "cpus <possible> <present-mask> <online-mask>", "The processors.", &Session::cmd_cpus, false,
     false},
    {"msr", "msr <cpu> <msr> <value>|fault", "A model-specific register, or one that faults.",
     &Session::cmd_msr, false, false},
    {"wdt", "wdt test|set|clear", "Calls the registered watchdog hook.", &Session::cmd_wdt, false, false},
    // logs
    {"printk", "printk [clear]", "Shows (or clears) the printk lines.", &Session::cmd_printk, false, false},
    {"plend", "plend [<area>]\nplend clear", "Shows (or clears) the debug-area lines.", &Session::cmd_plend,
     false, false},
    {"hist", "hist [<area>]\nhist clear",
     "Lists the debug areas' binary history events since the last hist clear, decoded: the switch "
     "module's by name with their fields, others by id with their bytes.",
     &Session::cmd_hist, false, false},
    {"nofilter", "nofilter <area>|* <elem> on|off",
     "Shows an element's lines on the console. * is every area, also ones not open yet; a named area "
     "must be open.",
     &Session::cmd_nofilter, false, false},
    {"rekl", "rekl [clear]", "Shows (or clears) the persistent failure log.", &Session::cmd_rekl, false, false},
    {"log", "log [clear]", "Shows (or clears) the device access log.", &Session::cmd_log, false, false},
    {"srv", "srv", "Lists the registered services.", &Session::cmd_srv, false, false},
    {"violations", "violations", "Lists the violations found so far.", &Session::cmd_violations, false, false},
    {"clear", "clear", "Clears the printk, debug-area, failure-log and access-log lines.", &Session::cmd_clear,
     false, false},
};

struct Call {
    Session *s;
    Handler fn;
    const std::vector<Word> *w;
};

void call_handler(void *arg)
{
    Call *c = static_cast<Call *>(arg);
    (c->s->*c->fn)(*c->w);
}

std::string dir_of(const std::string &path)
{
    size_t sl = path.rfind('/');
    return sl == std::string::npos ? std::string(".") : path.substr(0, sl);
}

} // namespace

const std::vector<Command> &commands() { return kCommands; }

std::string location(const std::string &file, int line) { return file + ":" + std::to_string(line); }

Session::Session(bool sandbox) : sandbox_(sandbox) {}
Session::~Session() = default;

bool Session::define(const std::string &name, const std::string &value, std::string *err)
{
    if (!is_name(name)) {
        *err = "bad variable name " + name;
        return false;
    }
    if (value.size() > kMaxText) {
        *err = "value of " + name + " too long";
        return false;
    }
    vars_[name] = value;
    return true;
}

bool Session::lookup(const std::string &name, std::string *value) const
{
    if (name == "DIR" && !dirs_.empty()) {
        *value = dirs_.back();
        return true;
    }
    auto it = vars_.find(name);
    if (it == vars_.end())
        return false;
    *value = it->second;
    return true;
}

void Session::err(const std::string &msg)
{
    fprintf(stderr, "boardsim: %s: %s\n", location(where_, line_).c_str(), msg.c_str());
    failed_ = true;
}

void Session::write_out(const std::string &s)
{
    last.output += s;
    fwrite(s.data(), 1, s.size(), stdout);
}

void Session::out(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if ((size_t)n < sizeof small) {
        va_end(ap2);
        write_out(std::string(small, (size_t)n));
        return;
    }
    std::string big((size_t)n + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, ap2);
    va_end(ap2);
    big.resize((size_t)n);
    write_out(big);
}

bool Session::nargs(const std::vector<Word> &w, size_t lo, size_t hi)
{
    if (w.size() - 1 < lo || w.size() - 1 > hi) {
        err("wrong number of arguments for " + w[0].text + "; usage: help " + w[0].text);
        return false;
    }
    return true;
}

bool Session::number(const std::vector<Word> &w, size_t i, int64_t *v, const char *what, int64_t lo, int64_t hi)
{
    if (i >= w.size()) {
        err(std::string(what) + " missing");
        return false;
    }
    if (!parse_number(w[i].text, v)) {
        err("not a number: " + w[i].text);
        return false;
    }
    if (*v < lo || *v > hi) {
        err(std::string(what) + " out of range: " + w[i].text);
        return false;
    }
    return true;
}

bool Session::on_off(const std::vector<Word> &w, size_t i, bool *on)
{
    if (i < w.size() && (w[i].text == "on" || w[i].text == "off")) {
        *on = w[i].text == "on";
        return true;
    }
    err("on or off, not " + (i < w.size() ? w[i].text : std::string("nothing")));
    return false;
}

void Session::failing_rc(int64_t rc)
{
    last.has_rc = true;
    last.rc = rc;
    if (rc) {
        pending_ = true;
        pending_msg_ = last.command + " failed: rc=" + std::to_string(rc);
        pending_where_ = location(where_, line_);
    }
}

void Session::settle()
{
    if (!pending_)
        return;
    fprintf(stderr, "boardsim: %s: %s\n", pending_where_.c_str(), pending_msg_.c_str());
    failed_ = true;
    pending_ = false;
}

void Session::run_line(const std::string &text)
{
    std::vector<Word> w;
    std::string e;
    if (!split_words(text, [this](const std::string &n, std::string *v) { return lookup(n, v); }, &w, &e)) {
        err(e);
        return;
    }
    if (w.empty())
        return;
    const Command *cmd = nullptr;
    for (const Command &c : kCommands)
        if (w[0].text == c.name)
            cmd = &c;
    if (!cmd) {
        err("unknown command " + w[0].text + " (help lists the commands)");
        return;
    }
    if (sandbox_ && cmd->sandboxed) {
        err("command not available here: " + w[0].text);
        return;
    }
    if (cmd->fn != &Session::cmd_expect)
        settle();
    if (cmd->language) {
        (this->*cmd->fn)(w);
        return;
    }
    last = Result();
    for (const Word &x : w)
        last.command += (last.command.empty() ? "" : " ") + x.text;
    uint64_t t0 = sim_time_us();
    Call call{this, cmd->fn, &w};
    uint64_t stuck = sim_run_bounded(call_handler, &call);
    last.elapsed_us = sim_time_us() - t0;
    if (stuck) {
        last.stuck = true;
        last.stuck_us = stuck;
        out("%s: stuck in a busy wait of %llu us (limit %llu us)\n", last.command.c_str(),
            (unsigned long long)stuck, (unsigned long long)sim_busy_wait_limit_get());
        pending_ = true;
        pending_msg_ = last.command + " did not return: busy wait past the limit";
        pending_where_ = location(where_, line_);
    }
}

void Session::run_stream(std::istream &in, const std::string &name, const std::string &dir)
{
    std::string saved_where = where_;
    int saved_line = line_;
    where_ = name;
    line_ = 0;
    dirs_.push_back(dir);
    std::string l;
    int n = 0;
    errno = 0;
    while (std::getline(in, l)) {
        n++;
        line_ = n;
        // a backslash at the end joins the next line
        while (!l.empty() && l.back() == '\\') {
            std::string next;
            l.pop_back();
            if (!std::getline(in, next))
                break;
            n++;
            l += " " + next;
            if (l.size() > kMaxText)
                break;
        }
        if (l.size() > kMaxText) {
            err("line too long");
            continue;
        }
        run_line(l);
        // A long output fails inside run_line: its errno is the reason.
        int during = errno;
        errno = 0;
        if ((fflush(stdout) != 0 || ferror(stdout)) && !out_errno_)
            out_errno_ = errno ? errno : during ? during : EIO;
        line_ = n;
        errno = 0;
    }
    // A failed read is no end of input: the lines after it never ran
    // (standard input is read through stdio, which keeps the error).
    if (in.bad() || (&in == &std::cin && ferror(stdin))) {
        int e = errno ? errno : EIO;
        line_ = n + 1;
        err(std::string("read failed: ") + strerror(e));
    }
    dirs_.pop_back();
    where_ = saved_where;
    line_ = saved_line;
}

bool Session::run_file(const std::string &path, bool top)
{
    errno = 0;
    std::ifstream in(path);
    int e = errno;
    // A folder opens, but every read of it fails.
    struct stat sb;
    if (in && stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        in.close();
        e = EISDIR;
    }
    if (!in.is_open()) {
        std::string why = e ? std::string(": ") + strerror(e) : std::string();
        if (top)
            fprintf(stderr, "boardsim: cannot open %s%s\n", path.c_str(), why.c_str());
        else
            err("cannot open " + path + why);
        return false;
    }
    run_stream(in, path, dir_of(path));
    return true;
}

int Session::finish()
{
    settle();
    errno = 0;
    if ((fflush(stdout) != 0 || ferror(stdout)) && !out_errno_)
        out_errno_ = errno ? errno : EIO;
    if (out_errno_) {
        fprintf(stderr, "boardsim: cannot write standard output: %s\n", strerror(out_errno_));
        failed_ = true;
    }
    size_t n = sim_violation_count();
    for (size_t i = 0; i < n; i++)
        if (i >= expected_violations.size() || !expected_violations[i]) {
            fprintf(stderr, "boardsim: violation: %s\n", sim_violation_text(i));
            failed_ = true;
        }
    return failed_ ? 1 : 0;
}

// ---- language ------------------------------------------------------------------------------

void Session::cmd_help(const std::vector<Word> &w)
{
    if (!nargs(w, 0, 1))
        return;
    if (w.size() == 1) {
        for (const Command &c : kCommands) {
            std::string first = c.usage, about = c.about;
            first = first.substr(0, first.find('\n'));
            about = about.substr(0, about.find(". ") == std::string::npos ? about.size() : about.find(". ") + 1);
            printf("  %-40s %s\n", first.c_str(), about.c_str());
        }
        printf("Words: \"quoted text\", $NAME or ${NAME} (set, -D NAME=VALUE, DIR: this file's folder),\n"
               "# comment, a backslash at the end continues the line. help <command> for its forms.\n");
        return;
    }
    for (const Command &c : kCommands)
        if (w[1].text == c.name) {
            printf("%s\n  %s\n", c.usage, c.about);
            if (w[1].text == "card")
                for (auto it = models.rbegin(); it != models.rend(); ++it)
                    if (it->help) {
                        fputs(it->help(), stdout);
                        break;
                    }
            return;
        }
    err("no command " + w[1].text + " (help lists the commands)");
}

void Session::cmd_echo(const std::vector<Word> &w)
{
    std::string s;
    for (size_t i = 1; i < w.size(); i++)
        s += (i > 1 ? " " : "") + w[i].text;
    printf("%s\n", s.c_str());
}

void Session::cmd_set(const std::vector<Word> &w)
{
    if (w.size() < 2) {
        err("set <NAME> <words>");
        return;
    }
    std::string v;
    for (size_t i = 2; i < w.size(); i++)
        v += (i > 2 ? " " : "") + w[i].text;
    std::string e;
    if (!define(w[1].text, v, &e))
        err(e);
}

void Session::cmd_include(const std::vector<Word> &w)
{
    if (!nargs(w, 1, 1))
        return;
    if (depth_ >= kMaxIncludeDepth) {
        err("include nested more than " + std::to_string(kMaxIncludeDepth) + " deep");
        return;
    }
    std::string path = w[1].text;
    if (path.empty() || path[0] != '/')
        path = (dirs_.empty() ? std::string(".") : dirs_.back()) + "/" + path;
    depth_++;
    run_file(path, false);
    depth_--;
}

} // namespace boardsim

using boardsim::Session;

struct BoardsimShell {
    Session s;
    explicit BoardsimShell(bool sandbox) : s(sandbox) {}
};

BoardsimShell *boardsim_new(bool sandbox) { return new BoardsimShell(sandbox); }

int boardsim_define(BoardsimShell *sh, const char *name, const char *value)
{
    std::string e;
    if (sh->s.define(name ? name : "", value ? value : "", &e))
        return 0;
    fprintf(stderr, "boardsim: %s\n", e.c_str());
    return -1;
}

void boardsim_run(BoardsimShell *sh, std::istream &in, const char *name, const char *dir)
{
    sh->s.run_stream(in, name ? name : "-", dir ? dir : ".");
}

int boardsim_run_file(BoardsimShell *sh, const char *path) { return sh->s.run_file(path, true) ? 0 : -1; }

int boardsim_finish(BoardsimShell *sh) { return sh->s.finish(); }

void boardsim_free(BoardsimShell *sh) { delete sh; }
