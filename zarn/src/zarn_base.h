// Everything of the library's ground floor.
#ifndef ZARN_BASE_H
#define ZARN_BASE_H

#include "zarn_allocator.h"
#include "zarn_array.h"
#include "zarn_atomic.h"
#include "zarn_bbuf.h"
#include "zarn_error.h"
#include "zarn_hashtbl.h"
#include "zarn_leb128.h"
#include "zarn_lock.h"
#include "zarn_log.h"
#include "zarn_ostream.h"
#include "zarn_status.h"

#endif
