# sources a file relative to this directory
source sub/b.zs p1 "second arg"
create print as after
