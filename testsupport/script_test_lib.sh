# Sourced by the shell tests: a scratch folder, removed at exit, as the
# working folder; fail to count a failed check and go on; finish to end
# with the summary and status 1 when any check failed.
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
fails=0

fail() {
    echo "FAIL: $1"
    fails=$((fails + 1))
}

# finish WHAT
finish() {
    [ "$fails" -eq 0 ] || { echo "$fails check(s) of $1 failed"; exit 1; }
    echo "all $1 checks passed"
    exit 0
}
