// Kernel symbols and memory maps from fixture texts.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_status.h>

#include "linux_trace_internal.h"
#include "zarn_fault_alloc.h"

namespace {

const std::string k_data = ZARN_LINUX_TRACE_TESTDATA;

// The text must outlive the stream.
FILE *text_file(std::string &s) { return fmemopen(&s[0], s.size(), "r"); }

// 64-bit addresses whole (a 32-bit conversion saturates them all), sorted,
// modules as written.
TEST(KernelSymbols, KallsymsSortedWithModulesAnd64BitAddresses)
{
    FILE *f = fopen((k_data + "/kallsyms").c_str(), "r");
    ASSERT_NE(f, nullptr);
    kernel_symbol *s;
    int n = kernel_symbols_read_file(f, &s);
    fclose(f);
    ASSERT_EQ(n, 6);
    struct {
        uint64_t address;
        const char *name, *module;
    } want[] = {
        {0xffffffff81000000ull, "_stext", ""},         {0xffffffff81100000ull, "other", ""},
        {0xffffffff81200000ull, "printk_R1b7d4074", ""}, {0xffffffffc0a00000ull, "ext4_fill", "[ext4]"},
        {0xffffffffc0a01000ull, "ext4_init", "[ext4]"},  {0xffffffffc0b00000ull, "vfat_x", "[vfat]"},
    };
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(s[i].address, want[i].address) << i;
        EXPECT_STREQ(s[i].name, want[i].name);
        EXPECT_STREQ(s[i].module, want[i].module);
    }
    free(s);
}

TEST(KernelSymbols, ReadStopsAtTheFirstLineThatDoesNotMatch)
{
    std::string t = "ffffffff81000000 T a\nnot a symbol\nffffffff81000010 T b\n";
    FILE *f = text_file(t);
    kernel_symbol *s;
    EXPECT_EQ(kernel_symbols_read_file(f, &s), 1);
    fclose(f);
    free(s);
}

// A name past the record's 127 bytes is cut there, its module kept; a
// lookup matches the whole name, never the cut one.
TEST(KernelSymbols, LongNames)
{
    std::string long_name = std::string(127, 'y') + "z_long_tail";
    std::string t = "ffffffffc0a00000 t a\t[m1]\nffffffffc0a01000 t " + long_name +
                    "\t[m1]\nffffffffc0a02000 t b\t[m1]\n";
    FILE *f = text_file(t);
    kernel_symbol *s;
    ASSERT_EQ(kernel_symbols_read_file(f, &s), 3);
    fclose(f);
    EXPECT_EQ(std::string(s[1].name), long_name.substr(0, 127));
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(s[i].module, "[m1]") << i;
    free(s);

    char dir[] = "/tmp/zarn-ksyms-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string map = std::string(dir) + "/System.map";
    f = fopen(map.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "ffffffff81000000 T %s\nffffffff81000100 T next\n", long_name.c_str());
    fclose(f);
    const char *path = map.c_str();
    uint64_t addr = 0;
    int64_t size = 0;
    ASSERT_EQ(kernel_symbol_find(long_name.c_str(), &addr, &size, &path), 1);
    EXPECT_EQ(addr, 0xffffffff81000000ull);
    EXPECT_EQ(size, 0x100);
    path = map.c_str();
    EXPECT_EQ(kernel_symbol_find(long_name.substr(0, 127).c_str(), &addr, nullptr, &path), 0);
    unlink(map.c_str());
    rmdir(dir);
}

TEST(KernelSymbols, StripChecksum)
{
    const struct {
        const char *in, *out;
    } cases[] = {{"printk_R1b7d4074", "printk"}, {"foo_Rx", "foo_Rx"}, {"foo_R", "foo_R"},
                 {"foo", "foo"},                 {"a_b_R12", "a_b"},   {"_R1", ""}};
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        kernel_symbol_strip_checksum(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(KernelSymbols, FindInSystemMap)
{
    std::string map = k_data + "/System.map";
    const char *path = map.c_str();
    uint64_t addr = 0;
    int64_t size = 0;
    ASSERT_EQ(kernel_symbol_find("start_kernel", &addr, &size, &path), 1);
    EXPECT_EQ(addr, 0xffffffff81000100ull);
    EXPECT_EQ(size, 0x300);
    EXPECT_EQ(std::string(path), map);
    ASSERT_EQ(kernel_symbol_find("foo", &addr, &size, &path), 1);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(kernel_symbol_find("absent", &addr, nullptr, &path), 0);
}

TEST(KernelSymbols, ReadExportedSkipsModules)
{
    // The root's kallsyms is the six-line fixture, in file order.
    linux_trace_set_proc_root(k_data.c_str());
    kernel_symbol s;
    ASSERT_TRUE(kernel_symbol_read_exported(0, &s));
    EXPECT_STREQ(s.name, "_stext");
    ASSERT_TRUE(kernel_symbol_read_exported(1, &s));
    EXPECT_STREQ(s.name, "printk");
    EXPECT_EQ(s.address, 0xffffffff81200000ull);
    EXPECT_FALSE(kernel_symbol_read_exported(3, &s));
    linux_trace_set_proc_root(nullptr);
}

TEST(MemoryMap, RegionLines)
{
    const struct {
        const char *line;
        uint64_t start, end, offset;
        uint32_t exec;
        const char *path;
    } cases[] = {
        {"1000-3000 r-xp 00000400 08:01 1234 /bin/true\n", 0x1000, 0x3000, 0x400, 1, "/bin/true"},
        {"1000-3000 rw-p 00000000 00:00 0\n", 0x1000, 0x3000, 0, 0, ""},
        {"01000000-01021000 rw-p 00000000 00:00 0 [heap]\n", 0x1000000, 0x1021000, 0, 0, "[heap]"},
        {"7ffd1000-7ffd3000 r-xp 00000000 00:00 0                  [vdso]\n", 0x7ffd1000, 0x7ffd3000, 0, 1, "[vdso]"},
        {"1000-2000 r--p 00000000 08:01 9 /tmp/a b (deleted)\n", 0x1000, 0x2000, 0, 0, "/tmp/a b (deleted)"},
        {"7f0000000000-7f0000001000 r--p 00001000 08:01 9 /lib/x.so\n", 0x7f0000000000ull, 0x7f0000001000ull,
         0x1000, 0, "/lib/x.so"},
        {"zz00-3000 r-xp 00000400 08:01 1234 /bin/true\n", 0, 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        std::string t = c.line;
        FILE *f = text_file(t);
        memory_region r;
        ASSERT_EQ(memory_region_get_next(f, &r), 1) << c.line;
        EXPECT_EQ(r.start, c.start) << c.line;
        EXPECT_EQ(r.end, c.end) << c.line;
        EXPECT_EQ(r.offset, c.offset) << c.line;
        EXPECT_EQ(r.executable, c.exec) << c.line;
        EXPECT_STREQ(r.path, c.path) << c.line;
        EXPECT_EQ(memory_region_get_next(f, &r), 0);
        fclose(f);
    }
}

// A line longer than any buffer is one region, not two.
TEST(MemoryMap, LongLineIsOneRegion)
{
    std::string text = "1000-2000 r--p 00000000 08:01 9 /" + std::string(2000, 'p') + "\n2000-3000 r--p 0 0 0\n";
    FILE *f = text_file(text);
    EXPECT_EQ(memory_map_count_regions(f), 2u);
    memory_region r;
    ASSERT_EQ(memory_region_get_next(f, &r), 1);
    EXPECT_EQ(strlen(r.path), 255u);
    ASSERT_EQ(memory_region_get_next(f, &r), 1);
    EXPECT_EQ(r.start, 0x2000u);
    fclose(f);
}

TEST(MemoryMap, MergeAndFindWithExclusiveEnds)
{
    std::string text = "1000-2000 r-xp 00000000 08:01 9 /bin/a\n"
                       "2000-3000 r-xp 00001000 08:01 9 /bin/a\n"  // contiguous: merged
                       "3000-4000 r-xp 00005000 08:01 9 /bin/a\n"  // offset jumps: not merged
                       "4000-5000 rw-p 00006000 08:01 9 /bin/a\n"  // not executable
                       "8000-9000 rw-p 00000000 00:00 0 [heap]\n";
    FILE *f = text_file(text);
    memory_map map;
    ASSERT_EQ(memory_map_read(f, &map), 1);
    fclose(f);
    ASSERT_EQ(map.count, 4u);
    EXPECT_EQ(map.regions[0].end, 0x3000u);
    const struct {
        uint64_t address;
        int region; // -1: none
    } cases[] = {{0x1000, 0}, {0x2fff, 0}, {0x3000, 1}, {0x4fff, 2}, {0x5000, -1},
                 {0x7fff, -1}, {0x8000, 3}, {0x9000, -1}, {0, -1}};
    for (const auto &c : cases) {
        const memory_region *r = memory_map_find_address(&map, c.address);
        EXPECT_EQ(r ? (int)(r - map.regions) : -1, c.region) << std::hex << c.address;
    }
    memory_map_destroy(&map);
    EXPECT_EQ(map.count, 0u);
    EXPECT_EQ(memory_map_find_address(&map, 0x1000), nullptr);
}

TEST(MemoryMap, SelfHoldsThisProgram)
{
    memory_map map;
    ASSERT_EQ(memory_map_get_self(&map), 1);
    EXPECT_NE(memory_map_find_address(&map, (uint64_t)(uintptr_t)&memory_map_get_self), nullptr);
    memory_map_destroy(&map);
}

// Every allocation of the readers failing in turn: a failure and nothing
// left behind, or the whole result.
TEST(KernelSymbols, EveryAllocationFailureOfTheReaders)
{
    EXPECT_TRUE(zarn_test::fault_sweep([](zarn_test::FaultAllocator &fa) {
        FILE *f = fopen((k_data + "/kallsyms").c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (!f)
            return 0;
        kernel_symbol *syms = nullptr;
        testing::internal::CaptureStdout();
        int n = lt_kernel_symbols_read_file(fa.table(), f, &syms);
        std::string out = testing::internal::GetCapturedStdout();
        fclose(f);
        if (n < 0) {
            EXPECT_EQ(out.compare(0, 46, "Error allocating buffer for reading kernel sym"), 0) << out;
            EXPECT_EQ(syms, nullptr);
            return (int)ZARN_ERR_NOMEM;
        }
        EXPECT_GT(n, 0);
        if (syms)
            fa.table()->free(fa.table(), syms);
        return 0;
    }));
    EXPECT_TRUE(zarn_test::fault_sweep([](zarn_test::FaultAllocator &fa) {
        FILE *f = fopen((k_data + "/proc/100/maps").c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (!f)
            return 0;
        memory_map map;
        int ok = lt_memory_map_read(fa.table(), f, &map);
        fclose(f);
        if (!ok) {
            EXPECT_EQ(map.regions, nullptr);
            return (int)ZARN_ERR_NOMEM;
        }
        EXPECT_GT(map.count, 0u);
        lt_memory_map_destroy(fa.table(), &map);
        return 0;
    }));
}

} // namespace
