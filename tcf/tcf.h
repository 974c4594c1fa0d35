// The TCF agent layer, all of it.
#ifndef TCF_H
#define TCF_H

#include "tcf_alloc.h"
#include "tcf_channel_tcp.h"
#include "tcf_errors.h"
#include "tcf_events.h"
#include "tcf_json.h"
#include "tcf_pathmap.h"
#include "tcf_protocol.h"
#include "tcf_streams.h"
#include "tcf_trace.h"
#include "tcf_uuid.h"
#include "tcf_vstreams.h"

#endif
