// The card model as a boardsim model object:
//   model ksim_card.so [bar=<addr>] [len=<bytes>] [bus=<n>] [noiofpga]
//   card reg <win> <off> [<value>]    card cpint <bits>    card lpc <value>
//   card sem <reads>
#include "card.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> words(const char *s)
{
    std::vector<std::string> v;
    std::istringstream in(s ? s : "");
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
}

bool number(const std::string &s, unsigned long long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || errno)
        return false;
    *out = v;
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int sim_model_init(const char *args)
{
    card_config c;
    card_config_default(&c);
    for (const std::string &w : words(args)) {
        unsigned long long v = 0;
        size_t eq = w.find('=');
        std::string k = w.substr(0, eq);
        if (w == "noiofpga") {
            c.iofpga_present = 0;
        } else if (eq != std::string::npos && number(w.substr(eq + 1), &v) &&
                   (k == "bar" || k == "len" || k == "bus")) {
            if (k == "bar")
                c.iofpga_bar = v;
            else if (k == "len")
                c.iofpga_bar_len = v;
            else
                c.iofpga_bus = (uint8_t)v;
        } else {
            fprintf(stderr, "card: unknown option %s\n", w.c_str());
            return -22;
        }
    }
    return card_setup(&c);
}

extern "C" __attribute__((visibility("default"))) int sim_model_command(const char *cmd)
{
    std::vector<std::string> t = words(cmd);
    std::vector<unsigned long long> n;
    for (size_t i = 1; i < t.size(); i++) {
        unsigned long long v;
        if (!number(t[i], &v))
            return -22;
        n.push_back(v);
    }
    if (t.empty())
        return -22;
    if (t[0] == "reg" && (n.size() == 2 || n.size() == 3) && n[0] < CARD_NUM_WINDOWS &&
        n[1] < card_win_size((unsigned)n[0])) {
        if (n.size() == 3)
            card_reg_set((unsigned)n[0], (uint32_t)n[1], (uint32_t)n[2]);
        printf("win %llu off 0x%llx = 0x%08x\n", n[0], n[1], card_reg((unsigned)n[0], (uint32_t)n[1]));
        return 0;
    }
    if (t[0] == "cpint" && n.size() == 1) {
        card_cp_int_raise((uint32_t)n[0]);
        return 0;
    }
    if (t[0] == "lpc" && n.size() == 1) {
        card_lpc_error((uint32_t)n[0]);
        return 0;
    }
    if (t[0] == "sem" && n.size() == 1) {
        card_sem_idle_after((int)n[0]);
        return 0;
    }
    return -22;
}
