# An OS timer ticking every 20 ms is counted by an aggregator; each time the
# count reaches 5 a snapshot goes to a stream file (and clears the count),
# and a last one goes at stop.  $1: the stream file.
create ostimer as tick
set interval 20000
create zarn_aggregator as count
table S[ticks,v[n,Q,n[zarn.SUM]]]
action zarn_ostimer.ostimer ticks.n count
action -f "ticks.n == 5" zarn_ostimer.ostimer - snapshot
action zarn.stop - snapshot
create file_stream_writer as rec
set filename $1
connect tick to count
connect count to rec
