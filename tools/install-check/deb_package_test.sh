# cpack -G DEB over the build tree: the package zarn holds the programs
# (the service host, zarn-tcf and boardsim among them), the libraries in
# the multiarch folder, the manual pages, the guide and the annotations
# file in /etc/zarn, marked as a configuration file; zarn-dev holds the
# headers, the .so links, the pkg-config file and the package config.
# Each has its copyright file.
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
[ $# -eq 2 ] || { echo "FAIL: expected two packages, got: $*" >&2; exit 1; }
run=$(ls "$work"/zarn_*.deb) dev=$(ls "$work"/zarn-dev_*.deb) ||
    { echo "FAIL: packages zarn and zarn-dev expected, got: $*" >&2; exit 1; }

dpkg-deb -c "$run" | awk '{ print $6 }' >"$work/run.contents"
dpkg-deb -c "$dev" | awk '{ print $6 }' >"$work/dev.contents"
case $libdir in
lib/*-linux-gnu) ;;
*) fail "library folder $libdir is not the multiarch one" ;;
esac
for f in /usr/$bindir/zarn-script /usr/$bindir/zarn-service-host /usr/$bindir/zarn-tcf \
    /usr/$bindir/boardsim /usr/$libdir/$libzarn /usr/$libdir/libwopa.so.1 \
    /usr/$libdir/zarn/boardctl.so /usr/$libdir/zarn/ksim_card.so /usr/share/zarn/python/zarntcf/__init__.py \
    /usr/share/man/man1/zarn-script.1.gz /usr/share/man/man1/boardsim.1.gz \
    /usr/share/doc/zarn/copyright /usr/share/doc/zarn/guide.md /etc/zarn/perf.annotations; do
    grep -qxF ".$f" "$work/run.contents" || fail "not in zarn: $f"
done
for f in /usr/$libdir/libzarn.so /usr/$libdir/libwopa.so /usr/$includedir/zarn/zarn_types.h \
    /usr/$libdir/pkgconfig/zarn.pc /usr/$libdir/cmake/zarn/zarnConfig.cmake \
    /usr/share/doc/zarn-dev/copyright; do
    grep -qxF ".$f" "$work/dev.contents" || fail "not in zarn-dev: $f"
done
expect "development files in zarn" "" \
    "$(grep -e '/include/' -e '/pkgconfig/' -e '/cmake/' -e "^\./usr/$libdir/lib[^/]*\.so\$" "$work/run.contents")"
expect "files of zarn-dev in zarn too" "" \
    "$(grep -v '/$' "$work/dev.contents" | grep -vxF './usr/share/doc/zarn-dev/copyright' |
        grep -xF -f - "$work/run.contents")"
expect "files outside /usr and /etc/zarn" "" \
    "$(cat "$work/run.contents" "$work/dev.contents" |
        grep -v -e '^\./usr/' -e '^\./etc/zarn/' -e '^\./$' -e '^\./etc/$')"
expect package zarn "$(dpkg-deb -f "$run" Package)"
expect package zarn-dev "$(dpkg-deb -f "$dev" Package)"
expect maintainer "zarn developers" "$(dpkg-deb -f "$run" Maintainer)"
case $(dpkg-deb -f "$dev" Depends) in
*"zarn (= $(dpkg-deb -f "$run" Version))"*) ;;
*) fail "zarn-dev does not depend on this zarn: $(dpkg-deb -f "$dev" Depends)" ;;
esac
expect conffiles /etc/zarn/perf.annotations "$(dpkg-deb -I "$run" conffiles)"
dpkg-deb -x "$run" "$work/run"
head -n 1 "$work/run/usr/share/doc/zarn/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright file is not in the Debian format"
expect "libwopa SONAME" libwopa.so.1 \
    "$(readelf -d "$work/run/usr/$libdir/libwopa.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"

[ "$failures" -eq 0 ] || exit 1
echo ok
