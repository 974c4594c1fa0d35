// Expectations: checks of the last command's result, of the kernel's log
// lines and of the violations, each failure naming what was expected and
// what was found.
#include "boardsim_session.h"
#include "boardsim_events.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <ksim/sim.h>

namespace boardsim {

namespace {

// A number the way the scenario wrote its expectation: hex when it did.
std::string show(int64_t v, bool as_hex)
{
    char b[32];
    if (as_hex)
        snprintf(b, sizeof b, "0x%" PRIx64, (uint64_t)v);
    else
        snprintf(b, sizeof b, "%" PRId64, v);
    return b;
}

bool hexish(const std::string &s) { return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Every kernel log line: printk, debug areas, the failure log.
std::vector<std::string> log_lines()
{
    std::vector<std::string> v;
    for (size_t i = 0; i < sim_printk_count(); i++)
        v.push_back(sim_printk_text(i));
    for (size_t i = 0; i < sim_plend_all_count(); i++)
        v.push_back(sim_plend_all(i, nullptr, nullptr));
    for (size_t i = 0; i < sim_rekl_count(); i++)
        v.push_back(sim_rekl_text(i, nullptr, nullptr));
    return v;
}

std::string one_line(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    for (char &c : s)
        if (c == '\n')
            c = '|';
    return s;
}

} // namespace

void Session::cmd_expect(const std::vector<Word> &w)
{
    auto fail = [&](const std::string &what, const std::string &msg) {
        err("expect " + what + ": " + msg + (last.command.empty() ? "" : " (after '" + last.command + "')"));
    };
    auto text_arg = [&](size_t i, std::string *out) {
        if (i >= w.size()) {
            err("expect: quoted text missing");
            return false;
        }
        *out = w[i].text;
        return true;
    };
    if (w.size() < 2) {
        err("expect: what? (help expect)");
        return;
    }
    const std::string &k = w[1].text;
    bool negate = k == "no" && w.size() > 2 && !w[1].quoted;
    const std::string &kind = negate ? w[2].text : k;
    size_t at = negate ? 3 : 2;

    if (!w[1].quoted && kind == "rc") {
        if (!nargs(w, 2, 2))
            return;
        if (w[2].text == "stuck") {
            if (!last.stuck)
                fail("rc", "expected stuck, got " + (last.has_rc ? std::to_string(last.rc) : "no result"));
            else
                pending_ = false;
            return;
        }
        int64_t want;
        if (!number(w, 2, &want, "rc"))
            return;
        if (last.stuck)
            fail("rc", "expected " + std::to_string(want) + ", got stuck (a busy wait of " +
                           std::to_string(last.stuck_us) + " us)");
        else if (!last.has_rc)
            fail("rc", "expected " + std::to_string(want) + ", but the last command gives no rc");
        else if (last.rc != want)
            fail("rc", "expected " + std::to_string(want) + ", got " + std::to_string(last.rc));
        else
            pending_ = false;
        return;
    }
    if (!w[1].quoted && kind == "value") {
        if (w.size() < 3) {
            err("expect value <v>...");
            return;
        }
        for (size_t i = 2; i < w.size(); i++) {
            int64_t want;
            if (!number(w, i, &want, "value"))
                return;
            size_t n = i - 2;
            bool h = hexish(w[i].text);
            if (n >= last.values.size()) {
                fail("value", "expected " + w[i].text + " as value " + std::to_string(n + 1) + ", but '" +
                                  last.command + "' gave " + std::to_string(last.values.size()) + " value(s)");
                return;
            }
            if ((uint64_t)last.values[n] != (uint64_t)want) {
                fail("value", "expected " + show(want, h) + ", got " + show(last.values[n], h) +
                                  (w.size() > 3 ? " (value " + std::to_string(n + 1) + ")" : ""));
                return;
            }
        }
        return;
    }
    if (!w[1].quoted && (kind == "data" || kind == "buffer")) {
        size_t i = 2;
        const std::vector<uint8_t> *bytes = &last.data;
        std::vector<uint8_t> copy;
        std::string what = "data";
        if (kind == "buffer") {
            if (i >= w.size() || !buffers.find(w[i].text)) {
                err("expect buffer <name> [at <off>] <hex>: no such buffer");
                return;
            }
            UserBlock *b = buffers.find(w[i].text);
            copy.assign(b->data(), b->data() + b->size());
            bytes = &copy;
            what = "buffer " + w[i].text;
            i++;
        } else if (!last.has_data) {
            fail("data", "'" + last.command + "' has no record or buffer");
            return;
        }
        int64_t off = 0;
        if (i < w.size() && w[i].text == "at") {
            if (!number(w, i + 1, &off, "offset", 0, (int64_t)kMaxBuffer))
                return;
            i += 2;
        }
        std::vector<uint8_t> want;
        std::vector<bool> wild;
        if (i + 1 != w.size() || !parse_hex(w[i].text, &want, &wild) || want.empty()) {
            err("expect " + what + ": hex bytes (.. for any byte) expected");
            return;
        }
        if ((size_t)off + want.size() > bytes->size()) {
            fail(what, "expected " + std::to_string(want.size()) + " bytes at offset " + std::to_string(off) +
                           ", but there are " + std::to_string(bytes->size()) + ": " +
                           hex(bytes->data(), bytes->size()));
            return;
        }
        for (size_t j = 0; j < want.size(); j++)
            if (!wild[j] && (*bytes)[(size_t)off + j] != want[j]) {
                std::string exp;
                for (size_t q = 0; q < want.size(); q++)
                    exp += std::string(q ? " " : "") + (wild[q] ? ".." : hex(&want[q], 1));
                fail(what, "expected " + exp + ", got " + hex(bytes->data() + off, want.size()) + " at offset " +
                               std::to_string(off));
                return;
            }
        return;
    }
    int width = kind == "u8" ? 1 : kind == "u16" ? 2 : kind == "u32" ? 4 : kind == "u64" ? 8 : 0;
    if (!w[1].quoted && width) {
        int64_t off, want;
        if (!nargs(w, 3, 3) || !number(w, 2, &off, "offset", 0, (int64_t)kMaxBuffer) ||
            !number(w, 3, &want, "value"))
            return;
        if (!last.has_data) {
            fail(kind, "'" + last.command + "' has no record or buffer");
            return;
        }
        if ((size_t)off + width > last.data.size()) {
            fail(kind, "the record has " + std::to_string(last.data.size()) + " bytes, none at offset " +
                           std::to_string(off));
            return;
        }
        uint64_t got = 0;
        for (int j = width - 1; j >= 0; j--)
            got = got << 8 | last.data[(size_t)off + j];
        uint64_t mask = width == 8 ? ~0ull : ((1ull << (8 * width)) - 1);
        if (got != ((uint64_t)want & mask))
            fail(kind + " at " + std::to_string(off),
                 "expected " + show(want, hexish(w[3].text)) + ", got " + show((int64_t)got, hexish(w[3].text)));
        return;
    }
    if (!w[1].quoted && kind == "output") {
        std::string t;
        if (!text_arg(at, &t) || !nargs(w, at, at))
            return;
        bool found = last.output.find(t) != std::string::npos;
        if (found == negate)
            fail(std::string(negate ? "no " : "") + "output",
                 negate ? "\"" + t + "\" was printed" : "\"" + t + "\" not in: " + one_line(last.output));
        return;
    }
    if (!w[1].quoted && (kind == "log" || kind == "event")) {
        std::string t;
        if (!text_arg(at, &t))
            return;
        int64_t want = -1;
        if (!negate && w.size() == at + 3 && w[at + 1].text == "count") {
            if (!number(w, at + 2, &want, "count", 0))
                return;
        } else if (!nargs(w, at, at))
            return;
        size_t n = 0;
        std::string first;
        for (const std::string &l : kind == "log" ? log_lines() : event_lines(events_from()))
            if (l.find(t) != std::string::npos && n++ == 0)
                first = l;
        if (negate && n)
            fail("no " + kind, "found \"" + one_line(first) + "\"");
        else if (!negate && want < 0 && !n)
            fail(kind, (kind == "log" ? "no line has \"" : "no event has \"") + t + "\"");
        else if (!negate && want >= 0 && (int64_t)n != want)
            fail(kind, "expected " + std::to_string(want) + (kind == "log" ? " line(s)" : " event(s)") + " with \"" +
                           t + "\", found " + std::to_string(n));
        return;
    }
    if (!w[1].quoted && kind == "violation" && !negate) {
        std::string t;
        if (!text_arg(2, &t) || !nargs(w, 2, 2))
            return;
        size_t n = sim_violation_count();
        expected_violations.resize(n, false);
        for (size_t i = 0; i < n; i++)
            if (!expected_violations[i] && strstr(sim_violation_text(i), t.c_str())) {
                expected_violations[i] = true;
                return;
            }
        fail("violation", "none has \"" + t + "\"");
        return;
    }
    if (!w[1].quoted && kind == "elapsed" && !negate) {
        int64_t lo, hi = INT64_MAX;
        if (!nargs(w, 2, 3) || !number(w, 2, &lo, "minimum", 0) || (w.size() == 4 && !number(w, 3, &hi, "maximum", 0)))
            return;
        if ((int64_t)last.elapsed_us < lo || (int64_t)last.elapsed_us > hi)
            fail("elapsed", "expected " + std::to_string(lo) + (w.size() == 4 ? " to " + std::to_string(hi) : " or more") +
                                " us, took " + std::to_string(last.elapsed_us) + " us");
        return;
    }
    // the first form: a printk or debug-area line with the rest of the line
    std::string needle;
    for (size_t i = 1; i < w.size(); i++)
        needle += (i > 1 ? " " : "") + w[i].text;
    if (sim_printk_find(0, needle.c_str()) < 0 && sim_plend_find(nullptr, -1, needle.c_str()) < 0)
        err("expected line not found: " + needle);
}

} // namespace boardsim
