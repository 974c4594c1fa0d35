# Memory-map changes from a command file kept as generations; each tick's
# snapshot takes the new ones as delta entries into a stream file.
# $1: the command file, $2: the stream file.
type S[mmap,v[op,I]v[space,Q]v[start,Q]v[len,Q]v[off,Q]v[file,s]]
type S[samp,v[pid,I]v[space,Q]]
type S[tick]
create text_file_provider as maps
set filename $1
create zarn_aggregator as mm
table t[zarn.mm_delta]
table S[gens,k[pid,I]v[gen,Q,n[zarn.SET]]]
action -f "$1.op == 0" mmap zarn.mm_delta mm_update "$1.space, $1.start, $1.len, $1.off, 0, $1.file"
action -f "$1.op == 1" mmap zarn.mm_delta mm_clone "$1.space, $1.start"
action samp gens[$1.pid].gen set mm_gen($1.space)
action tick - snapshot
create file_stream_writer as rec
set filename $2
connect maps to mm
connect mm to rec
