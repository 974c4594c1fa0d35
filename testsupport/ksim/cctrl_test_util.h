// Helpers shared by the tests of boardctl and of the modules on top of it:
// a fresh simulated card, a child process per load, the captured debug
// lines and the card's access log.
#ifndef CCTRL_TEST_UTIL_H
#define CCTRL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ksim/sim.h>

#include "card.h"

namespace cctrl_test {

// A reload in a fresh process, as a real reload gets fresh module data.
// The body's gtest failures are printed by the child and fail the test.
template <class F>
void in_child(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // failures the parent had before the fork are not the child's
        const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int before = r->total_part_count();
        body();
        fflush(nullptr);
        for (int i = before; i < r->total_part_count(); i++)
            if (r->GetTestPartResult(i).failed())
                _exit(1);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child failed, status " << st;
}

inline void fresh_card(const card_config *cfg = nullptr)
{
    sim_reset();
    ASSERT_EQ(card_setup(cfg), 0);
}

inline card_config config()
{
    card_config c;
    card_config_default(&c);
    return c;
}

// Text after the "ERROR: func@ line: " prefix, which carries line numbers.
inline std::string body_of(const std::string &line)
{
    size_t at = line.find("@ ");
    if (at == std::string::npos)
        return line;
    size_t colon = line.find(": ", at);
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

inline std::vector<std::string> lines(const char *area, int elem)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < sim_plend_count(area, elem); i++)
        v.push_back(body_of(sim_plend_line(area, elem, i)));
    return v;
}

inline size_t count_lines(const char *area, int elem, const std::string &needle)
{
    size_t n = 0;
    for (const std::string &l : lines(area, elem))
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

inline bool has_line(const char *area, int elem, const std::string &needle)
{
    return count_lines(area, elem, needle) > 0;
}

inline bool has_printk(const char *needle)
{
    return sim_printk_find(0, needle) >= 0;
}

inline uint64_t phys(unsigned win, uint32_t off)
{
    return card_win_phys(win) + off;
}

// Accesses of the log since its last clear, at one address.
inline std::vector<sim_access> accesses_at(uint64_t addr)
{
    std::vector<sim_access> v;
    for (size_t i = 0; i < sim_log_count(); i++) {
        sim_access a;
        if (sim_log_get(i, &a) == 0 && a.addr == addr)
            v.push_back(a);
    }
    return v;
}

inline std::vector<sim_access> all_accesses()
{
    std::vector<sim_access> v;
    for (size_t i = 0; i < sim_log_count(); i++) {
        sim_access a;
        if (sim_log_get(i, &a) == 0)
            v.push_back(a);
    }
    return v;
}

} // namespace cctrl_test

#endif
