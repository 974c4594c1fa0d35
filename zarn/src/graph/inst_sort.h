// What instances share with the sort of inst_sort.cpp.
#ifndef ZARN_GRAPH_INST_SORT_H
#define ZARN_GRAPH_INST_SORT_H

#include <zarn/zarn_ep.h>

// Takes inst out of its instrument's list; the list is then unsorted.
void zarn_ep_inst_unlink(zarn_ep_inst *inst);
// Appends inst at the tail of its instrument's list.
void zarn_ep_inst_append(zarn_ep_inst *inst);
// Sorts sources before sinks and settles every instance's contexts; added
// is the connection just made, if any.  0, or ZARN_ERR_CONNECTION when the
// graph cannot be sorted.
int zarn_ep_inst_sort(zarn_instrument *ins, zarn_ep_conn *added);

#endif
