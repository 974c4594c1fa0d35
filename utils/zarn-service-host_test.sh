#!/bin/sh
# zarn-service-host: prints the port it listens on, answers a TCF peer on
# it, refuses bad options and ends cleanly on SIGTERM.
set -u
HOST="$ZARN_BIN/utils/zarn-service-host"
fails=0
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }

# A peer's side over the host's port $1: its Hello, then listEps; prints
# the reply to listEps (after the host's Hello), fails if the host ends first.
list_eps() {
    python3 - "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b'E\0Locator\0Hello\0["Locator"]\0\x03\x01C\0' b'1\0Zarn\0listEps\0\x03\x01')
buf = b""
while buf.count(b"\x03\x01") < 2:
    d = s.recv(4096)
    if not d:
        sys.exit(1)
    buf += d
print(buf.split(b"\x03\x01")[1].decode("latin-1"))
PY
}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

$ZARN_EMU "$HOST" -x >/dev/null 2>"$dir/usage"
[ $? -eq 2 ] || fail "unknown option: status"
grep -q "trusted peers" "$dir/usage" || fail "usage names the -a caution"
grep -q "^  -U" "$dir/usage" || fail "usage names -U"

$ZARN_EMU "$HOST" -a 256.0.0.1 >/dev/null 2>&1
[ $? -eq 1 ] || fail "bad address: status"

# Nothing listens on port 1: the target cannot be reached.
$ZARN_EMU "$HOST" -t 127.0.0.1:1 >/dev/null 2>"$dir/target"
[ $? -eq 1 ] || fail "unreachable target: status"
grep -q "cannot connect" "$dir/target" || fail "unreachable target: message"

mkfifo "$dir/out"
$ZARN_EMU "$HOST" >"$dir/out" 2>"$dir/err" &
pid=$!
exec 3<"$dir/out"
read -r port <&3
case $port in
''|*[!0-9]*) fail "port line: '$port'" ;;
*)
    # The peer's side: its Hello, then listEps; the host's Hello and the
    # reply come back.
    if command -v python3 >/dev/null; then
        list_eps "$port" >"$dir/reply" || fail "TCF exchange"
        grep -q '"tcf_upload"' "$dir/reply" || fail "listEps reply: $(cat "$dir/reply")"
    fi
    ;;
esac
kill -TERM "$pid"
wait "$pid"
rc=$?
[ $rc -eq 0 ] || fail "SIGTERM: status $rc"

# A recording over TCF that meets a file-size limit (EFBIG with SIGXFSZ)
# or a FIFO whose reader has gone (EPIPE with SIGPIPE) fails alone: the
# host reports it and serves on.  $1: the writer's file.  Prints the
# status events' texts.
record_over_tcf() {
    python3 - "$1" "$dir/limit_events.txt" "$port" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.environ["ZARN_SRC"], "tcf", "client"))
from zarntcf import ZarnClient, connect
rec, events, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
ch = connect("127.0.0.1", port, timeout=120)
z = ZarnClient(ch)
cfg = z.config_create("limited")
tf, _ = z.ep_create(cfg, "text_file_provider", [["filename", events]])
w, _ = z.ep_create(cfg, "file_stream_writer", [["filename", rec]])
z.ep_connect(cfg, tf, w)
z.config_start(cfg)
z.wait_event("epStopped", cfg, tf, timeout=240)
# The last block is written by the delete.
z.config_delete(cfg)
z.list_configs()
z.wait_event("status", cfg, w, timeout=240)
for ev in z.events("status"):
    print(ev.error)
ch.close()
PY
}
if command -v python3 >/dev/null && command -v prlimit >/dev/null; then
    { echo 'type t S[fs.ev,v[x,i]]'; seq 1 20000 | sed 's/.*/event t [&]/'; } >"$dir/limit_events.txt"
    for case in "limit 20000 File too large" "limit 70000 File too large" "fifo 0 Broken pipe"; do
        # shellcheck disable=SC2086
        set -- $case
        reason="$3 $4"
        rm -f "$dir/lim_out" "$dir/rec"
        mkfifo "$dir/lim_out"
        if [ "$1" = fifo ]; then
            mkfifo "$dir/rec"
            # Its reader goes as soon as the writer has opened it.
            true <"$dir/rec" &
            $ZARN_EMU "$HOST" >"$dir/lim_out" 2>"$dir/lim_err" &
        else
            prlimit --fsize="$2" $ZARN_EMU "$HOST" >"$dir/lim_out" 2>"$dir/lim_err" &
        fi
        pid=$!
        exec 5<"$dir/lim_out"
        read -r port <&5
        record_over_tcf "$dir/rec" >"$dir/lim_status" 2>"$dir/lim_py" ||
            fail "$case: the exchange failed: $(tail -n 3 "$dir/lim_py") $(cat "$dir/lim_err")"
        kill -0 "$pid" 2>/dev/null || fail "$case: the host died"
        grep -q "cannot write \"$dir/rec\": $reason" "$dir/lim_status" ||
            fail "$case: no failure reported: $(cat "$dir/lim_status")"
        kill -TERM "$pid" 2>/dev/null
        wait "$pid"
        rc=$?
        [ $rc -eq 0 ] || fail "$case: status $rc"
        exec 5<&-
    done
fi

# The children of process $1, one a line.
children_of() {
    tr ' ' '\n' <"/proc/$1/task/$1/children" 2>/dev/null | grep .
}

# As pid 1 of a new pid namespace the host reaps every orphan that comes
# to it, and still ends on SIGTERM with its own status.
pid1_check() {
    if [ -n "${ZARN_EMU:-}" ]; then
        echo "skip: pid 1 check: a pid namespace under the emulator is not the host's own"
        return
    fi
    if ! command -v unshare >/dev/null || ! command -v nsenter >/dev/null; then
        echo "skip: pid 1 check: unshare or nsenter is missing"
        return
    fi
    ns="-pf --mount-proc"
    enter="-p"
    if [ "$(id -u)" -ne 0 ]; then
        ns="-Urpf --mount-proc"
        enter="-U -p --preserve-credentials"
    fi
    if ! unshare $ns true 2>/dev/null; then
        echo "skip: pid 1 check: this machine does not let us make a pid namespace (unshare $ns)"
        return
    fi
    mkfifo "$dir/ns_out"
    unshare $ns "$HOST" >"$dir/ns_out" 2>"$dir/ns_err" &
    upid=$!
    exec 4<"$dir/ns_out"
    read -r nsport <&4
    p1=""
    for _ in $(seq 100); do
        p1=$(children_of "$upid" | head -n 1)
        [ -n "$p1" ] && break
        sleep 0.1
    done
    if [ -z "$p1" ]; then
        fail "pid 1 check: no pid 1 under unshare"
        kill "$upid"
        return
    fi
    # Five orphans: their shell leaves at once, they end a little later.
    nsenter -t "$p1" $enter sh -c 'for i in 1 2 3 4 5; do sleep 3 & done; exit 0' >/dev/null 2>&1 ||
        fail "pid 1 check: nsenter"
    adopted=$(children_of "$p1" | wc -l)
    [ "$adopted" -ge 2 ] || fail "pid 1 check: the orphans did not come to pid 1 ($adopted children)"
    left=$adopted
    for _ in $(seq 300); do
        left=$(children_of "$p1" | wc -l)
        [ "$left" -le 1 ] && break
        sleep 0.1
    done
    [ "$left" -le 1 ] || fail "pid 1 check: orphans not reaped: $(children_of "$p1" | tr '\n' ' ')"
    if command -v python3 >/dev/null; then
        list_eps "$nsport" | grep -q '"tcf_upload"' || fail "pid 1 check: TCF exchange"
    fi
    kill -TERM "$p1"
    wait "$upid"
    rc=$?
    [ $rc -eq 0 ] || fail "pid 1 check: SIGTERM: status $rc ($(cat "$dir/ns_err"))"
    exec 4<&-
}
pid1_check

[ $fails -eq 0 ] || exit 1
echo "all zarn-service-host checks passed"
