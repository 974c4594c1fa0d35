# The recorded snapshots read back: their deltas rebuild the generations,
# which the current generation of each space shows at stop.
# $1: the stream file.
create file_stream_reader as replay
set filename $1
create zarn_aggregator as mm
table t[zarn.mm_delta]
table S[seen,k[space,Q]v[gen,Q,n[zarn.SET]],n[zarn.PERSISTENT]]
action zarn.mm_delta zarn.mm_delta mm_delta $1
action zarn_aggregator.aggregator seen[5].gen set mm_gen(5)
action zarn_aggregator.aggregator seen[6].gen set mm_gen(6)
action zarn_aggregator.aggregator - snapshot
create print
connect replay to mm
connect mm to print
