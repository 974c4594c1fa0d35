# An ostimer ticking every 100 ms drives procfs over the machine's /proc;
# every sample goes into the stream file $1.
create ostimer as tick
set interval 100000
create procfs as proc
create file_stream_writer as rec
set filename $1
connect tick to proc
connect proc to rec
