// Tracepoint format parsing and type texts: fixtures with the rare shapes,
// and every format file of the running kernel.
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_types.h>

#include "tracepoint_format.h"
#include "zarn_fault_alloc.h"

namespace {

const std::string k_data = ZARN_LINUX_TRACE_TESTDATA;

const char *k_common = "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n";

struct ParsedText {
    bool parsed = false;
    int status = -1;
    std::string text;
    std::string out; // stdout of the parser and builder
};

ParsedText parse_text(const char *subsystem, const std::string &format)
{
    ParsedText r;
    FILE *f = fmemopen(const_cast<char *>(format.data()), format.size(), "r");
    testing::internal::CaptureStdout();
    linux_event *ev = parse_event_format(subsystem, f);
    if (ev) {
        r.parsed = true;
        char *t = nullptr;
        r.status = trace_event_valuetype(ev, &t, nullptr, nullptr);
        if (t)
            r.text = t;
        free(t);
        release_linux_event(ev);
    }
    r.out = testing::internal::GetCapturedStdout();
    fclose(f);
    return r;
}

std::string own(const char *fields)
{
    return std::string("name: ev\nID: 7\nformat:\n") + k_common + "\n" + fields + "\nprint fmt: \"\"\n";
}

std::string read_all(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    std::string s;
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

bool type_parses(const std::string &text)
{
    zarn_namespace *ns;
    if (zarn_namespace_create(zarn_stdlib_allocator, &ns) != 0)
        return false;
    const char *c = text.c_str();
    zarn_type *t = nullptr;
    int rc = zarn_type_parse2(ns, &c, nullptr, &t);
    zarn_namespace_delete(ns);
    return rc == 0 && t && *c == 0;
}

struct FormatCase {
    const char *what;
    const char *subsystem;
    std::string format;
    bool parsed;
    int status;
    const char *text; // expected type text, or expected stdout when status != 0
};

TEST(TracepointFormat, Table)
{
    const FormatCase cases[] = {
        {"shapes fixture", "t", read_all(k_data + "/formats/shapes.format"), true, 0,
         "S[t.shapes,v[common_flags,C]v[common_preempt_count,C]v[common_pid,i]v[ptr,Q]v[args,a[Q,6]]v[name,s]"
         "v[mac,a[C,6]]v[c,c]v[comm,s]v[after,Q]]"},
        {"sched_process_exec of a real kernel: a __data_loc text", "sched",
         read_all(k_data + "/events_data_loc/sched/sched_process_exec/format"), true, 0,
         "S[sched.sched_process_exec,v[common_flags,C]v[common_preempt_count,C]v[common_pid,i]v[filename,s]"
         "v[pid,i]v[old_pid,i]]"},
        {"__data_loc arrays other than char[] keep their number", "t",
         own("\tfield:__data_loc u8[] buf;\toffset:8;\tsize:4;\tsigned:0;\n"
             "\tfield:__data_loc cpumask_t mask;\toffset:12;\tsize:4;\tsigned:0;\n"),
         true, 0, "S[t.ev,v[buf,I]v[mask,I]]"},
        {"digit-led subsystem, '-' in the name", "9p", read_all(k_data + "/events/9p/foo-bar/format"), true, 0,
         "S[core9p.foo_bar,v[common_flags,C]v[common_preempt_count,C]v[common_pid,i]v[x,i]]"},
        {"sched_switch of a real kernel", "sched", read_all(k_data + "/events/sched/sched_switch/format"), true, 0,
         "S[sched.sched_switch,v[common_flags,C]v[common_preempt_count,C]v[common_pid,i]v[prev_comm,s]"
         "v[prev_pid,i]v[prev_prio,i]v[prev_state,q]v[next_comm,s]v[next_pid,i]v[next_prio,i]]"},
        {"8-byte hole", "t",
         own("\tfield:int a;\toffset:4;\tsize:4;\tsigned:1;\n\tfield:int b;\toffset:16;\tsize:4;\tsigned:1;\n"), true, 0,
         "S[t.ev,v[a,i]v[gap0,q]v[b,i]]"},
        {"6-byte hole", "t",
         own("\tfield:int a;\toffset:4;\tsize:4;\tsigned:1;\n\tfield:int b;\toffset:14;\tsize:4;\tsigned:1;\n"), true, 0,
         "S[t.ev,v[a,i]v[gap0,h]v[gap1,i]v[b,i]]"},
        {"16-byte hole", "t", read_all(k_data + "/events/bad/hole/format"), true, 1, "Gap too large: 16\n"},
        {"size 16 without brackets", "t", own("\tfield:__int128 v;\toffset:4;\tsize:16;\tsigned:0;\n"), false, -1,
         ""},
        {"open array of size 0", "t", own("\tfield:unsigned long args[];\toffset:8;\tsize:0;\tsigned:0;\n"), false,
         -1, ""},
        {"garbage in a block", "t", read_all(k_data + "/events/bad/broken/format"), false, -1, ""},
        {"no name literal", "t", "nom: ev\nID: 7\nformat:\n", false, -1,
         "Failed to find expected string \"name: \" at 0x0\n"},
        {"no ID literal", "t", "name: ev\nid: 7\nformat:\n", false, -1,
         "Failed to find expected string \"ID: \" at 0x9\n"},
        {"no format line", "t", "name: ev\nID: 7\nfields:\n", false, -1, ""},
        {"no fields", "t", "name: ev\nID: 7\nformat:\n" + std::string(k_common) + "\n\n", true, 0, "S[t.ev]"},
        {"no empty line after the common block", "t", "name: ev\nID: 7\nformat:\n" + std::string(k_common), false,
         -1, ""},
        {"name of 1024 characters", "t", "name: " + std::string(1024, 'n') + "\nID: 7\nformat:\n" + k_common + "\n",
         false, -1, ""},
        {"name of 1023 characters", "t", "name: " + std::string(1023, 'n') + "\nID: 7\nformat:\n" + k_common + "\n",
         true, 0, nullptr},
    };
    for (const FormatCase &c : cases) {
        ParsedText r = parse_text(c.subsystem, c.format);
        EXPECT_EQ(r.parsed, c.parsed) << c.what;
        if (!c.parsed) {
            EXPECT_EQ(r.out, c.text) << c.what;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 0 && c.text) {
            EXPECT_EQ(r.text, c.text) << c.what;
            EXPECT_TRUE(type_parses(r.text)) << c.what << ": " << r.text;
        } else if (c.text) {
            EXPECT_EQ(r.out, c.text) << c.what;
        }
    }
}

// Fields of the description: kinds, counts and the format's own offsets.
TEST(TracepointFormat, FieldTable)
{
    std::string f = read_all(k_data + "/formats/shapes.format");
    FILE *file = fmemopen(const_cast<char *>(f.data()), f.size(), "r");
    linux_event *ev = parse_event_format("t", file);
    fclose(file);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->id, 42u);
    struct {
        const char *name;
        uint32_t kind, count, offset, size;
    } want[] = {
        {"common_flags", ZARN_KIND_U8, 0, 2, 1}, {"common_preempt_count", ZARN_KIND_U8, 0, 3, 1},
        {"common_pid", ZARN_KIND_S32, 0, 4, 4},  {"ptr", ZARN_KIND_U64, 0, 8, 8},
        {"args", ZARN_KIND_U64, 6, 16, 48},      {"name", ZARN_KIND_STRING, 0, 64, 4},
        {"mac", ZARN_KIND_U8, 6, 68, 6},         {"c", ZARN_KIND_C8, 0, 74, 1},
        {"comm", ZARN_KIND_STRING, 0, 75, 16},   {"after", ZARN_KIND_U64, 0, 91, 8},
    };
    ASSERT_EQ(ev->nfields, sizeof want / sizeof want[0]);
    for (uint32_t i = 0; i < ev->nfields; i++) {
        EXPECT_STREQ(ev->fields[i].name, want[i].name);
        EXPECT_EQ(ev->fields[i].kind, want[i].kind) << want[i].name;
        EXPECT_EQ(ev->fields[i].count, want[i].count) << want[i].name;
        EXPECT_EQ(ev->fields[i].offset, want[i].offset) << want[i].name;
        EXPECT_EQ(ev->fields[i].size, want[i].size) << want[i].name;
        EXPECT_EQ(ev->fields[i].data_loc, strcmp(want[i].name, "name") == 0) << want[i].name;
    }
    release_linux_event(ev);
}

TEST(TracepointFormat, NaturesAndFieldNatures)
{
    std::string f = read_all(k_data + "/events/syscalls/sys_enter_brk/format");
    FILE *file = fmemopen(const_cast<char *>(f.data()), f.size(), "r");
    linux_event *ev = parse_event_format("syscalls", file);
    fclose(file);
    ASSERT_NE(ev, nullptr);
    zarn_ptr_array natures, fnat;
    zarn_ptr_array_init(&natures, zarn_stdlib_allocator);
    zarn_ptr_array_init(&fnat, zarn_stdlib_allocator);
    ASSERT_EQ(zarn_ptr_array_append(&natures, const_cast<char *>("n[a]")), 0);
    ASSERT_EQ(zarn_ptr_array_append(&natures, const_cast<char *>("n[b]")), 0);
    ASSERT_EQ(zarn_ptr_array_append(&fnat, const_cast<char *>("n[zarn.ADDRESS]")), 0);
    linux_field_annotation fa = {const_cast<char *>("brk"), fnat};
    zarn_ptr_array fields;
    zarn_ptr_array_init(&fields, zarn_stdlib_allocator);
    ASSERT_EQ(zarn_ptr_array_append(&fields, &fa), 0);
    char *text;
    ASSERT_EQ(trace_event_valuetype(ev, &text, &natures, &fields), 0);
    EXPECT_STREQ(text, "S[syscalls.sys_enter_brk,v[common_flags,C]v[common_preempt_count,C]v[common_pid,i]"
                       "v[__syscall_nr,i]v[gap0,i]v[brk,Q,n[zarn.ADDRESS]],n[a]n[b]]");
    free(text);
    // Without fields the natures follow the name directly.
    uint32_t n = ev->nfields;
    ev->nfields = 0;
    ASSERT_EQ(trace_event_valuetype(ev, &text, &natures, nullptr), 0);
    ev->nfields = n;
    EXPECT_STREQ(text, "S[syscalls.sys_enter_brk,n[a]n[b]]");
    free(text);
    release_linux_event(ev);
    zarn_ptr_array_release(&natures);
    zarn_ptr_array_release(&fnat);
    zarn_ptr_array_release(&fields);
}

// Gap names stay identifiers past the 36th gap.
TEST(TracepointFormat, ManyGapsKeepNamesApart)
{
    std::string fields;
    for (int i = 0; i < 40; i++)
        fields += "\tfield:int f" + std::to_string(i) + ";\toffset:" + std::to_string(4 + i * 5) +
                  ";\tsize:4;\tsigned:1;\n";
    ParsedText r = parse_text("t", own(fields.c_str()));
    ASSERT_TRUE(r.parsed);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.text.find("v[gap9,c]v[f10,i]v[gapA,c]"), std::string::npos);
    EXPECT_NE(r.text.find("v[gap36,c]"), std::string::npos);
    EXPECT_TRUE(type_parses(r.text)) << r.text;
}

// ---- The running kernel's format files ----

struct Sweep {
    int files = 0, parsed = 0, typed = 0, rejected_types = 0;
    std::string first_bad;
};
Sweep *g_sweep;

int sweep_entry(const char *path, const struct stat *, int flag, struct FTW *ftw)
{
    if (flag != FTW_F || strcmp(path + ftw->base, "format") != 0)
        return FTW_CONTINUE;
    g_sweep->files++;
    std::string p(path);
    std::string dir = p.substr(0, (size_t)ftw->base - 1);
    std::string parent = dir.substr(0, dir.rfind('/'));
    std::string sub = parent.substr(parent.rfind('/') + 1);
    FILE *f = fopen(path, "r");
    if (!f)
        return FTW_CONTINUE;
    linux_event *ev = parse_event_format(sub.c_str(), f);
    fclose(f);
    if (!ev)
        return FTW_SKIP_SIBLINGS;
    g_sweep->parsed++;
    char *text = nullptr;
    if (trace_event_valuetype(ev, &text, nullptr, nullptr) == 0) {
        g_sweep->typed++;
        if (!type_parses(text)) {
            g_sweep->rejected_types++;
            if (g_sweep->first_bad.empty())
                g_sweep->first_bad = text;
        }
        free(text);
    }
    release_linux_event(ev);
    return FTW_SKIP_SIBLINGS;
}

TEST(TracepointFormat, EveryFormatOfTheRunningKernel)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the tracepoint tree needs root";
    if (!mount_debugfs())
        GTEST_SKIP() << "debugfs cannot be mounted at /sys/kernel/debug: " << strerror(errno);
    const char *root = "/sys/kernel/debug/tracing/events";
    if (access(root, R_OK) != 0)
        GTEST_SKIP() << root << ": " << strerror(errno);
    Sweep s;
    g_sweep = &s;
    testing::internal::CaptureStdout();
    ASSERT_EQ(nftw(root, sweep_entry, 10, FTW_ACTIONRETVAL | FTW_PHYS), 0);
    std::string out = testing::internal::GetCapturedStdout();
    printf("%d format files, %d parsed, %d typed\n", s.files, s.parsed, s.typed);
    EXPECT_GT(s.files, 0);
    // Only open arrays of size 0 are refused on a current kernel.
    EXPECT_GE(s.parsed * 100, s.files * 95);
    EXPECT_EQ(s.rejected_types, 0) << s.first_bad;
    EXPECT_EQ(out.find("Failed to find"), std::string::npos) << out;
}

// Every allocation of a parse failing in turn: no description and nothing
// left behind, or the whole description.
TEST(TracepointFormat, EveryAllocationFailureOfAParse)
{
    const std::string text = read_all(k_data + "/formats/shapes.format");
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        linux_event *ev = parse_event_format("t", f, fa.table());
        fclose(f);
        if (!ev)
            return (int)ZARN_ERR_NOMEM;
        EXPECT_EQ(ev->nfields, 10u);
        EXPECT_STREQ(ev->name, "t.shapes");
        release_linux_event(ev);
        return 0;
    }));
}

} // namespace
