# A process whose /proc entry cannot be read still reports, under its pid.
# $1: san=<sanitizer of the build>.
set -u
san=${1#san=}
host=$ZARN_BIN/wopa/wopa-host
# Sanitizer runtimes and the emulator need /proc themselves.
if [ -n "$san" ] || [ -n "${ZARN_EMU:-}" ]; then
    echo "skipped: needs /proc"
    exit 0
fi
if ! unshare -m true 2>/dev/null; then
    echo "skipped: no mount namespaces here"
    exit 0
fi
out=$(unshare -m sh -c 'mount -t tmpfs none /proc && exec "$0" --gtest_filter=Wopa.UnreadableNameStillReports' "$host" 2>&1)
rc=$?
echo "$out"
[ "$rc" -eq 0 ] || exit 1
echo "$out" | grep -q "^\[       OK \] Wopa.UnreadableNameStillReports" || { echo "FAIL: not run"; exit 1; }
