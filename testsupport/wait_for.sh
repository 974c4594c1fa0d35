# Sourced by shell test helpers that define fail.
# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.  The
# bound is only there to end a test that would hang: a slow or busy machine
# must never reach it.  Past it, WHAT is counted as failed and the status
# is 1.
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
