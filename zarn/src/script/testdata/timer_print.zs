create ostimer
set interval 1000
create print
connect ostimer to print
