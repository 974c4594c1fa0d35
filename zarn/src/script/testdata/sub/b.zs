create print as $1
create print as "$2"
