# zarn-cpu-hog-thread: usage and steps errors, the load it makes, and where
# its threads are bound.  $1: usage, load or affinity.
set -u
. "$(dirname "$0")/demo_test_lib.sh"
HOG=$DEMOS/zarn-cpu-hog-thread
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

case $1 in
usage)
    for args in "-x" "-n 1 -q"; do
        $EMU "$HOG" $args >"$tmp/out" 2>"$tmp/err"; rc=$?
        expect "usage rc ($args)" 1 "$rc"
        sed "s|@PROG@|$HOG|" "$TESTDATA/cpu_hog_thread_usage.txt" >"$tmp/want"
        cmp -s "$tmp/want" "$tmp/err" || fail "usage text ($args): $(cat "$tmp/err")"
        expect "usage stdout ($args)" "" "$(cat "$tmp/out")"
    done
    for n in 0 -3; do
        $EMU "$HOG" -n $n -t 1 >"$tmp/out" 2>"$tmp/err"; rc=$?
        expect "steps rc ($n)" 1 "$rc"
        printf '%s: invalid number of steps; must be > 0\n' "$HOG" >"$tmp/want"
        cmp -s "$tmp/want" "$tmp/err" || fail "steps text ($n): $(cat "$tmp/err")"
    done
    ;;
load)
    # One busy thread at loads 0, 0.5 and 1 for a second each: about 1.5 s
    # of CPU time in at least 3 s (longer on a busy machine), then exit 0.
    # The busy part is wall-clock time, so a loaded machine gives less, down
    # to a small part of it; a thread that never sleeps gives 3 s.
    start=$(date +%s%N)
    $EMU "$HOG" -n 2 -t 3 -N 2; rc=$?
    end=$(date +%s%N)
    expect "load rc" 0 "$rc"
    ms=$(((end - start) / 1000000))
    [ "$ms" -ge 2900 ] || fail "ran ${ms} ms, expected at least 3000"
    # The second line of times: the children's user and system time.
    times >"$tmp/times"
    cpu=$(sed -n 2p "$tmp/times" | awk '{
        t = 0
        for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
        printf "%d", t * 1000 }')
    echo "CPU time ${cpu} ms in ${ms} ms"
    [ "$cpu" -ge 50 ] && [ "$cpu" -le 2400 ] || fail "CPU time ${cpu} ms, expected about 1500"
    ;;
affinity)
    # Each creation moves the main thread on: with three threads it ends on
    # CPU 2 mod P, the second busy thread on CPU 1 mod P.  Nearly idle
    # threads (100 steps), for long enough to read them once they are there.
    P=$(getconf _NPROCESSORS_ONLN)
    $EMU "$HOG" -N 3 -n 100 -t 8 2>"$tmp/err" &
    pid=$!
    # The last creation is done once the main thread has moved, or the
    # program has said it cannot move threads.
    moved() {
        [ -s "$tmp/err" ] && return 0
        [ "$(ls /proc/$pid/task 2>/dev/null | wc -l)" -ge 3 ] || return 1
        [ "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$pid/task/$pid/status)" = $((2 % P)) ]
    }
    wait_for 120 "three threads" moved
    cat /proc/$pid/task/*/status >"$tmp/status"
    main=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$pid/task/$pid/status)
    threads=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "$tmp/status" | sort | tr '\n' ' ')
    if grep -q "ignoring failure to set cpu affinity" "$tmp/err"; then
        echo "skipped: this machine refuses single-CPU masks: $(cat "$tmp/err")"
    else
        expect "main thread CPU" $((2 % P)) "$main"
        if [ -z "$EMU" ]; then
            all=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
            want=$(printf '%s\n' "$all" $((1 % P)) $((2 % P)) | sort | tr '\n' ' ')
            expect "thread CPUs" "$want" "$threads"
        fi
    fi
    kill -0 $pid 2>/dev/null || fail "ended before its threads were read"
    wait $pid; rc=$?
    pid=
    expect "affinity rc" 0 "$rc"
    ;;
*)
    fail "unknown mode $1"
    ;;
esac
finish
