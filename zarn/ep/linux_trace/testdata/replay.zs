# Replays a recorded stream file ($1) into a print; the run ends at its end.
create file_stream_reader as replay
set filename $1
create print
connect replay to print
