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

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; the
# bound only ends a test that would hang, a busy machine never reaches it.
wait_for() {
    wait_s=$1 wait_what=$2
    wait_limit=$(($(date +%s) + wait_s))
    shift 2
    until "$@"; do
        if [ "$(date +%s)" -gt "$wait_limit" ]; then
            fail "$wait_what: not within $wait_s s"
            return 1
        fi
        sleep 0.05
    done
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo ok
    exit 0
}
