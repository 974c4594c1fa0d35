# Context switches as the scheduler tracepoint and as the software perf
# event, with process names, into the stream file $1.
create linux_trace as trace
enable t[sched.sched_switch] t[perf.context] t[zarn.timestamp]
enable t[perf.context_switches] t[perf.context] t[zarn.timestamp]
enable t[perf.comm] t[zarn.timestamp]
create file_stream_writer as rec
set filename $1
connect trace to rec
