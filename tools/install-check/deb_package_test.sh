# cpack -G DEB over the build tree: the package zarn holds the programs,
# libraries, headers, pkg-config file and package config under /usr, and
# the annotations file in /etc/zarn, marked as a configuration file.
# Arguments, name=value: cpack (the program), bindir, libdir, includedir
# (the GNU install folders), libzarn (the library's file name).
set -u
for a in "$@"; do
    case $a in
    cpack=*) cpack=${a#*=} ;;
    bindir=*) bindir=${a#*=} ;;
    libdir=*) libdir=${a#*=} ;;
    includedir=*) includedir=${a#*=} ;;
    libzarn=*) libzarn=${a#*=} ;;
    *) echo "deb_package_test: unknown argument $a" >&2; exit 2 ;;
    esac
done
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() { [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"; }

work=$ZARN_BIN/deb-package-check
rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" --config "$ZARN_BIN/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
set -- "$work"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: expected one package, got: $*" >&2; exit 1; }
deb=$1

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
for f in /usr/$bindir/zarn-script /usr/$libdir/$libzarn /usr/$libdir/libzarn.so \
    /usr/$libdir/libwopa.so /usr/$includedir/zarn/zarn_types.h /usr/$libdir/pkgconfig/zarn.pc \
    /usr/$libdir/cmake/zarn/zarnConfig.cmake /etc/zarn/perf.annotations; do
    grep -qxF ".$f" "$work/contents" || fail "not in the package: $f"
done
expect "files outside /usr and /etc/zarn" "" \
    "$(grep -v -e '^\./usr/' -e '^\./etc/zarn/' -e '^\./$' -e '^\./etc/$' "$work/contents")"
expect package zarn "$(dpkg-deb -f "$deb" Package)"
expect maintainer "zarn developers" "$(dpkg-deb -f "$deb" Maintainer)"
expect conffiles /etc/zarn/perf.annotations "$(dpkg-deb -I "$deb" conffiles)"

[ "$failures" -eq 0 ] || exit 1
echo ok
