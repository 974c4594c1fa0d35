# Counts a text file provider's events per key and prints one snapshot at
# stop: the number of events, the sum, the smallest and largest duration.
# $1: the command file.
type S[job,v[user,s]v[ms,q]]
create text_file_provider as jobs
set filename $1
create zarn_aggregator as per_user
table S[users,k[user,s]v[n,Q,n[zarn.SUM]]v[total,q,n[zarn.SUM]]v[lo,t[zarn.setval_q],n[zarn.MIN]]v[hi,t[zarn.setval_q],n[zarn.MAX]]]
action job users[$1.user].n count
action job users[$1.user].total sum $1.ms
action job users[$1.user].lo min $1.ms
action job users[$1.user].hi max $1.ms
action zarn.stop - snapshot
create print
connect jobs to per_user
connect per_user to print
