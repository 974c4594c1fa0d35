// What instances share with the action lists of action_list.cpp.
#ifndef ZARN_GRAPH_ACTION_LIST_H
#define ZARN_GRAPH_ACTION_LIST_H

#include <zarn/zarn_ep.h>

// Whether the calling thread is itself running a dispatch on a list that
// its owner gave up, of the instrument's events: a wait for readers from
// there would wait for itself.  Lock held.
extern "C" bool zarn_event_action_list_own_given_up(const zarn_instrument *instrument);

// Whether a list still published, of the instrument's events, has an
// action for inst (its binding, or inst itself, as user data): a list its
// source has not rebuilt since inst was disconnected.  Lock held.
extern "C" bool zarn_event_action_list_reaches(zarn_ep_inst *inst);

#endif
