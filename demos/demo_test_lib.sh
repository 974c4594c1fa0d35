# Helpers of the demo shell tests.
EMU=${ZARN_EMU:-}
DEMOS=$ZARN_BIN/demos
TESTDATA=$(cd "$(dirname "$0")/testdata" && pwd)
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect NAME EXPECTED ACTUAL
expect() {
    if [ "$2" != "$3" ]; then
        fail "$1: expected [$2], got [$3]"
    fi
}

. "$(dirname "$0")/../testsupport/wait_for.sh"

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo ok
    exit 0
}
