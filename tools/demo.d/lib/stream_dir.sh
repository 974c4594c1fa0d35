# Sourced by the demo's steps: sets T to the folder for a step's stream
# files, kept in $ZARN_DEMO_DIR/<step>/ when it is set, else a temporary
# folder removed when the step ends.
if [ -n "${ZARN_DEMO_DIR:-}" ]; then
    T="$ZARN_DEMO_DIR/$(basename "$0" .sh)"
    mkdir -p "$T"
    echo "-- the stream files are kept in $T"
else
    T=$(mktemp -d)
    trap 'rm -rf "$T"' EXIT
fi
