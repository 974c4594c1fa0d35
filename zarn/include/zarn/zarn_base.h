// Everything of the library's ground floor.
#ifndef ZARN_BASE_H
#define ZARN_BASE_H

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_array.h>
#include <zarn/zarn_atomic.h>
#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_hashtbl.h>
#include <zarn/zarn_leb128.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_log.h>
#include <zarn/zarn_ostream.h>
#include <zarn/zarn_status.h>

#endif
