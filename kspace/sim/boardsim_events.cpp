// The debug areas' binary history events as text: the management switch's
// events by name with their fields, any other event (or one whose length
// does not fit its layout) by id with its bytes.
#include "boardsim_events.h"

#include <stdio.h>
#include <string.h>

#include <ksim/sim.h>

namespace boardsim {

namespace {

// Little-endian fields, as the module writes them.
uint32_t u32_at(const uint8_t *p, size_t off) { return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | (uint32_t)p[off + 3] << 24; }
int32_t i32_at(const uint8_t *p, size_t off) { return (int32_t)u32_at(p, off); }

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string hex_bytes(const uint8_t *p, uint32_t len)
{
    std::string s;
    for (uint32_t i = 0; i < len; i++)
        s += fmt("%s%02x", i ? " " : "", p[i]);
    return s;
}

struct Layout {
    uint32_t id;
    const char *name;
    uint32_t len;
    std::string (*fields)(const uint8_t *p);
};

std::string no_fields(const uint8_t *) { return ""; }

std::string pkt_drop(const uint8_t *p)
{
    char name[51];
    memcpy(name, p + 4, 50);
    name[50] = 0;
    size_t n = strnlen(name, 50);
    while (n && name[n - 1] == ' ')
        name[--n] = 0;
    return fmt(" offset=0x%08x name=\"%s\" read_clear=%u value=%u prev=%u", u32_at(p, 0), name,
               (unsigned)(p[54] | p[55] << 8), u32_at(p, 56), u32_at(p, 60));
}

std::string fc_sts_change(const uint8_t *p)
{
    std::string q;
    for (int i = 0; i < 24; i++)
        q += fmt("%s%u", i ? "," : "", u32_at(p, 28 + 4 * i));
    return fmt(" status=0x%x fc_tx_cnt=%d port=%d slot=%d rx_cnt=%d tx_cnt_0=%d tx_b_cnt_0=%d", u32_at(p, 0),
               i32_at(p, 4), i32_at(p, 8), i32_at(p, 12), i32_at(p, 16), i32_at(p, 20), i32_at(p, 24)) +
           " tx_q_tc0_dsc=" + q + fmt(" rx_dsc=%u", u32_at(p, 124));
}

const Layout kLayouts[] = {
    {0x12E0000, "EOBCSW_INIT", 0, no_fields},
    {0x12E0001, "EOBCSW_FC_LEVEL", 4, [](const uint8_t *p) { return fmt(" level=%u", u32_at(p, 0)); }},
    {0x12E0002, "EOBCSW_PKT_DROP", 64, pkt_drop},
    {0x12E0003, "EOBCSW_SERDES_LOOP", 4, [](const uint8_t *p) { return fmt(" state=%u", u32_at(p, 0)); }},
    {0x12E0004, "EOBCSW_LINK_STATUS", 12,
     [](const uint8_t *p) { return fmt(" port=%d slot=%d status=%d", i32_at(p, 0), i32_at(p, 4), i32_at(p, 8)); }},
    {0x12E0005, "EOBCSW_READ_ERROR", 8,
     [](const uint8_t *p) { return fmt(" rc=%d addr=0x%x", i32_at(p, 0), u32_at(p, 4)); }},
    {0x12E0006, "EOBCSW_BMA_LEVEL", 12,
     [](const uint8_t *p) { return fmt(" val=%u prev=%u max=%u", u32_at(p, 0), u32_at(p, 4), u32_at(p, 8)); }},
    {0x12E0007, "EOBCSW_FC_STS_CHANGE", 128, fc_sts_change},
    {0x12E0008, "EOBCSW_PORT_ENABLE", 12,
     [](const uint8_t *p) { return fmt(" port=%d slot=%d state=%d", i32_at(p, 0), i32_at(p, 4), i32_at(p, 8)); }},
};

} // namespace

std::string decode_event(uint32_t id, const uint8_t *payload, uint32_t len)
{
    for (const Layout &l : kLayouts)
        if (l.id == id) {
            if (len != l.len)
                return fmt("%s (0x%x) len %u, not %u: ", l.name, id, len, l.len) + hex_bytes(payload, len);
            return fmt("%s (0x%x)", l.name, id) + l.fields(payload);
        }
    return fmt("event 0x%x len %u", id, len) + (len ? ": " + hex_bytes(payload, len) : "");
}

std::vector<std::string> event_lines(size_t from)
{
    std::vector<std::string> v;
    for (size_t i = from; i < sim_plend_event_total(); i++) {
        const char *area;
        uint32_t id, len;
        const void *p;
        if (sim_plend_event_at(i, &area, &id, &p, &len))
            break;
        v.push_back(std::string(area) + ": " + decode_event(id, (const uint8_t *)p, len));
    }
    return v;
}

} // namespace boardsim
