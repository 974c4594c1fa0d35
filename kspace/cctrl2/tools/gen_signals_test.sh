#!/bin/sh
# The checked-in signal lists are the generator's output: a hand edit of
# a list, or a generator change without regenerating, fails here.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$here/tools/gen_signals.py" "$out" >/dev/null
diff -r "$out" "$here/include/sig"
echo "signal lists match the generator"
