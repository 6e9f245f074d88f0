#!/bin/bash
# Runs inside the machine packaging/tests/vm/run.sh boots, as root, with the host's source tree
# mounted at the same path.
#
# usage: guest.sh BUILD_DIR RELEASE_DIR
#   RELEASE_DIR/vm-test/guest.tests, when there, holds a regular expression (ctest -R): only the
#   tests whose names match it run, and no package walk. Under software emulation
#   (quorbi.accel=tcg on the kernel's command line) ctest's bound on each test is the number of
#   seconds in RELEASE_DIR/vm-test/guest.timeout.
# Writes its output to RELEASE_DIR/vm-test/guest.log and, at the end, one line to
# RELEASE_DIR/vm-test/guest.status: the kernel release, systemd's version, ctest's passed and
# failed counts, then test-system's passed and failed counts and its exit status.
set -uo pipefail
build=$1
release=$2
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
work="$release/vm-test"
accel=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^quorbi\.accel=//p')
tests=""
[ -f "$work/guest.tests" ] && tests=$(head -n 1 "$work/guest.tests")
timeout_option=()
if [ "$accel" = tcg ] && [ -s "$work/guest.timeout" ]; then
	timeout_option=(--timeout "$(head -n 1 "$work/guest.timeout")")
fi
exec >"$work/guest.log" 2>&1

kernel=$(uname -r)
systemd_version=$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')
echo "guest: Linux $kernel ($(uname -v)), systemd $systemd_version, $(nproc) CPUs"
echo "guest: $(findmnt -n -o TARGET,OPTIONS /run)"

# The tree's clients are installed setgid to the client group as the host numbers it, and the
# helper inside looks the group up by name: the name must have the host's number here too.
group=$(sed -n 's/^#define QUORBI_CLIENT_GROUP "\(.*\)"$/\1/p' "$build/generated/quorbi/BuildSettings.h")
if [ -n "$group" ] && [ "$group" != OFF ] && [ -e "$build/demo/Quorbi.app/Contents/MacOS/quorbi-helperctl" ]; then
	gid=$(stat -c %g "$build/demo/Quorbi.app/Contents/MacOS/quorbi-helperctl")
	if getent group "$group" >/dev/null; then
		groupmod -o -g "$gid" "$group"
	else
		groupadd -o -g "$gid" "$group"
	fi
	echo "guest: client group $group is gid $gid, as on the host"
fi

# 1. The suite, as `make test` runs it once the tree is built.
cd "$source_dir" || exit 1
ctest_start=$SECONDS
[ -z "$tests" ] || echo "guest: only the tests matching $tests"
[ ${#timeout_option[@]} -eq 0 ] || echo "guest: software emulation: each test may take up to ${timeout_option[1]} s"
ctest --preset dev -j "$(nproc)" "${timeout_option[@]}" ${tests:+-R "$tests"} 2>&1 | tee "$work/ctest.log"
echo "guest: ctest took $((SECONDS - ctest_start)) s"
# "N% tests passed, F tests failed out of T"
read -r ctest_failed ctest_total < <(sed -n 's/.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$work/ctest.log" | tail -n 1)
if [ -z "${ctest_total:-}" ]; then
	ctest_failed=1
	ctest_total=1
fi
ctest_passed=$((ctest_total - ctest_failed))

if [ -n "$tests" ]; then
	echo "$kernel $systemd_version $ctest_passed $ctest_failed 0 0 77" >"$work/guest.status"
	sync
	exit 0
fi

# 2. The package walk. Its work directory is on this machine's own disk (a container cannot be
# booted from a 9p tree); the cached container root is copied from the host's.
mkdir -p /var/tmp/system-test
for done in "$release"/system-test/root-*.done; do
	[ -f "$done" ] || continue
	root=${done%.done}
	[ -d "/var/tmp/system-test/${root##*/}" ] || cp -a "$root" /var/tmp/system-test/
	cp -a "$done" /var/tmp/system-test/
done
mount --bind /var/tmp/system-test "$release/system-test"
bash "$source_dir/packaging/tests/system/run.sh" "$release" 2>&1 | tee "$work/system.log"
system_status=${PIPESTATUS[0]}
# Its logs, on the host's side too: the machine's disk goes with the run.
mkdir -p "$work/system-test"
find /var/tmp/system-test -maxdepth 1 -type f -name '*.log' -exec cp {} "$work/system-test/" \;
echo "guest: the package walk's logs are in $work/system-test"
umount "$release/system-test"
read -r system_passed system_failed < <(sed -n 's/^test-system: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$work/system.log" | tail -n 1)

echo "$kernel $systemd_version $ctest_passed $ctest_failed ${system_passed:-0} ${system_failed:-0} $system_status" >"$work/guest.status"
sync
