#!/bin/sh
# Runs the examples of the user's guide as they stand: each "file NAME"
# block is written into one scratch folder, each "sh" block then runs
# there (in document order) with the programs of this tree on its PATH and
# must end with status 0 and nothing on standard error.  Blocks marked
# "needs-root-perf" run only as root outside the emulator.
set -u
GUIDE="$ZARN_SRC/doc/guide.md"
. "$ZARN_SRC/testsupport/script_test_lib.sh"

mkdir bin work
for p in zarn-script zarn-log-dump zarn-vt-tool zarn-leb-tool zarn-service-host; do
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${ZARN_EMU:-}" "$ZARN_BIN/utils/$p" >"bin/$p"
done
printf '#!/bin/sh\nexec python3 "%s" "$@"\n' "$ZARN_SRC/tcf/client/zarn-tcf" >bin/zarn-tcf
chmod +x bin/*
PATH="$T/bin:$PATH"
export PATH

# Splits the guide into blocks/NNN.file.NAME and blocks/NNN.sh[.needs-...].
mkdir blocks
awk -v dir=blocks '
    /^```/ && !inblock {
        info = substr($0, 4); n++
        split(info, w, " ")
        if (w[1] == "file") name = sprintf("%s/%03d.file.%s", dir, n, w[2])
        else if (w[1] == "sh") name = sprintf("%s/%03d.sh%s", dir, n, w[2] ? "." w[2] : "")
        else name = ""
        inblock = 1; next
    }
    /^```/ && inblock { inblock = 0; if (name) close(name); next }
    inblock && name { print > name }
' "$GUIDE"
[ -n "$(ls blocks)" ] || fail "no examples found in the guide"

ran=0
for b in blocks/*; do
    base=${b#blocks/}
    case $base in
    *.file.*)
        cp "$b" "work/${base#*.file.}"
        continue ;;
    *.sh.needs-root-perf)
        if [ -n "${ZARN_EMU:-}" ]; then
            echo "skipped $base: perf_event_open is not available under qemu-i386"
            continue
        fi
        if [ "$(id -u)" != 0 ]; then
            echo "skipped $base: perf events and tracepoints need root"
            continue
        fi
        # Its run time also bounds the opening of the perf events, which a
        # sanitizer slows past any window a reader would type.
        if [ -n "${ZARN_SANITIZE:-}" ]; then
            echo "skipped $base: a sanitized tree opens perf events too slowly for the example's run time"
            continue
        fi ;;
    *.sh) ;;
    *) fail "unknown block kind $base"; continue ;;
    esac
    ( cd work && sh -e "../$b" >"../$base.out" 2>"../$base.err" )
    rc=$?
    ran=$((ran + 1))
    # Samples of another tracer's perf events are reported, and no fault.
    grep -v '^skipping unregistered sample event [0-9]*$' "$base.err" >"$base.err-own"
    if [ "$rc" != 0 ] || [ -s "$base.err-own" ]; then
        fail "example $base (status $rc):
$(cat "$b")
--- standard output:
$(head -n 20 "$base.out")
--- standard error:
$(head -n 20 "$base.err")"
    fi
done
[ "$ran" -gt 5 ] || fail "only $ran examples ran"
finish "guide example"
