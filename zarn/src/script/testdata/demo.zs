# An ostimer ticking every half second and a text file provider, each
# feeding a print; $1 is the text file provider's command file.
create ostimer as tick
set interval 500000
create text_file_provider as text
set filename $1
create print as tick_print
create print as text_print
connect tick to tick_print
connect text to text_print
