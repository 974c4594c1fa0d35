// The /proc line parsers.  Lines are [start, end) ranges of the text;
// nothing reads past the text's end, and a line's numbers are read within
// the line.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "procfs_parse.h"

namespace zarn_procfs {

namespace {

// The line feed is left out on purpose: read_u64 skips blanks with this test and so cannot wander
// on to the next line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_space(char c) { return is_blank(c) || c == '\n'; }

// The end of the line starting at p: its '\n', or the end of the text.
const char *line_end(const char *p, const char *end)
{
    // An empty range finds nothing and gives end, so callers may pass p == end.
    const void *nl = memchr(p, '\n', (size_t)(end - p));
    return nl ? static_cast<const char *>(nl) : end;
}

bool starts_with(const char *p, const char *end, const char *prefix)
{
    size_t n = strlen(prefix);
    return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

// An unsigned decimal after blanks, as %lu reads it without a sign; too
// large a number gives UINT64_MAX.
bool read_u64(const char *&p, const char *end, uint64_t *out)
{
    while (p < end && is_blank(*p))
        p++;
    // A sign is not a digit and fails here. p has then moved past the blanks, and *out is
    // unchanged.
    if (p == end || *p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        // The test is made before multiplying, so nothing overflows. With v = 1844674407370955161,
        // a next digit 5 gives exactly UINT64_MAX, while 6 lowers the limit to 1844674407370955160
        // and saturates. Once saturated, v stays there while the remaining digits are still
        // consumed.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

// On false the first elements may already be written, so callers use v only after true.
template <size_t N>
bool read_u64s(const char *&p, const char *end, uint64_t (&v)[N])
{
    for (auto &x : v)
        if (!read_u64(p, end, &x))
            return false;
    return true;
}

// Locale objects are safe to share between threads once made.
locale_t c_locale()
{
    // Made on the first call and kept for the life of the process. If newlocale fails, the 0 is
    // kept as well and read_double refuses every number from then on.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

// A number as %lf reads it (white space first, line feeds included),
// always with '.' as the decimal point.
bool read_double(const char *&p, const char *end, double *out)
{
    while (p < end && is_space(*p))
        p++;
    // strtod_l needs a NUL-terminated string, which the text is not, so one word of at most 63
    // characters is copied first.
    char buf[double_text_max + 1];
    size_t n = 0;
    while (n < double_text_max && p + n < end && !is_space(p[n]) && p[n] != '\0') {
        buf[n] = p[n];
        n++;
    }
    buf[n] = '\0';
    locale_t loc = c_locale();
    if (n == 0 || loc == (locale_t)0)
        return false;
    char *stop;
    // Conversion may stop inside the word: "1.5x" gives 1.5 and leaves p at the x, so the number
    // after it fails to read. "0,50" likewise stops at the comma.
    double v = strtod_l(buf, &stop, loc);
    size_t used = (size_t)(stop - buf);
    if (used == 0)
        return false;
    // All of the copy used and the number still going: too long to read.
    if (used == double_text_max && p + used < end && !is_space(p[used]) && p[used] != '\0')
        return false;
    p += used;
    *out = v;
    return true;
}

// Stops at the first number that does not read. Text after the last wanted number is not looked
// at.
template <size_t N>
bool read_doubles(const char *text, size_t len, double (&v)[N])
{
    const char *p = text, *end = text + len;
    for (auto &x : v)
        if (!read_double(p, end, &x))
            return false;
    return true;
}

// Copies [p, p + n) as a NUL-terminated key; false when it holds a NUL.
bool copy_key(char *to, const char *p, size_t n)
{
    if (memchr(p, '\0', n))
        return false;
    memcpy(to, p, n);
    to[n] = '\0';
    return true;
}

// Fills by position, so the member order of cpu_stat must stay the column order of the cpu lines.
cpu_stat to_cpu_stat(const uint64_t (&v)[8])
{
    return cpu_stat{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// The /proc/stat lines of one or two numbers, each taken the first time.
struct scalar_line {
    // The blank at the end is part of the prefix: "intr " does not match a longer word that merely
    // begins with intr.
    const char *prefix;
    unsigned count;
    bool wide; // Q members; I and L members take the low 32 bits
    // The second offset is used only when count is 2.
    size_t offsets[2];
};

// No prefix here begins another, so the order of the entries does not matter.
const scalar_line k_scalar_lines[] = {
    {"page ", 2, false, {offsetof(stat_info, page_in), offsetof(stat_info, page_out)}},
    {"swap ", 2, false, {offsetof(stat_info, swap_in), offsetof(stat_info, swap_out)}},
    {"intr ", 1, true, {offsetof(stat_info, interrupt)}},
    {"ctxt ", 1, true, {offsetof(stat_info, ctxt_switch)}},
    {"btime ", 1, false, {offsetof(stat_info, boot_time)}},
    {"processes ", 1, false, {offsetof(stat_info, boot_procs)}},
    {"procs_running ", 1, false, {offsetof(stat_info, procs_running)}},
    {"procs_blocked ", 1, false, {offsetof(stat_info, procs_blocked)}},
};
constexpr size_t k_nscalar = sizeof k_scalar_lines / sizeof k_scalar_lines[0];

// All numbers are read before the first is stored, so "swap 1" changes neither swap member.
void scalar(const scalar_line &s, const char *p, const char *end, stat_info *out)
{
    uint64_t v[2];
    for (unsigned i = 0; i < s.count; i++)
        if (!read_u64(p, end, &v[i]))
            return;
    char *base = reinterpret_cast<char *>(out);
    for (unsigned i = 0; i < s.count; i++) {
        if (s.wide) {
            memcpy(base + s.offsets[i], &v[i], sizeof v[i]);
        } else {
            // Keeps the value modulo 2^32: 4294967301 is stored as 5.
            uint32_t low = (uint32_t)v[i];
            memcpy(base + s.offsets[i], &low, sizeof low);
        }
    }
}

// p stands just after "cpu". A blank there means the line of totals; anything else up to the next
// blank is the row's key, so "cpu123 5 ..." has the key "123".
void cpu_line(const char *p, const char *end, bool *avg_seen, stat_info *out, cpu_row_fn row, void *arg)
{
    uint64_t v[8];
    // A bare "cpu" line has no character to look at, and it does not use up the place of the first
    // totals line.
    if (p == end)
        return;
    if (is_blank(*p)) {
        // The flag is set before the numbers are read, so a first totals line that does not read
        // still shuts out later ones.
        if (*avg_seen)
            return;
        *avg_seen = true;
        if (read_u64s(p, end, v))
            out->cpu_avg = to_cpu_stat(v);
        return;
    }
    const char *k = p;
    while (p < end && !is_blank(*p))
        p++;
    size_t n = (size_t)(p - k);
    char key[cpu_key_max + 1];
    // The length test must come first, as it keeps copy_key within the key buffer.
    if (n > cpu_key_max || !copy_key(key, k, n) || !read_u64s(p, end, v))
        return;
    cpu_stat s = to_cpu_stat(v);
    // key and s live on this frame, so row must copy what it wants to keep.
    row(arg, key, &s);
}

// The key table of /proc/meminfo, in strcmp order for the bisection.
struct mem_key {
    const char *key;
    size_t offset;
};

#define MEM_KEY(k, m) {k, offsetof(mem_info, m)}
// Upper-case letters sort before lower-case ones, which puts SReclaimable and SUnreclaim ahead of
// Slab. A new key has to go in at its strcmp place.
constexpr mem_key k_mem_keys[] = {
    MEM_KEY("Active", kb_active),
    MEM_KEY("AnonPages", kb_anon_pages),
    MEM_KEY("Bounce", kb_bounce),
    MEM_KEY("Buffers", kb_main_buffers),
    MEM_KEY("Cached", kb_main_cached),
    MEM_KEY("CommitLimit", kb_commit_limit),
    MEM_KEY("Committed_AS", kb_committed_as),
    MEM_KEY("Dirty", kb_dirty),
    MEM_KEY("HighFree", kb_high_free),
    MEM_KEY("HighTotal", kb_high_total),
    MEM_KEY("Inactive", kb_inactive),
    MEM_KEY("LowFree", kb_low_free),
    MEM_KEY("LowTotal", kb_low_total),
    MEM_KEY("Mapped", kb_mapped),
    MEM_KEY("MemFree", kb_main_free),
    MEM_KEY("MemTotal", kb_main_total),
    MEM_KEY("PageTables", kb_pagetables),
    MEM_KEY("SReclaimable", kb_swap_reclaimable),
    MEM_KEY("SUnreclaim", kb_swap_unreclaimable),
    MEM_KEY("Slab", kb_slab),
    MEM_KEY("SwapCached", kb_swap_cached),
    MEM_KEY("SwapFree", kb_swap_free),
    MEM_KEY("SwapTotal", kb_swap_total),
    MEM_KEY("VmallocChunk", kb_vmalloc_chunk),
    MEM_KEY("VmallocTotal", kb_vmalloc_total),
    MEM_KEY("VmallocUsed", kb_vmalloc_used),
    MEM_KEY("Writeback", kb_writeback),
};
#undef MEM_KEY
constexpr size_t k_nmem = sizeof k_mem_keys / sizeof k_mem_keys[0];
// 27 keys of 4 bytes make 108 bytes; a member added without its key stops the build.
static_assert(k_nmem * sizeof(uint32_t) == sizeof(mem_info), "one key per mem_info member");

// Usable at compile time for the check below. Characters compare as unsigned char, the same order
// that memcmp gives text_cmp.
constexpr int key_cmp(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

constexpr bool keys_sorted()
{
    // Equal neighbours fail as well, so a key cannot be listed twice.
    for (size_t i = 1; i < k_nmem; i++)
        if (key_cmp(k_mem_keys[i - 1].key, k_mem_keys[i].key) >= 0)
            return false;
    return true;
}
static_assert(keys_sorted(), "the bisection needs the keys in strcmp order");

// strcmp of the text [p, p + n) against a key.
int text_cmp(const char *p, size_t n, const char *key)
{
    size_t kn = strlen(key);
    // Compares over the shorter length. If that part is equal, the shorter string sorts first:
    // "Mem" comes before "MemFree".
    int c = memcmp(p, key, n < kn ? n : kn);
    if (c != 0)
        return c;
    return n < kn ? -1 : n > kn ? 1 : 0;
}

const mem_key *find_mem_key(const char *p, size_t n)
{
    // The key, if present, is in [lo, hi). For "MemTotal" the probes are 13 (Mapped), 20
    // (SwapCached), 17 (SReclaimable) and 15, the match.
    size_t lo = 0, hi = k_nmem;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = text_cmp(p, n, k_mem_keys[mid].key);
        if (c == 0)
            return &k_mem_keys[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

} // namespace

bool parse_loadavg(const char *text, size_t len, loadavg_info *out)
{
    // Numbers go to a local array first, so a text that fails on the last one leaves *out alone.
    double v[3];
    if (!read_doubles(text, len, v))
        return false;
    *out = loadavg_info{v[0], v[1], v[2]};
    return true;
}

bool parse_uptime(const char *text, size_t len, uptime_info *out)
{
    double v[2];
    if (!read_doubles(text, len, v))
        return false;
    *out = uptime_info{v[0], v[1]};
    return true;
}

void parse_stat(const char *text, size_t len, stat_info *out, cpu_row_fn row, void *arg)
{
    const char *end = text + len;
    bool avg_seen = false;
    // Starts clear on each call, so "first line" means first within this text.
    bool seen[k_nscalar] = {};
    for (const char *p = text; p < end;) {
        const char *le = line_end(p, end);
        // Lines beginning with "cpu" never reach the table below, whether or not their numbers
        // read.
        if (starts_with(p, le, "cpu")) {
            cpu_line(p + 3, le, &avg_seen, out, row, arg);
        } else {
            for (size_t i = 0; i < k_nscalar; i++) {
                const scalar_line &s = k_scalar_lines[i];
                if (!seen[i] && starts_with(p, le, s.prefix)) {
                    // Marked before the numbers are read: after "btime x", a later "btime 7" is
                    // ignored.
                    seen[i] = true;
                    scalar(s, p + strlen(s.prefix), le, out);
                    break;
                }
            }
        }
        p = le + 1;
    }
}

void parse_net_dev(const char *text, size_t len, net_row_fn row, void *arg)
{
    const char *end = text + len;
    const char *p = text;
    for (int heading = 0; heading < 2; heading++) {
        p = line_end(p, end);
        // No line feed after a heading means no rows can follow.
        if (p == end)
            return;
        p++;
    }
    while (p < end) {
        const char *le = line_end(p, end);
        const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(le - p)));
        uint64_t v[16];
        char key[net_key_max + 1];
        size_t n = colon ? (size_t)(colon - p) : 0;
        // A longer name is cut, not refused: "averyveryverylongname" becomes "averyveryveryl".
        if (n > net_key_max)
            n = net_key_max;
        const char *q = colon ? colon + 1 : le;
        // Fewer than 16 numbers drops the row; numbers after the sixteenth are ignored.
        if (colon && copy_key(key, p, n) && read_u64s(q, le, v)) {
            uint32_t low[16];
            // Counters wrap to 32 bits: 4294967303 becomes 7.
            for (size_t i = 0; i < 16; i++)
                low[i] = (uint32_t)v[i];
            net_device_stats s;
            static_assert(sizeof s == sizeof low, "16 counters in member order");
            // The assertion checks the size alone. The order of the members must also remain the
            // order of the columns, receive first and transmit after.
            memcpy(&s, low, sizeof s);
            row(arg, key, &s);
        }
        p = le + 1;
    }
}

void parse_meminfo(const char *text, size_t len, mem_info *out)
{
    const char *end = text + len;
    for (const char *p = text; p < end;) {
        const char *le = line_end(p, end);
        const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(le - p)));
        // An empty line has no ':' either and ends the parse too; members set so far are kept.
        if (!colon)
            return;
        // The whole text before ':' must match, so "Active(anon)" is not taken for "Active".
        if (const mem_key *k = find_mem_key(p, (size_t)(colon - p))) {
            // As strtoul: no digits read as 0.
            const char *q = colon + 1;
            uint64_t v = 0;
            // The result is ignored because v is already 0: "MemFree:" and "Buffers: -3 kB" both
            // store 0.
            read_u64(q, le, &v);
            // Amounts stop at the largest value instead of wrapping as the counters do:
            // 99999999999 is stored as 4294967295.
            uint32_t amount = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
            memcpy(reinterpret_cast<char *>(out) + k->offset, &amount, sizeof amount);
        }
        p = le + 1;
    }
}

} // namespace zarn_procfs
