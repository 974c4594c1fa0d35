# Installs the build tree into a folder of its own, checks the layout, then
# builds the program in consumer/ against that install twice, through
# find_package(zarn) and through pkg-config, and runs both builds.
# Arguments, name=value: cxx (the tree's C++ compiler), generator, make
# (its build program), toolchain (the tree's toolchain file, or none),
# abi_flags (added to direct compiler calls), bindir, libdir, includedir
# (the GNU install folders), soname (of libzarn).
set -u
toolchain=none abi_flags=
for a in "$@"; do
    case $a in
    cxx=*) cxx=${a#*=} ;;
    generator=*) generator=${a#*=} ;;
    make=*) make=${a#*=} ;;
    toolchain=*) toolchain=${a#*=} ;;
    abi_flags=*) abi_flags=${a#*=} ;;
    bindir=*) bindir=${a#*=} ;;
    libdir=*) libdir=${a#*=} ;;
    includedir=*) includedir=${a#*=} ;;
    soname=*) soname=${a#*=} ;;
    *) echo "install_consumer_test: unknown argument $a" >&2; exit 2 ;;
    esac
done
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() { [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"; }
# Runs a step whose output is only of interest when it fails.
step() {
    name=$1; shift
    "$@" >"$work/$name.log" 2>&1 && return 0
    cat "$work/$name.log" >&2
    fail "$name"
    return 1
}

work=$ZARN_BIN/install-check
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
step install cmake --install "$ZARN_BIN" --prefix "$prefix" || exit 1

for f in $bindir/zarn-script $bindir/zarn-log-dump $bindir/zarn-vt-tool $bindir/zarn-leb-tool \
    $bindir/zarn-io-demo $bindir/zarn-cache-demo $bindir/zarn-cpu-hog-thread \
    $bindir/zarn-cpu-hog-fork $libdir/libzarn.so $libdir/$soname $libdir/libwopa.so \
    $includedir/zarn/zarn_types.h $libdir/pkgconfig/zarn.pc $libdir/cmake/zarn/zarnConfig.cmake \
    etc/zarn/perf.annotations; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
expect "libzarn SONAME" "$soname" \
    "$(readelf -d "$prefix/$libdir/libzarn.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
expect "annotations lines that are no comment" "" \
    "$(grep -v '^#' "$prefix/etc/zarn/perf.annotations" | grep -v '^[[:space:]]*$')"
# Private headers are not installed: a public one may not include them.
expect "quoted includes in public headers" "" \
    "$(grep -l '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$prefix/$includedir"/zarn/*.h)"
# Nothing installed may lead back into the build or source tree.
expect "build paths in package files" "" \
    "$(grep -rlF -e "$ZARN_BIN" -e "$ZARN_SRC" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig")"
for f in "$prefix/$bindir"/* "$prefix/$libdir"/lib*.so; do
    readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)' && fail "$f carries a run path"
done

consumer=$ZARN_SRC/tools/install-check/consumer
want='consumer.point:[x:3, y:-4, name:origin]
broken type: invalid value type string'
check_consumer() {
    how=$1 program=$2
    readelf -d "$program" | grep -q "(NEEDED).*\[$soname\]" || fail "$how: does not load $soname"
    out=$(${ZARN_EMU:-} "$program" 2>&1); rc=$?
    expect "$how: exit status" 0 "$rc"
    expect "$how: output" "$want" "$out"
}

set -- -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_MAKE_PROGRAM="$make"
[ "$toolchain" = none ] || set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
if step find_package-configure cmake -S "$consumer" -B "$work/find_package" -G "$generator" "$@" &&
    step find_package-build cmake --build "$work/find_package" -j 4; then
    expect "find_package: zarn_DIR" "zarn_DIR:PATH=$prefix/$libdir/cmake/zarn" \
        "$(grep '^zarn_DIR:' "$work/find_package/CMakeCache.txt")"
    check_consumer find_package "$work/find_package/zarn-consumer"
fi

# Only the installed zarn.pc is visible.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_PATH=
if flags=$(pkg-config --cflags --libs zarn) && pc_libdir=$(pkg-config --variable=libdir zarn); then
    mkdir -p "$work/pkg-config"
    # shellcheck disable=SC2086 # the flags are words
    step pkg-config-build "$cxx" $abi_flags -std=c++17 -Wall -Wextra -Werror \
        "$consumer/consumer.cpp" -o "$work/pkg-config/zarn-consumer" $flags \
        -Wl,-rpath,"$pc_libdir" &&
        check_consumer pkg-config "$work/pkg-config/zarn-consumer"
else
    fail "pkg-config zarn"
fi

[ "$failures" -eq 0 ] || exit 1
echo ok
