// Script reader, statements, linking, instantiation and the TCF-shell
// writer, with the real print, ostimer and text_file_provider processors.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zarn/zarn_script_tables.h>
#include <zarn/zarn_base.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_print_ep.h>
#include <zarn/zarn_script.h>
#include <zarn/zarn_text_file_provider.h>
#include <zarn/zarn_time.h>

#include "script_internal.h"
#include "zarn_fault_alloc.h"

namespace {

const char *const knobs_in[] = {"t[zarn.wildcard]"};
const zarn_ep_input knobs_inputs[] = {{1, knobs_in, NULL}};
const zarn_ep_output knobs_outputs[] = {{"t[knobs.ev]", 0, 0}, {"t[knobs.ev2]", 1, 0}};

// A processor with one setting of each kind the script converts, plus an
// array setting and a field without the setting nature.
zarn_ep_spec knobs_spec = {
    .name = "knobs",
    .types = "S[knobs.ev,v[x,i]]S[knobs.ev2,v[y,i]]"
             "S[knobs.w,v[n,Q,n[zarn.setting]]v[i,i,n[zarn.setting]]v[s,s,n[zarn.setting]]"
             "v[b,?,n[zarn.setting]]v[arr,a[i],n[zarn.setting]]v[plain,i]]",
    .workarea = "t[knobs.w]",
    .input_count = 1,
    .inputs = knobs_inputs,
    .output_count = 2,
    .outputs = knobs_outputs,
};

// A processor whose events have names of the lengths in long_lengths,
// around the TCF-shell writer's own buffer.
const size_t long_lengths[] = {59, 60, 61, 62, 200};
std::string long_name(size_t len) { return "k." + std::string(len - 2, 'x'); }
std::string long_types, long_texts[5];
zarn_ep_output long_outputs[5];
zarn_ep_spec long_spec = {.name = "longnames"};
void long_spec_make()
{
    for (int i = 0; i < 5; i++) {
        long_types += "S[" + long_name(long_lengths[i]) + ",v[x,i]]";
        long_texts[i] = "t[" + long_name(long_lengths[i]) + "]";
        long_outputs[i] = {long_texts[i].c_str(), (uint32_t)i, 0};
    }
    long_spec.types = long_types.c_str();
    long_spec.output_count = 5;
    long_spec.outputs = long_outputs;
}

// A processor that takes table and action statements through the calls it
// hands over, as the aggregator does; the calls record what they get.
zarn_ep_spec tabler_spec = {
    .name = "tabler",
    .types = "S[tabler.w,v[add_tables,a[s],n[zarn.setting]]v[add_actions,a[a[s]],n[zarn.setting]]]",
    .workarea = "t[tabler.w]",
};

std::vector<std::string> g_calls;

int tabler_table(zarn_ep_inst *inst, zarn_type *type)
{
    g_calls.push_back(std::string(inst->spec->name) + " table " + type->ident->name);
    return 0;
}

int tabler_action(zarn_ep_inst *inst, const char *trigger, const char *filter, const char *cell,
                  const char *operation, const char *arguments)
{
    auto text = [](const char *s) { return s ? "<" + std::string(s) + ">" : std::string("NULL"); };
    g_calls.push_back(std::string(inst->spec->name) + " action " + text(trigger) + " " + text(filter) + " " +
                      text(cell) + " " + text(operation) + " " + text(arguments));
    return 0;
}

const zarn_script_table_calls tabler_calls = {"tabler", tabler_table, tabler_action};

std::vector<std::string> g_errors;

void capture(zarn_script_ctx *, void *, const char *file, int line, const char *format, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, ap);
    g_errors.push_back(std::string(file) + ":" + std::to_string(line) + ": " + buf);
}

class Script : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zarn_lib_init();
        zarn_lock();
        text_file_provider_register();
        zarn_print_configuration_register();
        zarn_ostimer_cfg_register();
        zarn_ep_spec_register(&knobs_spec);
        zarn_ep_spec_register(&tabler_spec);
        long_spec_make();
        zarn_ep_spec_register(&long_spec);
        zarn_unlock();
    }
    void SetUp() override
    {
        g_errors.clear();
        zarn_lock();
    }
    void TearDown() override
    {
        if (inst_) {
            EXPECT_EQ(0, zarn_instrument_delete(inst_));
        }
        zarn_error_clear(&zarn_error_cur);
        zarn_unlock();
    }
    int parse(const char *text, int argc = 0, char **argv = nullptr)
    {
        if (inst_)
            zarn_instrument_delete(inst_);
        inst_ = nullptr;
        return zarn_script_parse_from_string(zarn_stdlib_allocator, text, argc, argv, capture, nullptr,
                                             &inst_);
    }
    std::string errors() const
    {
        std::string s;
        for (auto &e : g_errors)
            s += e + "\n";
        return s;
    }
    zarn_instrument *inst_ = nullptr;
};

// Reads a text through the reader only, recording each dispatched statement.
struct Reader {
    zarn_script_ctx ctx;
    std::string statements;

    static void hook(void *arg, int n, const zs_word *w)
    {
        auto *r = static_cast<Reader *>(arg);
        for (int i = 0; i < n; i++)
            r->statements += (i ? "|" : "") + std::string(w[i].text);
        r->statements += ";";
    }
    int read(const char *text, int argc, char **argv) { return read(text, nullptr, 0, argc, argv); }
    // From a file holding the n bytes at data instead, when data is given.
    int read(const char *text, const char *data, size_t n, int argc, char **argv)
    {
        memset(&ctx, 0, sizeof ctx);
        ctx.allocator = zarn_stdlib_allocator;
        ctx.report = capture;
        ctx.on_statement = hook;
        ctx.on_statement_arg = this;
        EXPECT_EQ(0, zarn_instrument_create("name", &ctx.instrument));
        int rc;
        if (data) {
            FILE *f = tmpfile();
            fwrite(data, 1, n, f);
            rewind(f);
            rc = zs_read_file(&ctx, f, "nul.zs", argc, argv);
            fclose(f);
        } else {
            rc = zs_read_text(&ctx, text, argc, argv);
        }
        zs_free_parse(&ctx);
        EXPECT_EQ(0, zarn_instrument_delete(ctx.instrument));
        return rc;
    }
};

TEST_F(Script, ReaderTable)
{
    char a[] = "a", b[] = "b";
    char *args[] = {a, b};
    std::string many = "create print";
    for (int i = 0; i < 128; i++)
        many += " w";
    struct Case {
        const char *text;
        int argc;
        const char *statements; // words joined by '|', each statement ended by ';'
        const char *error;      // "" for none
    } cases[] = {
        {"create print as \"a b\"\n", 0, "create|print|as|a b;", ""},
        {"create knobs\nset s \"say \\\"hi\\\"\"\n", 0, "create|knobs;set|s|say \"hi\";", ""},
        {"create print # c\n", 0, "create|print;", ""},
        {"   # only\n\n", 0, "", ""},
        {"create knobs\nset s \"abc\n", 0, "create|knobs;set|s;",
         ":2: quoted word not terminated\n:2: not enough arguments for 'set'\n"},
        {"create knobs\nset s a\\q\n", 0, "create|knobs;set|s|a;", ":2: illegal escaped character\n"},
        {"create print \\\nas p1\n", 0, "create|print|as|p1;", ""},
        {"create print as\\\n p1\n", 0, "create|print|as|p1;", ""},
        {"create print as $2\n", 2, "create|print|as|b;", ""},
        {"create print as $3\n", 2, "create|print|as|$3;", ":1: argument not supplied for '$3'\n"},
        {"create print as $0\n", 2, "create|print|as|$0;", ":1: argument not supplied for '$0'\n"},
        {"create print as $\n", 2, "create|print|as|$;", ":1: argument not supplied for '$'\n"},
        {"create print as $x\ncreate print as $1a\n", 2, "create|print|as|$x;create|print|as|$1a;", ""},
        {"create print as $0000000002\n", 2, "create|print|as|b;", ""},
        {"create print as $00\n", 2, "create|print|as|$00;", ":1: argument not supplied for '$00'\n"},
        {"typedef S[$1]\n", 2, "typedef|S[$1];", ""},
        {"\n\nfrob x\n", 0, "", ":3: 'frob': unknown command\n"},
        // Sound forms of the corner cases: a last line without its newline,
        // an escaped backslash at the line's end, "" at the line's end.
        {"create print as last", 0, "create|print|as|last;", ""},
        {"create knobs\nset s C:\\\\\ncreate print\n", 0, "create|knobs;set|s|C:\\;create|print;", ""},
        {"create knobs\nset s \"\"\n", 0, "create|knobs;set|s|;", ""},
        {"create knobs\nset s \"\"# c\n", 0, "create|knobs;set|s|;", ""},
        {"create print as a\"\"b\n", 0, "create|print|as|ab;", ""},
        {"create print as x\r\n", 0, "create|print|as|x;", ""},
        {many.c_str(), 0, "", ":1: too many words in one statement (at most 128)\n"},
    };
    for (const Case &c : cases) {
        g_errors.clear();
        Reader r;
        int rc = r.read(c.text, c.argc, args);
        EXPECT_EQ(c.statements, r.statements) << c.text;
        EXPECT_EQ(c.error, errors()) << c.text;
        EXPECT_EQ(*c.error ? 1 : 0, rc) << c.text;
    }
}

// A NUL byte means there are no more lines, in a file as in a text.
TEST_F(Script, NulEndsTheInput)
{
    struct Case {
        std::string data;
        const char *statements;
    } cases[] = {
        {std::string("create print\n\0frob\n", 19), "create|print;"},
        {std::string("create print as a\0frob\ncreate x\n", 32), "create|print|as|a;"},
        {std::string("\0create print\n", 14), ""},
        {std::string("create print\n\0\0\n\0unknown\n", 25), "create|print;"},
    };
    for (const Case &c : cases) {
        g_errors.clear();
        Reader file, text;
        EXPECT_EQ(0, file.read(nullptr, c.data.data(), c.data.size(), 0, nullptr)) << errors();
        EXPECT_EQ(c.statements, file.statements) << c.data;
        EXPECT_EQ(0, text.read(c.data.c_str(), 0, nullptr)) << errors();
        EXPECT_EQ(c.statements, text.statements) << c.data;
    }
}

// A statement continued past the last line is still a statement, from a
// file (which finds its end only on the next read) as from a text.
TEST_F(Script, ContinuedLastStatement)
{
    struct Case {
        std::string data;
        const char *statements;
        const char *error;
    } cases[] = {
        {"create print \\\n", "create|print;", ""},
        {"create print\nfrob \\\n", "create|print;", ":2: 'frob': unknown command\n"},
    };
    for (const Case &c : cases) {
        for (bool from_file : {true, false}) {
            g_errors.clear();
            Reader r;
            int rc = from_file ? r.read(nullptr, c.data.data(), c.data.size(), 0, nullptr)
                               : r.read(c.data.c_str(), 0, nullptr);
            EXPECT_EQ(c.statements, r.statements) << c.data << from_file;
            // a file's messages start with its name
            std::string got = errors();
            EXPECT_EQ(c.error, got.substr(got.find(':') == std::string::npos ? 0 : got.find(':')))
                << c.data << from_file;
            EXPECT_EQ(*c.error ? 1 : 0, rc) << c.data << from_file;
        }
    }
}

// A chain of connections as long as a script may make it: its cycle is
// found and told, its order made, without a walk as deep as the chain.
TEST_F(Script, LongChains)
{
    const int n = 200000;
    std::string chain;
    for (int i = 0; i < n; i++)
        chain += "create print as p" + std::to_string(i) + "\n";
    for (int i = 0; i + 1 < n; i++)
        chain += "connect p" + std::to_string(i) + " to p" + std::to_string(i + 1) + "\n";
    g_errors.clear();
    EXPECT_EQ(1, parse((chain + "connect p" + std::to_string(n - 1) + " to p0\n").c_str()));
    EXPECT_EQ(0u, errors().find(":-1: connection cycle: p0 <- p199999 <- p199998 <- ")) << errors().substr(0, 200);
    g_errors.clear();
    EXPECT_EQ(0, parse(chain.c_str())) << errors().substr(0, 200);
}

TEST_F(Script, StatementErrors)
{
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"create print as p1\ncreate print as p1\n",
         ":2: duplicate create statement for 'p1'; previously defined at :1\n"},
        {"create print as\n", ":1: missing argument after 'as'\n"},
        {"create print foo\n", ":1: unexpected token 'foo', expected 'as'\n"},
        {"create pr-int\n", ":1: 'pr-int' is not a valid identifier\n"},
        {"\ncreate nosuch\n", ":2: event processor 'nosuch' not registered\n"},
        {"create\n", ":1: not enough arguments for 'create'\n"},
        {"set n 1\n", ":1: settings must follow their respective 'create' statements\n"},
        {"create knobs\nset n\n", ":2: not enough arguments for 'set'\n"},
        {"create print\nset n 1\n", ":2: print does not have any settings\n"},
        {"create knobs\nset nosuch 1\n", ":2: 'knobs' has no field named 'nosuch'\n"},
        {"create knobs\nset plain 5\n", ":2: 'knobs.plain' has no nature (n[zarn.setting])\n"},
        {"create knobs\nset n abc\n", ":2: 'abc' is not a number\n"},
        {"create knobs\nset i 99999999999999999999\n", ":2: '99999999999999999999' is not a number\n"},
        {"create knobs\nset b abc\n", ":2: 'abc' is not a valid number\n"},
        {"create knobs\nset arr 1\n",
         ":2: cannot handle the type of 'knobs.arr' (implement me @script_statements.cpp:"},
        {"enable t[x]\n", ":1: enable statements must follow their respective 'create' statements\n"},
        {"create print\nconnect print to print\nenable t[x]\n",
         ":3: enable statements must follow their respective 'create' statements\n"},
        {"create print\nenable\n", ":2: not enough arguments for 'enable'\n"},
        {"create print\nenable for\n", ":2: not enough arguments for 'enable'\n"},
        {"create print\nconnect a b c\n", ":2: unexpected token 'b', expected 'to'\n"},
        {"create print\nconnect a to\n", ":2: not enough arguments for 'connect'\n"},
        {"typedef\n", ":1: not enough arguments for 'typedef'\n"},
        {"type\n", ":1: not enough arguments for 'typedef'\n"},
        {"create print\ntable S[t]\n", ":2: table names must follow a 'create aggregator' statement\n"},
        {"create print\naction a - op\n",
         ":2: aggregator actions must follow a 'create aggregator' statement\n"},
        {"create print\naction a -\n", ":2: not enough arguments for 'action'\n"},
        {"source\n", ":1: not enough arguments for 'source'\n"},
        {"create print as a\nconnect a to zz\n", ":2: missing 'create' statement for 'zz'\n"},
        {"create print as a\nenable for zz\n", ":2: missing 'create' statement for 'zz'\n"},
        {"create print as a\ncreate print as b\nconnect a to b\nconnect b to a\n",
         ":-1: connection cycle: a <- b <- a\n"},
    };
    for (const Case &c : cases) {
        g_errors.clear();
        int rc = parse(c.text);
        EXPECT_NE(0, rc) << c.text;
        EXPECT_EQ(nullptr, inst_) << c.text;
        std::string got = errors();
        EXPECT_EQ(0u, got.find(c.error)) << c.text << "\n got: " << got;
    }
    std::string types = "create print\nenable";
    for (int i = 0; i < 33; i++)
        types += " t[x]";
    g_errors.clear();
    EXPECT_EQ(1, parse((types + "\n").c_str()));
    EXPECT_EQ(":2: maximum number of types is 32\n", errors());
}

TEST_F(Script, SettingConversions)
{
    ASSERT_EQ(0, parse("create knobs\nset n 0x10\nset i -5\nset s \"x y\"\nset b -1\n")) << errors();
    zarn_ep_inst *it = nullptr;
    void *iter;
    it = zarn_ep_inst_iter_first(inst_, &iter);
    ASSERT_NE(nullptr, it);
    char *d = static_cast<char *>(zarn_ep_inst_workarea(it));
    auto off = [&](const char *n) { return zarn_type_attr_by_name(it->workarea_type, n)->offset; };
    uint64_t n;
    int32_t i;
    memcpy(&n, d + off("n"), sizeof n);
    memcpy(&i, d + off("i"), sizeof i);
    EXPECT_EQ(16u, n);
    EXPECT_EQ(-5, i);
    EXPECT_STREQ("x y", *reinterpret_cast<char **>(d + off("s")));
    EXPECT_NE(0, d[off("b")]);
}

TEST_F(Script, DefaultAndExplicitEnables)
{
    ASSERT_EQ(0, parse("create knobs as all\ncreate knobs as one\nenable t[knobs.ev2]\n")) << errors();
    void *iter;
    zarn_ep_inst *all = zarn_ep_inst_iter_first(inst_, &iter);
    zarn_ep_inst *one = zarn_ep_inst_iter_next(&iter);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(2u, all->enabled_outputs.count);
    ASSERT_EQ(1u, one->enabled_outputs.count);
    EXPECT_EQ(1u, one->enabled_outputs.array[0].output_id);
}

// Table and action statements reach the processor that handed its calls
// over, in statement order; without calls, or after they are withdrawn,
// they are refused as after any other create.
TEST_F(Script, TableAndActionCallsAreHandedOver)
{
    const char *text = "create tabler as tb\n"
                       "table S[tt,v[n,Q]]\n"
                       "action -f $1.x>0 knobs.ev tt.n count $1.x\n"
                       "action knobs.ev2 - snapshot\n"
                       "create knobs as k\n"
                       "enable for tb\n";
    const char *refused = ":2: table names must follow a 'create aggregator' statement\n";
    ASSERT_EQ(nullptr, zarn_script_table_calls_get()); // no processor is linked here
    EXPECT_EQ(1, parse(text));
    EXPECT_EQ(refused, errors());

    zarn_script_table_calls_register(&tabler_calls);
    g_errors.clear();
    g_calls.clear();
    EXPECT_EQ(0, parse(text)) << errors();
    EXPECT_EQ((std::vector<std::string>{
                  "tabler table tt",
                  "tabler action <knobs.ev> <$1.x>0> <tt.n> <count> <$1.x>",
                  "tabler action <knobs.ev2> NULL <> <snapshot> NULL",
              }),
              g_calls);
    // "enable for" the table-taking create enables its triggers' events.
    void *iter;
    zarn_ep_inst *tb = zarn_ep_inst_iter_first(inst_, &iter);
    zarn_ep_inst *k = zarn_ep_inst_iter_next(&iter);
    ASSERT_NE(nullptr, k);
    EXPECT_STREQ("tabler", tb->spec->name);
    EXPECT_EQ(2u, k->enabled_outputs.count);

    zarn_script_table_calls_register(nullptr);
    g_errors.clear();
    EXPECT_EQ(1, parse(text));
    EXPECT_EQ(refused, errors());
    g_errors.clear();
    EXPECT_EQ(1, parse("create tabler\naction a - op\n"));
    EXPECT_EQ(":2: aggregator actions must follow a 'create aggregator' statement\n", errors());
}

TEST_F(Script, LaterCreateLinksAndOwnThreadsClash)
{
    EXPECT_EQ(0, parse("connect t to p\ncreate ostimer as t\ncreate print as p\n")) << errors();
    g_errors.clear();
    int rc = parse("create ostimer as t1\ncreate ostimer as t2\ncreate print as p\n"
                   "connect t1 to p\nconnect t2 to p\n");
    EXPECT_EQ(ZARN_ERR_CONNECTION, rc);
    EXPECT_EQ(nullptr, inst_);
    ASSERT_EQ(1u, g_errors.size());
    EXPECT_EQ(0u, g_errors[0].find(":")) << g_errors[0];
    EXPECT_NE(std::string::npos,
              g_errors[0].find("failed to connect 'ostimer' to 'print': invalid connection"))
        << g_errors[0];
}

TEST_F(Script, SourceRelativeToScriptAndCwdKept)
{
    char before[4096], after[4096];
    ASSERT_TRUE(getcwd(before, sizeof before));
    FILE *f = fopen(ZARN_SCRIPT_TESTDATA "/main.zs", "r");
    ASSERT_NE(nullptr, f);
    int rc = zarn_script_parse_from_file(zarn_stdlib_allocator, f, ZARN_SCRIPT_TESTDATA "/main.zs", 0,
                                         nullptr, capture, nullptr, &inst_);
    fclose(f);
    EXPECT_EQ(0, rc) << errors();
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    int count = 0;
    void *iter;
    for (zarn_ep_inst *i = zarn_ep_inst_iter_first(inst_, &iter); i; i = zarn_ep_inst_iter_next(&iter))
        count++;
    EXPECT_EQ(3, count);
}

TEST_F(Script, SelfSourceIsBounded)
{
    char before[4096], after[4096];
    ASSERT_TRUE(getcwd(before, sizeof before));
    int rc = zarn_script_parse_from_file(zarn_stdlib_allocator, nullptr, ZARN_SCRIPT_TESTDATA "/self.zs",
                                         0, nullptr, capture, nullptr, &inst_);
    EXPECT_EQ(1, rc);
    EXPECT_EQ(nullptr, inst_);
    ASSERT_FALSE(g_errors.empty());
    EXPECT_NE(std::string::npos, g_errors[0].find("source nesting too deep")) << errors();
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
}

TEST_F(Script, MissingFile)
{
    EXPECT_EQ(1, zarn_script_parse_from_file(zarn_stdlib_allocator, nullptr, "/nonexistent/x.zs", 0,
                                             nullptr, capture, nullptr, &inst_));
    EXPECT_EQ(":0: cannot open '/nonexistent/x.zs': No such file or directory\n", errors());
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Tcfsh : public Script {
protected:
    std::string out_ = "script_test_tcfsh." + std::to_string(getpid()) + ".lua";
    std::string in_ = "script_test_tcfsh." + std::to_string(getpid()) + ".zs";
    void TearDown() override
    {
        unsetenv("ZARN_SCRIPT_TCFSH_FILENAME");
        unsetenv("ZARN_SCRIPT_TCFSH_HOST");
        unsetenv("ZARN_SCRIPT_TCFSH_PORT");
        remove(out_.c_str());
        remove(in_.c_str());
        Script::TearDown();
    }
    int run(const char *text)
    {
        FILE *f = fopen(in_.c_str(), "w");
        fputs(text, f);
        fclose(f);
        setenv("ZARN_SCRIPT_TCFSH_FILENAME", out_.c_str(), 1);
        if (inst_)
            zarn_instrument_delete(inst_);
        inst_ = nullptr;
        return zarn_script_parse_from_file(zarn_stdlib_allocator, nullptr, in_.c_str(), 0, nullptr,
                                           capture, nullptr, &inst_);
    }
};

TEST_F(Tcfsh, OnePrint)
{
    EXPECT_EQ(ZARN_SCRIPT_TCFSH_WRITTEN, run("create print\n")) << errors();
    EXPECT_NE(nullptr, inst_);
    EXPECT_EQ(slurp(ZARN_SCRIPT_TESTDATA "/tcfsh_basic.out"), slurp(out_));
}

TEST_F(Tcfsh, HostPortSettingsAndOrder)
{
    setenv("ZARN_SCRIPT_TCFSH_HOST", "10.0.0.1", 1);
    setenv("ZARN_SCRIPT_TCFSH_PORT", "99", 1);
    EXPECT_EQ(ZARN_SCRIPT_TCFSH_WRITTEN,
              run("create knobs as k-1\nset s \"a\\\"b\\\\c\"\nset b 1\nset i -3\nset n 7\n"
                  "enable t[knobs.ev]\n"
                  "create print as p\ncreate print as p2\nenable for k-1\n"
                  "connect p to p2\nconnect k-1 to p\n"))
        << errors();
    EXPECT_EQ("# -*-lua-*-\n"
              "connect TCP:10.0.0.1:99\n"
              "zarn_config_create test\n"
              "set session_id result\n"
              "zarn_ep_create session_id knobs {{\"s\",\"a\\\"b\\\\c\"},{\"b\",true},{\"i\",-3},{\"n\",7}}\n"
              "set k_1_id result[1]\n"
              "zarn_ep_create session_id print {}\n"
              "set p_id result[1]\n"
              "zarn_ep_create session_id print {}\n"
              "set p2_id result[1]\n"
              "zarn_event_enable session_id k_1_id {\"t[knobs.ev]\"}\n"
              "zarn_event_enable session_id p_id {\"t[zarn.wildcard]\"}\n"
              "zarn_event_enable session_id p2_id {\"t[zarn.wildcard]\"}\n"
              "zarn_ep_connect session_id k_1_id p_id\n"
              "zarn_ep_connect session_id p_id p2_id\n"
              "zarn_config_start session_id\n",
              slurp(out_));
}

// A create of the table-taking processor replays its types, tables and
// actions as settings.
TEST_F(Tcfsh, TablesAndActionsOfAHandedOverCreate)
{
    zarn_script_table_calls_register(&tabler_calls);
    EXPECT_EQ(ZARN_SCRIPT_TCFSH_WRITTEN,
              run("typedef S[td,v[x,q]]\ncreate tabler\ntable S[tt,v[n,Q]]\naction knobs.ev tt.n count\n"
                  "create knobs\nenable for tabler\n"))
        << errors();
    zarn_script_table_calls_register(nullptr);
    std::string s = slurp(out_);
    EXPECT_NE(std::string::npos,
              s.find("zarn_ep_create session_id tabler {{\"add_types\",{\"S[td,v[x,q]]\"}},"
                     "{\"add_tables\",{\"S[tt,v[n,Q]]\"}},"
                     "{\"add_actions\",{{\"knobs.ev\",\"\",\"tt.n\",\"count\",\"\"}}}}\n"))
        << s;
    EXPECT_NE(std::string::npos, s.find("zarn_event_enable session_id knobs_id {\"t[knobs.ev]\"}\n")) << s;
}

// Trigger pieces of every length, around the writer's own buffer.
TEST_F(Tcfsh, LongTriggerPieces)
{
    zarn_script_table_calls_register(&tabler_calls);
    for (size_t len : long_lengths) {
        std::string a = long_name(len);
        EXPECT_EQ(ZARN_SCRIPT_TCFSH_WRITTEN,
                  run(("create tabler\ntable S[tt,v[n,Q]]\naction " + a +
                       " tt.n count\ncreate longnames\nenable for tabler\n")
                          .c_str()))
            << errors();
        std::string s = slurp(out_);
        EXPECT_NE(std::string::npos, s.find("{\"t[" + a + "]\"}\n")) << len << "\n" << s;
    }
    zarn_script_table_calls_register(nullptr);
}

TEST_F(Tcfsh, UniqueVariablesForOneSpec)
{
    EXPECT_EQ(ZARN_SCRIPT_TCFSH_WRITTEN, run("create print as a.b\ncreate print as a_b\n")) << errors();
    std::string s = slurp(out_);
    EXPECT_NE(std::string::npos, s.find("set a_b_id result[1]\n")) << s;
    EXPECT_NE(std::string::npos, s.find("set a_b_2_id result[1]\n")) << s;
}

TEST_F(Tcfsh, FailuresWriteNothingAndMissingDirectoryRuns)
{
    EXPECT_EQ(1, run("create print\nfrob\n"));
    EXPECT_EQ(nullptr, inst_);
    EXPECT_EQ(nullptr, fopen(out_.c_str(), "r"));
    g_errors.clear();
    FILE *f = fopen(in_.c_str(), "w");
    fputs("create print\n", f);
    fclose(f);
    setenv("ZARN_SCRIPT_TCFSH_FILENAME", "/nonexistent/x", 1);
    EXPECT_EQ(0, zarn_script_parse_from_file(zarn_stdlib_allocator, nullptr, in_.c_str(), 0, nullptr,
                                             capture, nullptr, &inst_));
    EXPECT_NE(nullptr, inst_);
    EXPECT_EQ(in_ + ":-1: error: cannot open /nonexistent/x: No such file or directory\n", errors());
}

TEST_F(Script, ParseAllocationFailures)
{
    const char *text = "create knobs as k\nset s \"text\"\nset n 3\nenable t[knobs.ev]\n"
                       "create print as p # c\ncreate print as q\nenable for k\n"
                       "typedef S[extra,v[a,i]]\nconnect k to p\nconnect p to q\n";
    int runs = 0;
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        runs++;
        zarn_instrument *inst = nullptr;
        g_errors.clear();
        int rc = zarn_script_parse_from_string(fa.table(), text, 0, nullptr, capture, nullptr, &inst);
        if (rc == 0)
            EXPECT_EQ(0, zarn_instrument_delete(inst));
        else
            EXPECT_EQ(nullptr, inst);
        zarn_error_clear(&zarn_error_cur);
        return rc;
    }));
    EXPECT_GT(runs, 40); // every record, word copy and buffer of the parse
}

TEST_F(Script, DefaultPrinter)
{
    zarn_instrument *inst = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, zarn_script_parse_from_string(zarn_stdlib_allocator, "\nfrob\n", 0, nullptr, nullptr,
                                               nullptr, &inst));
    EXPECT_EQ(1, zarn_script_parse_from_string(zarn_stdlib_allocator,
                                               "create print as a\ncreate print as b\n"
                                               "connect a to b\nconnect b to a\n",
                                               0, nullptr, nullptr, nullptr, &inst));
    EXPECT_EQ("line 2: 'frob': unknown command\n connection cycle: a <- b <- a\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(Script, StringParseClearsOutAndDeletesOnFailure)
{
    inst_ = reinterpret_cast<zarn_instrument *>(1);
    zarn_instrument *keep = nullptr;
    EXPECT_EQ(1, zarn_script_parse_from_string(zarn_stdlib_allocator, "frob\n", 0, nullptr, capture,
                                               nullptr, &keep));
    EXPECT_EQ(nullptr, keep);
    inst_ = nullptr;
    void *iter;
    EXPECT_EQ(nullptr, zarn_instrument_iter_first(&iter));
}

} // namespace
