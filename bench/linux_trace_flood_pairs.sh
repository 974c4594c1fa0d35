#!/usr/bin/env bash
# Paired runs of the flood benchmark: linux_trace's row, then perf record's,
# RUNS times (default 7), one iteration each; medians with their spread
# (min-max) of the load's lost records and the load's CPU time.
# Usage: bench/linux_trace_flood_pairs.sh BUILD_DIR [N [PAGES]]
# (default 1000000 16).  LOAD_CPU and TOOL_CPU pin the load and the tool
# (linux_trace's reader, perf record) to those cores (default: unpinned).
set -u
build=${1:?usage: linux_trace_flood_pairs.sh BUILD_DIR [N [PAGES]]}
n=${2:-1000000}
pages=${3:-16}
runs=${RUNS:-7}
bench=$build/bench/linux_trace_flood_bench
[ -x "$bench" ] || { echo "linux_trace_flood_pairs: $bench is not built" >&2; exit 1; }
pin=()
[ -n "${TOOL_CPU:-}" ] && pin=(taskset -c "$TOOL_CPU")
[ -n "${LOAD_CPU:-}" ] && export FLOOD_LOAD_CPU=$LOAD_CPU
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((i = 0; i < runs; i++)); do
    for row in LinuxTraceFlood PerfRecordFlood; do
        "${pin[@]}" "$bench" --benchmark_filter="BM_$row/$n/$pages/" --benchmark_min_time=1x \
            --benchmark_format=json 2>/dev/null >>"$out" || { echo "linux_trace_flood_pairs: $row failed" >&2; exit 1; }
    done
done
python3 - "$out" "$n" "$pages" "${LOAD_CPU:-any}" "${TOOL_CPU:-any}" <<'PY'
import json, re, statistics, sys
text = open(sys.argv[1]).read()
rows = {}
for doc in re.split(r'(?m)^(?=\{)', text):
    if not doc.strip():
        continue
    for b in json.loads(doc)["benchmarks"]:
        if "error_occurred" in b and b["error_occurred"]:
            print(b["name"], "skipped:", b.get("error_message", ""))
            continue
        rows.setdefault(b["name"].split("/")[0], []).append(b)
print("N=%s pages=%s load core %s, tool core %s" % tuple(sys.argv[2:6]))
for name, bs in rows.items():
    for key in ("lost", "kernel_lost", "load_cpu_s"):
        v = sorted(b[key] for b in bs)
        print("%-20s %-12s median %12.1f  min %12.1f  max %12.1f  (%d runs)" % (name, key, statistics.median(v), v[0], v[-1], len(v)))
PY
