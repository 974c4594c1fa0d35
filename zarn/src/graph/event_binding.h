// What instances share with the event bindings of event_binding.cpp.
#ifndef ZARN_GRAPH_EVENT_BINDING_H
#define ZARN_GRAPH_EVENT_BINDING_H

#include <zarn/zarn_ep.h>

// Gives up every binding of inst with its forwarding list and index map.
void zarn_ep_inst_release_bindings(zarn_ep_inst *inst);

#endif
