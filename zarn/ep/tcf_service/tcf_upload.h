// What the service asks of tcf_upload beyond its processor record.
#ifndef ZARN_TCF_UPLOAD_H
#define ZARN_TCF_UPLOAD_H

#include <zarn/zarn_ep.h>

// Before a configuration is deleted: a producer waiting for room in an
// upload's ring (a client that connected to the stream and does not read)
// is let go, and what it could not write is counted as not sent, so that
// stopping the producer cannot hang.
void tcf_upload_release_producers(zarn_instrument *instrument);

#endif
