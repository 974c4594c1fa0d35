// "card switch phy ..." in boardsim: PHY ids, cables and their faults,
// the SMI masters' handshake and the PHYs' test and reset latencies.
#include "phy_model.h"

#include <ksim/model.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" const char phy_model_help[] =
    "card switch phy id <master> <phy> <id>       the PHY's id (0: plain registers)\n"
    "card switch phy cable <master> <phy> <pair> normal|open|short|fail|mismatch [<metres>] [near]\n"
    "card switch phy raw <master> <phy> <pair> <value> [near]  a pair's result register\n"
    "card switch phy fail_runs <master> <phy> <n> the PHY's next n tests fail on every pair\n"
    "card switch phy runs <master> <phy>          cable tests started\n"
    "card switch phy latency none|[master=<n>] [reset=<n>] [test=<n>]  reads before done, -1 never\n";

namespace {

__attribute__((format(printf, 2, 3))) int fail(sim_model_reply *r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->error, sizeof r->error, fmt, ap);
    va_end(ap);
    return -EINVAL;
}

bool num(const char *s, long long lo, long long hi, long long *out)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

const char *const kKinds[] = {"normal", "open", "short", "fail", "mismatch"};

} // namespace

extern "C" int phy_model_command(const char *const *w, size_t n, struct sim_model_reply *r)
{
    std::string op = n ? w[0] : "";
    long long master, phy, pair, v;
    if (op == "latency") {
        if (n < 2)
            return fail(r, "latency needs none or name=value flags");
        if (n == 2 && !strcmp(w[1], "none")) {
            phy_model_master_latency(0);
            phy_model_reset_latency(0);
            phy_model_test_latency(0);
            return 0;
        }
        for (size_t i = 1; i < n; i++) {
            const char *eq = strchr(w[i], '=');
            std::string k = eq ? std::string(w[i], (size_t)(eq - w[i])) : std::string(w[i]);
            if (!eq || !num(eq + 1, -1, 1000000, &v))
                return fail(r, "bad flag %s (master, reset, test =<n>, -1 for ever)", w[i]);
            if (k == "master")
                phy_model_master_latency((int)v);
            else if (k == "reset")
                phy_model_reset_latency((int)v);
            else if (k == "test")
                phy_model_test_latency((int)v);
            else
                return fail(r, "unknown latency flag %s (flags: master reset test)", k.c_str());
        }
        return 0;
    }
    if (op != "id" && op != "cable" && op != "raw" && op != "fail_runs" && op != "runs")
        return fail(r, "phy id|cable|raw|fail_runs|runs|latency, not %s", op.c_str());
    if (n < 3 || !num(w[1], 0, 1, &master) || !num(w[2], 0, 31, &phy))
        return fail(r, "phy %s needs a master (0-1) and a PHY address (0-31)", op.c_str());
    if (op == "runs") {
        if (n != 3)
            return fail(r, "unexpected word %s", w[3]);
        unsigned runs = phy_model_runs((unsigned)master, (unsigned)phy);
        size_t len = strlen(r->text);
        snprintf(r->text + len, sizeof r->text - len, "phy %lld/%lld: %u cable tests\n", master, phy, runs);
        if (r->nvalues < SIM_MODEL_VALUES)
            r->value[r->nvalues++] = runs;
        return 0;
    }
    if (op == "id" || op == "fail_runs") {
        if (n != 4 || !num(w[3], op == "id" ? 0 : -1, op == "id" ? 0xffffffffLL : 1000000, &v))
            return fail(r, "phy %s needs one value", op.c_str());
        if (op == "id")
            phy_model_id((unsigned)master, (unsigned)phy, (uint32_t)v);
        else
            phy_model_fail_runs((unsigned)master, (unsigned)phy, (int)v);
        return 0;
    }
    if (n < 5 || !num(w[3], 0, 3, &pair))
        return fail(r, "phy %s needs a pair (0-3) and a result", op.c_str());
    size_t at = 5;
    int near = 0, rc;
    if (op == "raw") {
        if (!num(w[4], 0, 0xffff, &v))
            return fail(r, "result value must be a number from 0 to 0xffff, not %s", w[4]);
        if (at < n && !strcmp(w[at], "near"))
            near = 1, at++;
        if (at < n)
            return fail(r, "unexpected word %s", w[at]);
        rc = phy_model_cable_raw((unsigned)master, (unsigned)phy, (unsigned)pair, (uint16_t)v, near);
    } else {
        int kind = -1;
        for (int k = 0; k < 5; k++)
            if (!strcmp(w[4], kKinds[k]))
                kind = k;
        if (kind < 0)
            return fail(r, "cable must be normal, open, short, fail or mismatch, not %s", w[4]);
        long long metres = 0;
        if (at < n && strcmp(w[at], "near")) {
            if (!num(w[at], 0, 255, &metres))
                return fail(r, "metres must be a number from 0 to 255, not %s", w[at]);
            at++;
        }
        if (at < n && !strcmp(w[at], "near"))
            near = 1, at++;
        if (at < n)
            return fail(r, "unexpected word %s", w[at]);
        rc = phy_model_cable((unsigned)master, (unsigned)phy, (unsigned)pair, kind, (unsigned)metres, near);
    }
    return rc ? fail(r, "phy %s refused", op.c_str()) : 0;
}
