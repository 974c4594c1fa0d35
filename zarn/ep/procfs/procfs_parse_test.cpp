/*
 * Feeds short texts to the /proc parsers and compares the records and rows that come back. The
 * helpers stat, net and meminfo each run one parser and return its whole result, with row
 * callbacks collecting into the object passed as arg. stat and meminfo first fill their record
 * with 0xee bytes, and the loadavg and uptime tables start from 7, so a member the parser left
 * alone can be told from one it wrote. The locale test also changes the process's locale and
 * environment and works in a temporary directory.
 */
#include <locale.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "procfs_parse.h"

using namespace zarn_procfs;

namespace {

bool read_loadavg(const std::string &text, loadavg_info *out) { return parse_loadavg(text.data(), text.size(), out); }

TEST(ProcfsParse, Loadavg)
{
    // 82 characters, more than the 63 of double_text_max.
    const std::string long_number = "1." + std::string(80, '1');
    // want matters only where ok is true. In the "0,50" case the first number reads as 0 and the
    // second fails on the comma. The case with a NUL passes its length, 6, because a plain literal
    // would end at the NUL.
    struct {
        std::string text;
        bool ok;
        loadavg_info want;
    } cases[] = {
        {"0.50 0.25 0.10 2/178 23877\n", true, {0.5, 0.25, 0.1}},
        {"1 2 3", true, {1, 2, 3}},
        // As scanf: the white space between numbers may be line feeds.
        {"  1.5\n\t2.5\n3.5\n", true, {1.5, 2.5, 3.5}},
        {"-1 +2 3e2\n", true, {-1, 2, 300}},
        {"0.50 0.25\n", false, {}},
        {"", false, {}},
        {"\n\n\n", false, {}},
        {"0,50 0,25 0,10\n", false, {}},
        {"1.5x 2 3\n", false, {}},
        {std::string("1\0 2 3", 6), false, {}},
        // Longer than any number a file holds: refused, not cut.
        {long_number + " 2 3\n", false, {}},
        {"2 3 " + long_number, false, {}},
    };
    for (auto &c : cases) {
        loadavg_info got = {7, 7, 7};
        EXPECT_EQ(read_loadavg(c.text, &got), c.ok) << c.text;
        // A refused text must leave the 7s in place, even when its first numbers did read.
        loadavg_info want = c.ok ? c.want : loadavg_info{7, 7, 7};
        // Exact comparison is fine here: the text and the literal are the same decimal number,
        // converted to the same double.
        EXPECT_EQ(got.avg1, want.avg1) << c.text;
        EXPECT_EQ(got.avg5, want.avg5) << c.text;
        EXPECT_EQ(got.avg15, want.avg15) << c.text;
    }
}

TEST(ProcfsParse, Uptime)
{
    // The failing cases lack a second number or have a letter in its place; the first number alone
    // must not be stored.
    struct {
        std::string text;
        bool ok;
        uptime_info want;
    } cases[] = {
        {"3345.50 16880.78\n", true, {3345.5, 16880.78}},
        {"12.25 0\n", true, {12.25, 0}},
        {"12.25\n", false, {}},
        {"12.25 x\n", false, {}},
    };
    for (auto &c : cases) {
        uptime_info got = {7, 7};
        EXPECT_EQ(parse_uptime(c.text.data(), c.text.size(), &got), c.ok) << c.text;
        uptime_info want = c.ok ? c.want : uptime_info{7, 7};
        EXPECT_EQ(got.up, want.up) << c.text;
        EXPECT_EQ(got.idle, want.idle) << c.text;
    }
}

// Under a locale whose decimal point is ',' both still read '.' numbers,
// and the process's locale stays as it was.
TEST(ProcfsParse, NumbersIgnoreTheProcessLocale)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/zarn_procfs_locXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string src = std::string(dir) + "/comma.src";
    FILE *f = fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Swaps the usual roles of ',' and '.', so a parser that followed the process's locale would
    // stop at the '.' and read 0.
    fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n", f);
    fclose(f);
    // The source defines just the numeric category; -c makes localedef write its output in spite
    // of warnings.
    std::string cmd = "localedef -c -i " + src + " -f UTF-8 " + dir + "/comma >/dev/null 2>&1";
    // The exit status is not used, since setlocale below shows whether a usable locale was made.
    int made = system(cmd.c_str());
    (void)made;
    std::string prev = getenv("LOCPATH") ? getenv("LOCPATH") : "";
    // glibc looks for locales in this directory, which is how the name "comma" is found.
    setenv("LOCPATH", dir, 1);
    const char *set = setlocale(LC_NUMERIC, "comma");
    std::string rm = std::string("rm -rf ") + dir;
    // A system that cannot build the locale skips the test instead of failing it.
    if (!set) {
        EXPECT_EQ(system(rm.c_str()), 0);
        GTEST_SKIP() << "no comma locale (localedef missing?)";
    }
    // In the "C" locale this would stop at the comma and give 0, so the checks below would prove
    // nothing.
    ASSERT_EQ(strtod("0,5", NULL), 0.5); // the locale took
    loadavg_info la = {};
    EXPECT_TRUE(read_loadavg("0.50 0.25 0.10 1/1 1\n", &la));
    EXPECT_EQ(la.avg1, 0.5);
    EXPECT_EQ(la.avg15, 0.1);
    uptime_info up = {};
    // An array passed with its size less one, to leave the terminating NUL out of the text.
    const char text[] = "3345.50 16880.78\n";
    EXPECT_TRUE(parse_uptime(text, sizeof text - 1, &up));
    EXPECT_EQ(up.up, 3345.5);
    // With NULL setlocale only asks, so this shows that parsing did not switch the locale.
    EXPECT_STREQ(setlocale(LC_NUMERIC, NULL), "comma");
    // Back to the locale a program starts in, for the tests that run after this one.
    setlocale(LC_NUMERIC, "C");
    if (prev.empty())
        unsetenv("LOCPATH");
    else
        setenv("LOCPATH", prev.c_str(), 1);
    EXPECT_EQ(system(rm.c_str()), 0);
}

// ---- /proc/stat ----

struct StatResult {
    // Receives everything parse_stat produces: the record it fills in place and the rows it hands
    // out.
    stat_info info;
    std::map<std::string, cpu_stat> rows;
    // Keys in the order of the calls. Unlike the map, it also shows a key that was handed out
    // twice.
    std::vector<std::string> order;
};

// Both containers copy the key and the row, which the parser keeps only for the length of the
// call.
void take_cpu_row(void *arg, const char *key, const cpu_stat *row)
{
    auto *r = static_cast<StatResult *>(arg);
    r->rows[key] = *row;
    r->order.push_back(key);
}

// Every member starts at a mark, so an untouched member shows.
StatResult stat(const std::string &text)
{
    StatResult r;
    // Marks info alone; the map and the vector beside it are already constructed and must not be
    // overwritten.
    memset(&r.info, 0xee, sizeof r.info);
    parse_stat(text.data(), text.size(), &r.info, take_cpu_row, &r);
    return r;
}

// What the 0xee fill looks like in an untouched member of 8 or of 4 bytes.
const uint64_t mark64 = 0xeeeeeeeeeeeeeeeeull;
const uint32_t mark32 = 0xeeeeeeeeu;

// Lists the members in column order, so one comparison covers a whole line and prints readably
// when it fails.
std::vector<uint64_t> columns(const cpu_stat &s)
{
    return {s.time_user, s.time_low, s.time_sys, s.time_idle, s.time_iowait, s.time_irq, s.time_softirq, s.time_steal};
}

TEST(ProcfsParse, StatCpuLinesAndCounters)
{
    // The cpu and cpu0 lines carry ten numbers, of which eight are taken. The softirq line matches
    // no prefix and is ignored.
    StatResult r = stat("cpu  10 20 30 40 50 60 70 80 90 100\n"
                        "cpu0 1 2 3 4 5 6 7 8 9 10\n"
                        "cpu1 11 12 13 14 15 16 17 18\n"
                        "intr 5000 1 2 3 4\n"
                        "ctxt 123456789012\n"
                        "btime 1700000000\n"
                        "processes 4242\n"
                        "procs_running 3\n"
                        "procs_blocked 1\n"
                        "softirq 99 1 2\n");
    EXPECT_EQ(columns(r.info.cpu_avg), (std::vector<uint64_t>{10, 20, 30, 40, 50, 60, 70, 80}));
    // An ASSERT, because operator[] on the map below would otherwise create an empty row for a key
    // that is absent.
    ASSERT_EQ(r.order, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(columns(r.rows["0"]), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(columns(r.rows["1"]), (std::vector<uint64_t>{11, 12, 13, 14, 15, 16, 17, 18}));
    // Only the first number of the intr line is taken.
    EXPECT_EQ(r.info.interrupt, 5000u);
    // Does not fit in 32 bits, so it shows that this member is stored at full width.
    EXPECT_EQ(r.info.ctxt_switch, 123456789012ull);
    EXPECT_EQ(r.info.boot_time, 1700000000u);
    EXPECT_EQ(r.info.boot_procs, 4242u);
    EXPECT_EQ(r.info.procs_running, 3u);
    EXPECT_EQ(r.info.procs_blocked, 1u);
    // No page or swap lines: those members are left alone.
    for (uint32_t v : {r.info.page_in, r.info.page_out, r.info.swap_in, r.info.swap_out})
        EXPECT_EQ(v, mark32);
}

// The whole CPU number is the key: 100 to 109 and 123 are rows of their
// own, each with the counters after its number.
TEST(ProcfsParse, StatCpusNumbered100AndUp)
{
    std::string text = "cpu  1 1 1 1 1 1 1 1\n";
    for (int n = 100; n <= 109; n++)
        text += "cpu" + std::to_string(n) + " " + std::to_string(n) + " 2 3 4 5 6 7 8\n";
    text += "cpu123 123 2 3 4 5 6 7 8\ncpu4096 9 9 9 9 9 9 9 9\n";
    StatResult r = stat(text);
    // Ten rows from 100 to 109, then 123 and 4096; the totals line is not a row.
    EXPECT_EQ(r.rows.size(), 12u);
    for (int n : {100, 101, 105, 109, 123}) {
        ASSERT_TRUE(r.rows.count(std::to_string(n))) << n;
        EXPECT_EQ(r.rows[std::to_string(n)].time_user, (uint64_t)n);
        EXPECT_EQ(r.rows[std::to_string(n)].time_low, 2u);
    }
    EXPECT_EQ(r.rows["4096"].time_steal, 9u);
    // These keys would appear if a CPU number were cut to two digits.
    EXPECT_FALSE(r.rows.count("10"));
    EXPECT_FALSE(r.rows.count("12"));
}

TEST(ProcfsParse, StatLinesThatDoNotFullyReadChangeNothing)
{
    // One character over the limit, so the row is skipped; max_key below is exactly at the limit
    // and is kept.
    const std::string long_key = "cpu" + std::string(cpu_key_max + 1, '7') + " 1 2 3 4 5 6 7 8\n";
    const std::string max_key = "cpu" + std::string(cpu_key_max, '7') + " 1 2 3 4 5 6 7 8\n";
    // rows lists the keys expected, in order; avg_set says whether the totals line should have
    // been stored. A bare "cpu" line leaves the place of the first totals line to the next one.
    struct {
        std::string text;
        std::vector<std::string> rows;
        bool avg_set;
    } cases[] = {
        {"cpu  1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n", {}, false},
        {"cpu  1 2 3 4 5 6 7 8\ncpu0 1 2 3 4 5 6 x 8\ncpu1 1 2 3 4 5 6 7 8\n", {"1"}, true},
        // A file cut inside a line.
        {"cpu  1 2 3 4 5 6 7 8\ncpu0 1 2 3", {}, true},
        {"cpu\ncpu 1 2 3 4 5 6 7 8\n", {}, true},
        {long_key, {}, false},
        {max_key, {std::string(cpu_key_max, '7')}, false},
        {std::string("cpu0\0 1 2 3 4 5 6 7 8\n", 22), {}, false},
        // Only lines that begin with their word count.
        {"xcpu0 1 2 3 4 5 6 7 8\n intr 5\n", {}, false},
        // The numbers of a row are on its own line.
        {"cpu0 1 2 3 4\n5 6 7 8\n", {}, false},
    };
    for (auto &c : cases) {
        StatResult r = stat(c.text);
        EXPECT_EQ(r.order, c.rows) << c.text;
        // Each totals line in the table begins with 1, so time_user is 1 when it was stored and
        // the mark when not.
        EXPECT_EQ(r.info.cpu_avg.time_user, c.avg_set ? 1u : mark64) << c.text;
        // No case has a line that begins with "intr "; the one with a blank in front must not
        // count.
        EXPECT_EQ(r.info.interrupt, mark64) << c.text;
    }
}

TEST(ProcfsParse, StatCountersTakeTheFirstLineAndTheirWidth)
{
    // The second page, ctxt, cpu and swap lines hold different numbers, so taking any of them
    // would show. The lines are mixed on purpose: first is judged for each word separately.
    StatResult r = stat("page 4294967296 7\n"
                        "swap 1 2\n"
                        "page 9 9\n"
                        "ctxt 18446744073709551615\n"
                        "ctxt 1\n"
                        "intr 99999999999999999999999\n"
                        "processes 4294967301\n"
                        "cpu  5 5 5 5 5 5 5 5\n"
                        "cpu  6 6 6 6 6 6 6 6\n"
                        "swap 3 4\n");
    EXPECT_EQ(r.info.page_in, 0u); // the low 32 bits
    EXPECT_EQ(r.info.page_out, 7u);
    EXPECT_EQ(r.info.swap_in, 1u);
    EXPECT_EQ(r.info.swap_out, 2u);
    // The largest value is read exactly here, while the 23-digit intr number is brought down to
    // it.
    EXPECT_EQ(r.info.ctxt_switch, UINT64_MAX);
    EXPECT_EQ(r.info.interrupt, UINT64_MAX);
    // 4294967301 is 2^32 + 5.
    EXPECT_EQ(r.info.boot_procs, 5u);
    EXPECT_EQ(r.info.cpu_avg.time_user, 5u);
    // A first line that does not read still counts as the first.
    r = stat("btime x\nbtime 7\nswap 1\nswap 1 2\n");
    // The mark shows that neither line was stored: the first did not read and the second came too
    // late.
    EXPECT_EQ(r.info.boot_time, mark32);
    EXPECT_EQ(r.info.swap_in, mark32);
}

// ---- /proc/net/dev ----

using NetRows = std::vector<std::pair<std::string, net_device_stats>>;

// Appends to a list, so the order of the calls and repeated keys stay visible.
void take_net_row(void *arg, const char *key, const net_device_stats *row)
{
    static_cast<NetRows *>(arg)->emplace_back(key, *row);
}

// The record has no totals to fill; the rows are the whole result.
NetRows net(const std::string &text)
{
    NetRows rows;
    parse_net_dev(text.data(), text.size(), take_net_row, &rows);
    return rows;
}

// The eight receive counters, then the eight transmit ones, as the columns stand in the text.
std::vector<uint32_t> counters(const net_device_stats &s)
{
    return {s.rx_bytes, s.rx_packets, s.rx_errs, s.rx_drops, s.rx_fifo, s.rx_frame, s.rx_compressed, s.rx_multi,
            s.tx_bytes, s.tx_packets, s.tx_errs, s.tx_drops, s.tx_fifo, s.tx_colls, s.tx_carrier, s.tx_compressed};
}

// Two lines, as the parser skips two. Their wording plays no part in the result.
const char net_heading[] = "Inter-|   Receive                                                |  Transmit\n"
                           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                           "errs drop fifo colls carrier compressed\n";

// Each number gets a blank in front: numbers(1, 3) gives " 1 2 3".
std::string numbers(int from, int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += " " + std::to_string(from + i);
    return s;
}

TEST(ProcfsParse, NetDevRows)
{
    // Seven lines follow the heading, and the eth0 and "no colon" ones give no row. The last has
    // an empty name and no line feed at its end, and is still a row.
    NetRows rows = net(std::string(net_heading) + "    lo:" + numbers(1, 16) + "\n" +
                       "  eth0:" + numbers(101, 15) + "\n" + // one short: skipped
                       "  eth1:" + numbers(201, 17) + "\n" + // one more: ignored
                       "no colon" + numbers(1, 16) + "\n" +
                       "averyveryverylongname:" + numbers(301, 16) + "\n" +
                       "wrap: 4294967303" + numbers(2, 15) + "\n" + ":" + numbers(1, 16));
    ASSERT_EQ(rows.size(), 5u);
    // The blanks before the name are part of the key.
    EXPECT_EQ(rows[0].first, "    lo");
    std::vector<uint32_t> one_to_16;
    for (uint32_t i = 1; i <= 16; i++)
        one_to_16.push_back(i);
    EXPECT_EQ(counters(rows[0].second), one_to_16);
    EXPECT_EQ(rows[1].first, "  eth1");
    EXPECT_EQ(rows[1].second.rx_bytes, 201u);
    // The sixteenth number from 201 is 216; the extra 217 is not used.
    EXPECT_EQ(rows[1].second.tx_compressed, 216u);
    EXPECT_EQ(rows[2].first, "averyveryveryl");
    EXPECT_EQ(rows[2].first.size(), net_key_max);
    EXPECT_EQ(rows[2].second.rx_bytes, 301u);
    EXPECT_EQ(rows[3].first, "wrap");
    EXPECT_EQ(rows[3].second.rx_bytes, 7u); // the low 32 bits
    EXPECT_EQ(rows[4].first, "");
}

TEST(ProcfsParse, NetDevNeedsItsTwoHeadingLines)
{
    std::string row = "    lo:" + numbers(1, 16) + "\n";
    // The row itself is skipped as a heading here, and again in the next check, where it stands
    // second.
    EXPECT_TRUE(net(row).empty());
    EXPECT_TRUE(net("heading\n" + row).empty());
    EXPECT_EQ(net("a\nb\n" + row).size(), 1u);
    // Fifteen numbers, with the 16 on the next line: it must not complete the row.
    EXPECT_TRUE(net("a\nb\n    lo:" + numbers(1, 15) + "\n16\n").empty());
}

// ---- /proc/meminfo ----

struct MemKey {
    // Pairs a key with a member pointer, apart from the offsets the parser uses, so a key tied to
    // the wrong member there shows up here.
    const char *key;
    uint32_t mem_info::*member;
};

// Walked from start to end, so unlike the parser's table it needs no particular order.
const MemKey mem_keys[] = {
    {"Active", &mem_info::kb_active},
    {"AnonPages", &mem_info::kb_anon_pages},
    {"Bounce", &mem_info::kb_bounce},
    {"Buffers", &mem_info::kb_main_buffers},
    {"Cached", &mem_info::kb_main_cached},
    {"CommitLimit", &mem_info::kb_commit_limit},
    {"Committed_AS", &mem_info::kb_committed_as},
    {"Dirty", &mem_info::kb_dirty},
    {"HighFree", &mem_info::kb_high_free},
    {"HighTotal", &mem_info::kb_high_total},
    {"Inactive", &mem_info::kb_inactive},
    {"LowFree", &mem_info::kb_low_free},
    {"LowTotal", &mem_info::kb_low_total},
    {"Mapped", &mem_info::kb_mapped},
    {"MemFree", &mem_info::kb_main_free},
    {"MemTotal", &mem_info::kb_main_total},
    {"PageTables", &mem_info::kb_pagetables},
    {"SReclaimable", &mem_info::kb_swap_reclaimable},
    {"SUnreclaim", &mem_info::kb_swap_unreclaimable},
    {"Slab", &mem_info::kb_slab},
    {"SwapCached", &mem_info::kb_swap_cached},
    {"SwapFree", &mem_info::kb_swap_free},
    {"SwapTotal", &mem_info::kb_swap_total},
    {"VmallocChunk", &mem_info::kb_vmalloc_chunk},
    {"VmallocTotal", &mem_info::kb_vmalloc_total},
    {"VmallocUsed", &mem_info::kb_vmalloc_used},
    {"Writeback", &mem_info::kb_writeback},
};

mem_info meminfo(const std::string &text)
{
    mem_info m;
    // Lets a member that was set to 0 be told from one that was never written.
    memset(&m, 0xee, sizeof m);
    parse_meminfo(text.data(), text.size(), &m);
    return m;
}

// Each key alone sets its member and no other.
TEST(ProcfsParse, MeminfoEveryKey)
{
    for (const MemKey &k : mem_keys) {
        mem_info m = meminfo(std::string(k.key) + ":        1024 kB\n");
        // Entries are told apart by address, so both loops must take references. 27 keys against
        // 27 members make 729 checks.
        for (const MemKey &other : mem_keys)
            EXPECT_EQ(m.*other.member, &other == &k ? 1024u : mark32) << k.key << " " << other.key;
    }
}

TEST(ProcfsParse, MeminfoSkipsAndStops)
{
    // "Active(anon)", "memtotal" and "MemTotal " with a blank each differ a little from a known
    // key and must be skipped, without ending the parse.
    mem_info m = meminfo("Foo:      5 kB\n"
                         "Active(anon):   7 kB\n"
                         "MemTotal: 1024 kB\n"
                         "memtotal: 9 kB\n"
                         "MemTotal : 9 kB\n"
                         "MemFree:\n"
                         "Cached: 99999999999 kB\n"
                         "Buffers: -3 kB\n"
                         "no colon here\n"
                         "Dirty: 5 kB\n");
    // Still 1024: neither of the two near spellings replaced it with 9.
    EXPECT_EQ(m.kb_main_total, 1024u);
    EXPECT_EQ(m.kb_active, mark32);
    EXPECT_EQ(m.kb_main_free, 0u);           // as strtoul: no digits read as 0
    EXPECT_EQ(m.kb_main_cached, UINT32_MAX); // amounts stop at the largest
    // A minus sign is not read as part of a number, which leaves no digits and so 0.
    EXPECT_EQ(m.kb_main_buffers, 0u);
    EXPECT_EQ(m.kb_dirty, mark32);           // after the line without ':'
    // The empty line has no ':' and ends the parse, so MemFree after it stays at the mark.
    m = meminfo("MemTotal: 10 kB\n\nMemFree: 5 kB\n");
    EXPECT_EQ(m.kb_main_total, 10u);
    EXPECT_EQ(m.kb_main_free, mark32);
    // A key far longer than any in the table is compared over the known key's length only, then
    // skipped, and the next line is read as usual.
    m = meminfo(std::string(70000, 'M') + ": 5\nMemFree: 6\n");
    EXPECT_EQ(m.kb_main_free, 6u);
}

} // namespace
