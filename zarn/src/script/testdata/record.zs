# Records a short session: an ostimer ticking every 100 ms goes through a
# print into one stream file, the events of a text file provider into a
# second one (each writer takes the sources of one thread only).
# $1: the text file provider's command file; $2 and $3: the stream files.
create ostimer as tick
set interval 100000
create text_file_provider as text
set filename $1
create print as tick_print
create file_stream_writer as tick_rec
set filename $2
create file_stream_writer as text_rec
set filename $3
connect tick to tick_print
connect tick_print to tick_rec
connect text to text_rec
