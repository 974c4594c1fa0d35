#!/bin/sh
# The object of the loops built for BMI2 defines no code but
# zarn_slog::bmi2's functions for the rest of the program to link to: a
# weak or global copy of an inline function, built for BMI2, could be the
# copy the linker keeps for every caller, and fault on a CPU without it.
# Weak data (type information, the exception personality's pointer) is
# the same in every object.
# Usage: slog_codec_bmi2_symbols_test.sh ARCHIVE MEMBER
set -eu
command -v nm >/dev/null || { echo "no nm: skipped"; exit 0; }
syms=$(nm --defined-only "$1" | awk -v m="$2:" '/:$/ { here = ($0 == m); next } here && NF == 3')
[ -n "$syms" ] || { echo "no member $2 in $1"; exit 1; }
bad=$(echo "$syms" | awk '($2 == "T" && $3 !~ /^_ZN9zarn_slog4bmi2/) || $2 == "W" || $2 == "i"')
if [ -n "$bad" ]; then
    echo "code the portable callers could link to instead of their own:"
    echo "$bad"
    exit 1
fi
n=$(echo "$syms" | awk '$2 == "T"' | wc -l)
[ "$n" -gt 0 ] || { echo "no zarn_slog::bmi2 function defined"; exit 1; }
echo "ok: $n functions, no other code visible"
