# cpack -G DEB over the build tree: libzarn1 and libwopa1 hold the
# libraries in the multiarch folder, with their shlibs files and the
# ldconfig trigger; the package zarn holds the programs (the service host,
# zarn-tcf and boardsim among them), the manual pages, the guide and the
# annotations file in /etc/zarn, marked as a configuration file; zarn-dev
# holds the headers, the .so links, the pkg-config file and the package
# config.  Each has its copyright file and changelog, and every package
# passes lintian (where it is installed) with no error or warning.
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
[ $# -eq 4 ] || { echo "FAIL: expected four packages, got: $*" >&2; exit 1; }
run=$(ls "$work"/zarn_*.deb) dev=$(ls "$work"/zarn-dev_*.deb) lib=$(ls "$work"/libzarn1_*.deb) \
    wopa=$(ls "$work"/libwopa1_*.deb) ||
    { echo "FAIL: packages libzarn1, libwopa1, zarn and zarn-dev expected, got: $*" >&2; exit 1; }

dpkg-deb -c "$run" | awk '{ print $6 }' >"$work/run.contents"
dpkg-deb -c "$dev" | awk '{ print $6 }' >"$work/dev.contents"
dpkg-deb -c "$lib" | awk '{ print $6 }' >"$work/lib.contents"
dpkg-deb -c "$wopa" | awk '{ print $6 }' >"$work/wopa.contents"
case $libdir in
lib/*-linux-gnu) ;;
*) fail "library folder $libdir is not the multiarch one" ;;
esac
for f in /usr/$bindir/zarn-script /usr/$bindir/zarn-service-host /usr/$bindir/zarn-tcf \
    /usr/$bindir/boardsim \
    /usr/$libdir/zarn/boardctl.so /usr/$libdir/zarn/ksim_card.so /usr/share/zarn/python/zarntcf/__init__.py \
    /usr/share/man/man1/zarn-script.1.gz /usr/share/man/man1/boardsim.1.gz \
    /usr/share/doc/zarn/copyright /usr/share/doc/zarn/changelog.gz /usr/share/doc/zarn/guide.md \
    /etc/zarn/perf.annotations; do
    grep -qxF ".$f" "$work/run.contents" || fail "not in zarn: $f"
done
for f in /usr/$libdir/$libzarn /usr/$libdir/libzarn.so.1 /usr/share/doc/libzarn1/copyright \
    /usr/share/doc/libzarn1/changelog.gz; do
    grep -qxF ".$f" "$work/lib.contents" || fail "not in libzarn1: $f"
done
for f in /usr/$libdir/libwopa.so.1 /usr/share/doc/libwopa1/copyright /usr/share/doc/libwopa1/changelog.gz; do
    grep -qxF ".$f" "$work/wopa.contents" || fail "not in libwopa1: $f"
done
expect "libraries in zarn" "" "$(grep "^\./usr/$libdir/lib" "$work/run.contents")"
for f in /usr/$libdir/libzarn.so /usr/$libdir/libwopa.so /usr/$includedir/zarn/zarn_types.h \
    /usr/$libdir/pkgconfig/zarn.pc /usr/$libdir/cmake/zarn/zarnConfig.cmake \
    /usr/share/doc/zarn-dev/copyright /usr/share/doc/zarn-dev/changelog.gz; do
    grep -qxF ".$f" "$work/dev.contents" || fail "not in zarn-dev: $f"
done
expect "development files in zarn" "" \
    "$(grep -e '/include/' -e '/pkgconfig/' -e '/cmake/' -e "^\./usr/$libdir/lib[^/]*\.so\$" "$work/run.contents")"
expect "files of zarn-dev in zarn too" "" \
    "$(grep -v '/$' "$work/dev.contents" | grep -v '^\./usr/share/doc/zarn-dev/' |
        grep -xF -f - "$work/run.contents")"
expect "files outside /usr and /etc/zarn" "" \
    "$(cat "$work/run.contents" "$work/dev.contents" "$work/lib.contents" "$work/wopa.contents" |
        grep -v -e '^\./usr/' -e '^\./etc/zarn/' -e '^\./$' -e '^\./etc/$')"
expect package zarn "$(dpkg-deb -f "$run" Package)"
expect package zarn-dev "$(dpkg-deb -f "$dev" Package)"
expect package libzarn1 "$(dpkg-deb -f "$lib" Package)"
expect package libwopa1 "$(dpkg-deb -f "$wopa" Package)"
expect maintainer "zarn developers <zarn-developers@example.org>" "$(dpkg-deb -f "$run" Maintainer)"
version=$(dpkg-deb -f "$run" Version)
for p in "$dev" "$run"; do
    for l in libzarn1 libwopa1; do
        case $(dpkg-deb -f "$p" Depends) in
        *"$l (= $version)"*) ;;
        *) fail "$(dpkg-deb -f "$p" Package) does not depend on $l $version: $(dpkg-deb -f "$p" Depends)" ;;
        esac
    done
done
expect "libzarn1 shlibs" "libzarn 1 libzarn1 (>= $version)" "$(dpkg-deb -I "$lib" shlibs)"
expect "libwopa1 shlibs" "libwopa 1 libwopa1 (>= $version)" "$(dpkg-deb -I "$wopa" shlibs)"
for p in "$lib" "$wopa"; do
    expect "$(dpkg-deb -f "$p" Package) triggers" "activate-noawait ldconfig" "$(dpkg-deb -I "$p" triggers)"
done
expect conffiles /etc/zarn/perf.annotations "$(dpkg-deb -I "$run" conffiles)"
dpkg-deb -x "$run" "$work/run"
head -n 1 "$work/run/usr/share/doc/zarn/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright file is not in the Debian format"
dpkg-deb -x "$wopa" "$work/wopa"
expect "libwopa SONAME" libwopa.so.1 \
    "$(readelf -d "$work/wopa/usr/$libdir/libwopa.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"

# Debian's checks: any error or warning fails (informational tags do not).
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$run" "$dev" "$lib" "$wopa" >"$work/lintian.log" 2>&1 ||
        fail "lintian:
$(grep -v '^running with root privileges' "$work/lintian.log")"
else
    echo "lintian is not installed: the packages were not checked by it"
fi

[ "$failures" -eq 0 ] || exit 1
echo ok
