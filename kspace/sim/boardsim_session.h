// One boardsim session: its variables, user buffers, hardware models, the
// result of the last command and the expectations checked against it.
// The run loop and the language commands are in boardsim_shell.cpp, the
// commands that drive the card in boardsim_commands.cpp, the expectations
// in boardsim_expect.cpp.
#ifndef BOARDSIM_SESSION_H
#define BOARDSIM_SESSION_H

#include <stdint.h>

#include <istream>
#include <map>
#include <string>
#include <vector>

#include <ksim/model.h>

#include "boardsim_records.h"
#include "boardsim_words.h"

namespace boardsim {

// What the last command that did something left for "expect".
struct Result {
    std::string command; // its words, for messages
    bool has_rc = false;
    int64_t rc = 0;
    bool stuck = false; // ended in a busy wait past the limit
    uint64_t stuck_us = 0;
    std::vector<int64_t> values;
    bool has_data = false;
    std::vector<uint8_t> data;
    std::string output;
    uint64_t elapsed_us = 0; // virtual time it took
};

struct Model {
    void *handle = nullptr;
    sim_model_command_fn command = nullptr;
    sim_model_help_fn help = nullptr;
};

class Session;
using Handler = void (Session::*)(const std::vector<Word> &w);

struct Command {
    const char *name;
    const char *usage; // one line per form
    const char *about;
    Handler fn;
    bool language;   // leaves the last result alone
    bool sandboxed;  // refused in the sandbox (opens files, unbounded work)
};

const std::vector<Command> &commands();

class Session {
public:
    explicit Session(bool sandbox);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool define(const std::string &name, const std::string &value, std::string *err);
    void run_stream(std::istream &in, const std::string &name, const std::string &dir);
    // False (with the error printed) when the file cannot be opened.
    bool run_file(const std::string &path, bool top);
    // Settles what is pending and reports violations nobody expected:
    // 0 when everything passed, else 1.
    int finish();

    // ---- for the command files ----
    void err(const std::string &msg);
    __attribute__((format(printf, 2, 3))) void out(const char *fmt, ...);
    void write_out(const std::string &s);
    // Argument checks; each reports its own error.
    bool nargs(const std::vector<Word> &w, size_t lo, size_t hi);
    bool number(const std::vector<Word> &w, size_t i, int64_t *v, const char *what, int64_t lo = INT64_MIN,
                int64_t hi = INT64_MAX);
    bool on_off(const std::vector<Word> &w, size_t i, bool *on);
    // A command whose non-zero rc is a failure unless "expect rc" follows.
    void failing_rc(int64_t rc);
    bool sandboxed() const { return sandbox_; }

    Result last;

    // language (boardsim_shell.cpp)
    void cmd_help(const std::vector<Word> &w);
    void cmd_echo(const std::vector<Word> &w);
    void cmd_set(const std::vector<Word> &w);
    void cmd_include(const std::vector<Word> &w);
    // expectations (boardsim_expect.cpp)
    void cmd_expect(const std::vector<Word> &w);
    // modules and kernel calls (boardsim_commands.cpp)
    void cmd_load(const std::vector<Word> &w);
    void cmd_unload(const std::vector<Word> &w);
    void cmd_modules(const std::vector<Word> &w);
    void cmd_modinfo(const std::vector<Word> &w);
    void cmd_invoke(const std::vector<Word> &w);
    void cmd_ioctl(const std::vector<Word> &w);
    void cmd_sig(const std::vector<Word> &w);
    void cmd_irq(const std::vector<Word> &w);
    void cmd_proc(const std::vector<Word> &w);
    void cmd_buffer(const std::vector<Word> &w);
    void cmd_task(const std::vector<Word> &w);
    void cmd_signal(const std::vector<Word> &w);
    void cmd_fail(const std::vector<Word> &w);
    void cmd_busywait(const std::vector<Word> &w);
    // time and deferred work
    void cmd_time(const std::vector<Word> &w);
    void cmd_jiffies(const std::vector<Word> &w);
    void cmd_run(const std::vector<Word> &w);
    void cmd_tick(const std::vector<Word> &w);
    // hardware
    void cmd_read(const std::vector<Word> &w);
    void cmd_write(const std::vector<Word> &w);
    void cmd_in(const std::vector<Word> &w);
    void cmd_out(const std::vector<Word> &w);
    void cmd_model(const std::vector<Word> &w);
    void cmd_card(const std::vector<Word> &w);
    // platform
    void cmd_fake(const std::vector<Word> &w);
    void cmd_i2c(const std::vector<Word> &w);
    void cmd_gsi(const std::vector<Word> &w);
    void cmd_cpus(const std::vector<Word> &w);
    void cmd_msr(const std::vector<Word> &w);
    void cmd_wdt(const std::vector<Word> &w);
    // what was logged
    void cmd_printk(const std::vector<Word> &w);
    void cmd_plend(const std::vector<Word> &w);
    void cmd_hist(const std::vector<Word> &w);
    void cmd_nofilter(const std::vector<Word> &w);
    void cmd_rekl(const std::vector<Word> &w);
    void cmd_log(const std::vector<Word> &w);
    void cmd_srv(const std::vector<Word> &w);
    void cmd_violations(const std::vector<Word> &w);
    void cmd_clear(const std::vector<Word> &w);

    Buffers buffers;
    std::vector<Model> models;

    // The first history event that hist and "expect event" look at (hist
    // clear moves it past the events so far).
    size_t first_event = 0;
    size_t events_from();

    // Violations an "expect violation" has accounted for.
    std::vector<bool> expected_violations;

private:
    void run_line(const std::string &text);
    void settle();
    bool lookup(const std::string &name, std::string *value) const;

    bool sandbox_;
    bool failed_ = false;
    int out_errno_ = 0; // why standard output first failed
    std::string where_; // file of the line being run
    int line_ = 0;
    std::vector<std::string> dirs_; // directory of each file being run
    int depth_ = 0;
    std::map<std::string, std::string> vars_;
    // a failed rc waiting for "expect rc"
    bool pending_ = false;
    std::string pending_msg_, pending_where_;
};

// "file:line" of messages about the line being run.
std::string location(const std::string &file, int line);

} // namespace boardsim

#endif
