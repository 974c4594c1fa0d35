#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_print_ep.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_worker.h>

#include "ep_test_procs.h"

using namespace ep_test;

namespace {

std::string testdata(const char *name) { return std::string(ZARN_TEXT_TESTDATA) + "/" + name; }

// Keeps the first q of every event's first value: the values themselves
// are gone once the dispatch returns.
struct QSink {
    std::mutex mu;
    std::vector<int64_t> seen;
};
void qsink_handler(zarn_event_action_info *info, void **data)
{
    auto *q = static_cast<QSink *>(info->inst->private_);
    int64_t v;
    memcpy(&v, data[0], sizeof v);
    std::lock_guard<std::mutex> g(q->mu);
    q->seen.push_back(v);
}
int qsink_create(zarn_ep_inst *inst)
{
    inst->private_ = new QSink;
    return 0;
}
void qsink_delete(zarn_ep_inst *inst) { delete static_cast<QSink *>(inst->private_); }
const char *const qsink_types[] = {"t[zarn.wildcard]"};
const zarn_ep_input qsink_inputs[] = {{1, qsink_types, qsink_handler}};
std::vector<int64_t> qseen(zarn_ep_inst *inst)
{
    auto *q = static_cast<QSink *>(inst->private_);
    std::lock_guard<std::mutex> g(q->mu);
    return q->seen;
}

class TextFile : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        ASSERT_EQ(text_file_provider_register(), 0);
        ASSERT_EQ(zarn_print_configuration_register(), 0);
        sink_spec_ = &spec(counting_sink_spec());
        qsink_spec_ = &spec(zarn_ep_spec{
            .name = "t_qsink",
            .create = qsink_create,
            .delete_ = qsink_delete,
            .get_sink_event_actions = zarn_ep_kit::sink_actions,
            .input_count = 1,
            .inputs = qsink_inputs,
        });
        char dir[] = "/tmp/zarn-text-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        if (ins_) {
            zarn_instrument_stop(ins_);
            EXPECT_EQ(zarn_instrument_delete(ins_), 0);
            ins_ = NULL;
        }
        text_file_provider_unregister();
        zarn_print_configuration_unregister();
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
        Graph::TearDown();
    }
    std::string file(const std::string &text)
    {
        std::string path = dir_ + "/cmd" + std::to_string(files_.size());
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    int provider(const std::string &path, zarn_ep_inst **out)
    {
        zarn_ep_setting s;
        memset(&s, 0, sizeof s);
        s.name = "filename";
        zarn_slot_set_ptr(&s.value, 0, path.c_str());
        *out = NULL;
        return zarn_ep_inst_create(ins_, zarn_ep_spec_find("text_file_provider"), 1, &s, out);
    }
    // provider -> print -> counting sink.
    void chain(const std::string &path)
    {
        ASSERT_EQ(provider(path, &src_), 0);
        ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("print"), 0, NULL, &print_), 0);
        sink_ = make(sink_spec_);
        ASSERT_EQ(zarn_ep_inst_connect(src_, print_), 0);
        ASSERT_EQ(zarn_ep_inst_connect(print_, sink_), 0);
        ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    }
    // Runs the chain over the text to the provider's stop; stdout and
    // stderr of the run.
    void run(const std::string &text, std::string *out, std::string *err)
    {
        chain(file(text));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zarn_instrument_start(ins_), 0);
        wait_stopped(src_);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
    }
    std::string dir_;
    std::vector<std::string> files_;
    const zarn_ep_spec *sink_spec_ = NULL;
    const zarn_ep_spec *qsink_spec_ = NULL;
    zarn_ep_inst *src_ = NULL, *print_ = NULL, *sink_ = NULL;
};

TEST_F(TextFile, TypeEventDelayThenStopAtEnd)
{
    std::string out, err;
    auto t0 = std::chrono::steady_clock::now();
    run("type x S[t1,v[a,q]]\nevent x [5]\ndelay 10\n", &out, &err);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(out, "t1:[a:0x5]\n");
    EXPECT_EQ(err, "");
    EXPECT_GE(ms.count(), 10);
    ASSERT_EQ(sink_of(sink_)->count.load(), 1u);
}

TEST_F(TextFile, FixtureFileExactOutput)
{
    std::ifstream in(testdata("two_types.txt"));
    std::stringstream text;
    text << in.rdbuf();
    std::ifstream want_in(testdata("two_types.out"));
    std::stringstream want;
    want << want_in.rdbuf();
    std::string out, err;
    run(text.str(), &out, &err);
    EXPECT_EQ(out, want.str());
    EXPECT_EQ(err, "");
    // The sink saw what print showed, in the same order.
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    ASSERT_EQ(sink_of(sink_)->count.load(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        zarn_event *e = sink_of(sink_)->events[i];
        std::string name = lines[i].substr(0, lines[i].find(':'));
        char *n = zarn_type_name_str(e->types[0]);
        EXPECT_EQ(name, n) << i;
        zarn_type_allocator(e->types[0])->free(zarn_type_allocator(e->types[0]), n);
    }
}

// The first bad line ends the file: nothing after it runs.
TEST_F(TextFile, ErrorLines)
{
    std::string q32, q33;
    for (int i = 0; i < 32; i++)
        q32 += i ? ",q" : "q";
    q33 = q32 + ",q";
    std::string longline = "#" + std::string(998, 'a') + "frob";
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"type x S[t1,v[a,q]]\ntype x S[t1,v[a,q]]\n", " row: type x S[t1,v[a,q]]\n"},
        {"frob 1\n", "unknown command: frob 1\n"},
        {"event y 1\n", "no event named: y\n"},
        {" #c\n", "unknown command: #c\n"},
        {"  9lives\n", "unknown command: 9lives\n"},
        {"typex S[t1]\n", "unknown command: typex S[t1]\n"},
        {"type ,q\n", "invalid label: ,q\n"},
        {"type " + q33 + "\n", "cannot parse types: type " + q33 + "\n"},
        {"type x " + q33 + "\n", "too many types: type x " + q33 + "\n"},
        {"delay 1x\n", "cannot parse types: delay 1x\n"},
        {"delay\n", "cannot parse types: delay\n"},
        {"delay -5\n", "cannot parse types: delay -5\n"},
        {"delay 99999999999999999999999\n", "cannot parse types: delay 99999999999999999999999\n"},
        {"type x S[a], S[b]\n", "cannot parse types: type x S[a], S[b]\n"},
        {"type x S[a],\n", "cannot parse types: type x S[a],\n"},
        {"type x S[a]junk\n", "cannot parse types: type x S[a]junk\n"},
        {"type  \n", "invalid label: \n"},
        {"type x\n", "cannot parse types: type x\n"},
        {"type[x]\n", "cannot parse types: type[x]\n"},
        {"type x \n", "cannot parse types: type x \n"},
        {"type x S[t1,v[a,q]]\nevent x 5\n", "cannot parse types: event x 5\n"},
        {"type x S[t1,v[a,q]],S[t2]\nevent x [1]\n", "cannot parse types: event x [1]\n"},
        {"type x S[t1,v[a,q]]\nevent x [1\n", "cannot parse types: event x [1\n"},
        // floating-point members take no initializer: there are no such literals
        {"type x S[t1,v[a,d]]\nevent x [5.0]\n", "cannot parse types: event x [5.0]\n"},
        {"type x S[t1,v[a,d]]\nevent x [5]\n", "cannot parse types: event x [5]\n"},
        {longline + "\n", "cannot parse types: " + longline.substr(0, 999) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        ins_ = NULL;
        ASSERT_EQ(zarn_instrument_create("t", &ins_), 0);
        std::string out, err;
        // The line after the bad one would print if it ran.
        run(c.text + "type z S[after]\nevent z []\n", &out, &err);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "");
        EXPECT_EQ(sink_of(sink_)->count.load(), 0u);
        zarn_instrument_stop(ins_);
        EXPECT_EQ(zarn_instrument_delete(ins_), 0);
        ins_ = NULL;
    }
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
}

TEST_F(TextFile, AcceptedLines)
{
    std::string q32;
    for (int i = 0; i < 32; i++)
        q32 += i ? ",q" : "q";
    std::string out, err;
    run("#comment\n\n   \ntype x " + q32 + "\n" + "type y\tS[n,v[s,s]]\n" + "event y\t[]\n" +
            "delay 0x0\ndelay 0  \n" + "type p S[A,v[x,i]],S[B,v[s,s],n[zarn.label_less]]\n" +
            // a label may be its type's name, declared there or before
            "type n t[n]\nevent n [\"b\"]\ntype proc S[proc,v[pid,I]]\nevent proc [5]\n" +
            // a floating-point member keeps its default
            "type f S[f,v[a,d]v[b,q]]\nevent f []\n",
        &out, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "n:[s:NULL]\nn:[s:b]\nproc:[pid:0x5]\nf:[a:0, b:0]\n");
}

TEST_F(TextFile, CreateFailures)
{
    zarn_ep_inst *i = NULL;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("text_file_provider"), 0, NULL, &i), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No filename specified\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(provider("/nope", &i), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to open specified file `/nope': No such file or directory\n");
}

// A file that opens but cannot be read is an error, not an empty file.
TEST_F(TextFile, ReadFailureIsNoEndOfFile)
{
    chain(dir_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zarn_instrument_start(ins_), 0);
    wait_stopped(src_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to read specified file `" + dir_ + "': Is a directory\n");
}

// The provider's and print's creation with their allocations failing in
// turn.
TEST_F(TextFile, CreationUnderFailingAllocations)
{
    std::string path = file("type x S[t1,v[a,q]]\nevent x [1]\n");
    zarn_ep_setting name;
    memset(&name, 0, sizeof name);
    name.name = "filename";
    zarn_slot_set_ptr(&name.value, 0, path.c_str());
    EXPECT_TRUE(create_sweep(zarn_ep_spec_find("text_file_provider"), 1, &name));
    EXPECT_TRUE(create_sweep(zarn_ep_spec_find("print")));
}

TEST_F(TextFile, Registration)
{
    EXPECT_EQ(text_file_provider_register(), 5);
    EXPECT_EQ(zarn_print_configuration_register(), 0);
    EXPECT_EQ(zarn_print_configuration_register(), 0);
    EXPECT_NE(zarn_ep_spec_find("print"), nullptr);
}

// A stop during a long delay ends the wait at once; a restart goes on with
// the next line, and a sink connected meanwhile gets the events after it.
TEST_F(TextFile, StopDuringDelayAndRestart)
{
    // The delay is far beyond the bound on the stop, however busy the machine.
    chain(file("type x S[t1,v[a,q]]\nevent x [1]\ndelay 600000\nevent x [2]\n"));
    testing::internal::CaptureStdout();
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    while (sink_of(sink_)->count.load() == 0) {
        zarn_unlock();
        usleep(1000);
        zarn_lock();
    }
    usleep(20000); // into the delay
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zarn_instrument_stop(ins_), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 60000);
    EXPECT_EQ(src_->state, ZARN_EP_STOPPED);

    zarn_ep_inst *late = make(qsink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(src_, late), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    wait_stopped(src_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "t1:[a:0x1]\nt1:[a:0x2]\n");
    EXPECT_EQ(sink_of(sink_)->count.load(), 2u);
    EXPECT_EQ(qseen(late), std::vector<int64_t>{2});
}

int g_print_errors;
void count_print_error(zarn_ep_inst *inst, int status)
{
    if (strcmp(inst->spec->name, "print") == 0 && status == ZARN_ERR_UNAVAILABLE)
        g_print_errors++;
}

// Standard output into a pipe nobody reads (zarn-script ... | head): the
// print reports it once and stops, which ends a run, and prints again
// once the stream is good.
TEST_F(TextFile, PrintStopsWhenStandardOutputFails)
{
    std::string lines;
    for (int i = 0; i < 2000; i++)
        lines += "event x [" + std::to_string(i) + "]\n";
    // The worker made now inherits the mask: its write fails with EPIPE
    // instead of raising the signal, as on every zarn-script thread.
    sigset_t pipe_set, saved_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &saved_mask);
    chain(file("type x S[t1,v[a,q]]\n" + lines));
    g_print_errors = 0;
    ins_->error = count_print_error;
    int stopped_prints = 0;
    static int *counter;
    counter = &stopped_prints;
    ins_->stopped = [](zarn_ep_inst *i) {
        if (strcmp(i->spec->name, "print") == 0)
            (*counter)++;
    };
    fflush(stdout);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved_out = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    close(fds[0]);
    testing::internal::CaptureStderr();
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    wait_stopped(src_);
    std::string err = testing::internal::GetCapturedStderr();
    dup2(saved_out, 1);
    close(saved_out);
    clearerr(stdout);
    // A SIGPIPE raised meanwhile is dropped with the mask.
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, NULL, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask, NULL);
    EXPECT_EQ(err, std::string("ERROR: print: cannot write to standard output: ") + strerror(EPIPE) + "\n");
    EXPECT_EQ(g_print_errors, 1);
    EXPECT_EQ(stopped_prints, 1);
    EXPECT_EQ(print_->state, ZARN_EP_STOPPED);
    // The sink behind the print still saw every event.
    EXPECT_EQ(sink_of(sink_)->count.load(), 2000u);
    ins_->stopped = NULL;

    std::string out, err2;
    ASSERT_EQ(zarn_instrument_delete(ins_), 0);
    ASSERT_EQ(zarn_instrument_create("test", &ins_), 0);
    run("type y S[t2,v[b,q]]\nevent y [3]\n", &out, &err2);
    EXPECT_EQ(out, "t2:[b:0x3]\n");
    EXPECT_EQ(err2, "");
}

// Two providers, each into its own print: every output line is whole.
TEST_F(TextFile, LinesOfTwoThreadsNeverMix)
{
    const int n = 3000;
    std::string a = "type a S[alpha,v[x,q]v[s,s]]\n", b = "type b S[beta,v[y,i]v[t,s]]\n";
    for (int i = 0; i < n; i++) {
        a += "event a [" + std::to_string(i) + ", \"aaaaaaaaaaaaaaaaaaaaaaaaaaaa\"]\n";
        b += "event b [" + std::to_string(i) + ", \"bbbbbbbbbbbbbbbbbbbbbbbbbbbb\"]\n";
    }
    chain(file(a));
    zarn_ep_inst *src2, *print2;
    ASSERT_EQ(provider(file(b), &src2), 0);
    ASSERT_EQ(zarn_ep_inst_create(ins_, zarn_ep_spec_find("print"), 0, NULL, &print2), 0);
    ASSERT_EQ(zarn_ep_inst_connect(src2, print2), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    wait_stopped(src_);
    wait_stopped(src2);
    std::string out = testing::internal::GetCapturedStdout();
    std::stringstream ss(out);
    int na = 0, nb = 0;
    for (std::string l; std::getline(ss, l);) {
        char want[128];
        if (l.compare(0, 6, "alpha:") == 0) {
            snprintf(want, sizeof want, "alpha:[x:%#x, s:aaaaaaaaaaaaaaaaaaaaaaaaaaaa]", na++);
        } else {
            snprintf(want, sizeof want, "beta:[y:%#x, t:bbbbbbbbbbbbbbbbbbbbbbbbbbbb]", nb++);
        }
        ASSERT_EQ(l, want);
    }
    EXPECT_EQ(na, n);
    EXPECT_EQ(nb, n);
}

} // namespace

// A restart after the end of the file goes on with what was appended to it
// meanwhile: the end seen before is no end for good.
TEST_F(TextFile, RestartReadsLinesAppendedAfterTheEnd)
{
    std::string path = file("type x S[t1,v[a,q]]\nevent x [1]\n");
    ASSERT_EQ(provider(path, &src_), 0);
    zarn_ep_inst *q = make(qsink_spec_);
    ASSERT_EQ(zarn_ep_inst_connect(src_, q), 0);
    ASSERT_EQ(zarn_instrument_refresh_output_event_actions(ins_), 0);
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    wait_stopped(src_);
    EXPECT_EQ(qseen(q), std::vector<int64_t>{1});
    zarn_instrument_stop(ins_);

    std::ofstream(path, std::ios::app) << "event x [2]\nevent x [3]\n";
    ASSERT_EQ(zarn_instrument_start(ins_), 0);
    wait_stopped(src_);
    EXPECT_EQ(qseen(q), (std::vector<int64_t>{1, 2, 3}));
}
