# The software perf event of context switches with the task of each
# sample, into the stream file $1.
create linux_trace as trace
enable t[perf.context_switches] t[perf.context]
create file_stream_writer as rec
set filename $1
connect trace to rec
