#!/bin/sh
# usage: check-packages.sh BUILD_DIR
#
# What `make package` checks of the Debian packages it made in BUILD_DIR, before anything
# installs them:
#   1. lintian at -I -E --pedantic reports nothing but tags overridden with a reason in
#      packaging/debian/PACKAGE.lintian-overrides (an override that no longer matches is
#      itself reported);
#   2. every binary they hold is hardened (check-hardening.sh);
#   3. the examples the -dev package ships build against the unpacked packages alone, through
#      pkg-config (shared and static) and CMake's find_package, as an application's developer
#      builds them against the installed files.
set -eu

[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: check-packages.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
set -- "$build"/*.deb
[ -f "$1" ] || { echo "check-packages: no package in $build" >&2; exit 1; }

echo "check-packages: lintian $(lintian --version | sed 's/^Lintian v//') on $# packages"
lintian --fail-on error,warning,info,pedantic,experimental -I -E --pedantic --tag-display-limit 0 "$@" 2>&1 |
	grep -v '^running with root privileges is not recommended!$' || true
# The pipeline above only shows the tags; the verdict comes from lintian itself.
lintian --fail-on error,warning,info,pedantic,experimental -I -E --pedantic -q "$@" >/dev/null 2>&1 || {
	echo "check-packages: FAILED: lintian reports the tags above" >&2
	exit 1
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done
sh "$here/check-hardening.sh" "$root"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="$root/usr/lib/$multiarch"
examples="$root/usr/share/doc/quorbi-helper-dev/examples"
[ -f "$libdir/pkgconfig/quorbi-helper-client.pc" ] && [ -f "$libdir/cmake/QuorbiHelper/QuorbiHelperConfig.cmake" ] || {
	echo "check-packages: FAILED: no pkg-config or CMake package in /usr/lib/$multiarch" >&2
	exit 1
}
for variant in shared static; do
	tree="$root/build-c-$variant"
	cp -r "$examples/c" "$tree"
	make -s -C "$tree" PKG_CONFIG_PATH="$libdir/pkgconfig" \
		$( [ "$variant" = static ] && echo STATIC=1 ) >/dev/null
	[ -x "$tree/quorbi-example-c" ] || { echo "check-packages: FAILED: examples/c ($variant)" >&2; exit 1; }
done
cmake -S "$examples/cpp" -B "$root/build-cpp" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$root/build-cpp" >/dev/null
echo "check-packages: the -dev package's examples build against the unpacked packages (pkg-config shared and static, CMake)"
echo "check-packages: passed"
