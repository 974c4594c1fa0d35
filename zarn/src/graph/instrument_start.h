// What the instrument's start tells the processors of the library.
#ifndef ZARN_GRAPH_INSTRUMENT_START_H
#define ZARN_GRAPH_INSTRUMENT_START_H

#include <zarn/zarn_ep.h>

extern "C" {

// 1 while a start of ins is starting its instances, so that a processor
// can leave what a failed start must not undo until the start has
// succeeded; else 0.  The lock held.
int zarn_instrument_starting(const zarn_instrument *ins);

// Called, the lock held, when a start of ins has started every instance.
typedef void (*zarn_instrument_start_listener)(zarn_instrument *ins);
// Adds a listener once; ZARN_ERR_UNAVAILABLE when the table is full.
int zarn_instrument_add_start_listener(zarn_instrument_start_listener listener);

}

#endif
