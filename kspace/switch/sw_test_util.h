// Helpers of mgmtswitch's tests: a card with the switch chip behind
// boardctl's MDIO master, the chip layer made ready, the module started
// and stopped, and the history events it recorded.
#ifndef SW_TEST_UTIL_H
#define SW_TEST_UTIL_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cctrl_test_util.h"
#include "mdio_model.h"
#include "switch_model.h"

#include "sw_test_api.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
int mgmtswitch_init_module(void);
void mgmtswitch_cleanup_module(void);
}

namespace sw_test {

inline const char *kArea = "EOBC Switch Driver";

// boardctl up on a fresh card whose slot register gives slotnum, the
// switch chip attached; violations captured.
inline void card(int slotnum = 8)
{
    cctrl_test::fresh_card();
    ASSERT_EQ(mdio_model_setup(), 0);
    ASSERT_EQ(switch_model_setup(), 0);
    card_reg_set(11, 0x8, (uint32_t)(slotnum + 1));
    sim_violation_capture(1);
    // the bus access log is read by few tests, and recording every access
    // of a long poll costs more than the access
    sim_log_enable(0);
    // a stuck chip's 10,000 polls of 1 ms each are waited out
    sim_busy_wait_limit(0);
    static const char *const order[] = {"smi_rmw_spin_lock", "smi_rw_spin_lock", "cctrl_mdio_lock", "reg_lock"};
    sim_lock_order(order, 4);
    ASSERT_EQ(init_module(), 0);
    ASSERT_EQ(sim_srv_fake(783, 0, nullptr, 0), 0);
    ASSERT_EQ(sim_srv_fake(785, 0, nullptr, 0), 0);
}

// The chip layer without bring-up: the packet-processor record and locks.
inline void layer()
{
    card();
    memset(PSSG_PP_Info, 0, sizeof(PSSG_PP_Info));
    PSSG_PP_Info[0] = gtDevInfo;
    PSS_PP_VALID = 1;
    driverHwCntlInit();
    switch_model_counts_clear();
}

inline void no_violations()
{
    for (size_t i = 0; i < sim_violation_count(); i++)
        ADD_FAILURE() << sim_violation_text(i);
}

// mgmtswitch (if started) and boardctl stopped.
inline void done()
{
    mgmtswitch_cleanup_module();
    cleanup_module();
    no_violations();
}

struct Event {
    uint32_t id;
    std::vector<uint8_t> bytes;
};

inline std::vector<Event> events(uint32_t id = 0)
{
    std::vector<Event> v;
    for (size_t i = 0; i < sim_plend_event_count(kArea); i++) {
        uint32_t eid = 0, len = 0;
        const void *p = nullptr;
        if (sim_plend_event(kArea, i, &eid, &p, &len) != 0 || (id && eid != id))
            continue;
        const uint8_t *b = static_cast<const uint8_t *>(p);
        v.push_back(Event{eid, std::vector<uint8_t>(b, b + len)});
    }
    return v;
}

inline uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// The calls of services 783/785 in order: (id, bitmap).
inline std::vector<std::pair<uint32_t, uint32_t>> notices()
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    size_t n = sim_srv_fake_log(0, nullptr, nullptr);
    for (size_t i = 0; i < n; i++) {
        uint32_t id = 0;
        uintptr_t d = 0;
        sim_srv_fake_log(i, &id, &d);
        v.emplace_back(id, (uint32_t)d);
    }
    return v;
}

inline std::string proc(const char *path, size_t chunk = 0)
{
    static char out[1 << 17];
    long n = sim_proc_read(path, out, sizeof out, chunk);
    if (n < 0)
        return "ERR " + std::to_string(n);
    return std::string(out, std::min((size_t)n, sizeof out - 1));
}

inline long proc_write(const char *path, const std::string &s)
{
    return sim_proc_write(path, s.data(), s.size());
}

inline std::string slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "missing " + path;
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

} // namespace sw_test

#endif
