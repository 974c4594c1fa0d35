#!/bin/sh
# zarn-service-host: prints the port it listens on, answers a TCF peer on
# it, refuses bad options and ends cleanly on SIGTERM.
set -u
HOST="$ZARN_BIN/utils/zarn-service-host"
fails=0
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }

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
        python3 - "$port" >"$dir/reply" <<'PY' || fail "TCF exchange"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b'E\0Locator\0Hello\0["Locator"]\0\x03\x01C\0' b'1\0Zarn\0listEps\0\x03\x01')
buf = b""
while buf.count(b"\x03\x01") < 2:
    d = s.recv(4096)
    if not d:
        break
    buf += d
print(buf.split(b"\x03\x01")[1].decode("latin-1"))
PY
        grep -q '"tcf_upload"' "$dir/reply" || fail "listEps reply: $(cat "$dir/reply")"
    fi
    ;;
esac
kill -TERM "$pid"
wait "$pid"
rc=$?
[ $rc -eq 0 ] || fail "SIGTERM: status $rc"

[ $fails -eq 0 ] || exit 1
echo "all zarn-service-host checks passed"
