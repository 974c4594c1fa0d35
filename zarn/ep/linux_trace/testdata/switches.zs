# Context switches as the scheduler tracepoint and as the software perf
# event, with process names, into the stream file $1.
create linux_trace as trace
enable t[sched.sched_switch] t[perf.context] t[zarn.timestamp]
enable t[perf.context_switches] t[perf.context] t[zarn.timestamp]
enable t[perf.comm] t[zarn.timestamp]
create file_stream_writer as rec
set filename $1
connect trace to rec
# Switches counted per task, printed at stop: by the name the scheduler
# tracepoint gives the task switched out, and by the process of the
# software event's sample.
create zarn_aggregator as per_task
table S[tasks,k[task,s]v[n,Q,n[zarn.SUM]]]
table S[pids,k[pid,I]v[n,Q,n[zarn.SUM]]]
action sched.sched_switch tasks[$1.prev_comm].n count
action perf.context_switches,perf.context pids[$2.pid].n count
action zarn.stop - snapshot
create print
connect trace to per_task
connect per_task to print
