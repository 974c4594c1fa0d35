// The debug areas' binary history events as text lines (boardsim's hist
// command and "expect event").
#ifndef BOARDSIM_EVENTS_H
#define BOARDSIM_EVENTS_H

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace boardsim {

// "NAME (0xid) field=value ..." for the known layouts, else the id and bytes.
std::string decode_event(uint32_t id, const uint8_t *payload, uint32_t len);
// "area: decoded" for every event from index from on.
std::vector<std::string> event_lines(size_t from);

} // namespace boardsim
#endif
