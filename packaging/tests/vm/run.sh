#!/bin/bash
# `make test-vm`: the test suite and the package walk on Debian 12's own kernel, in a virtual
# machine with 2 CPUs.
#
# usage: [QUORBI_VM_TESTS=REGEX] run.sh BUILD_DIR RELEASE_DIR
#   BUILD_DIR is the development tree `make build` built (its tests are run), RELEASE_DIR the
#   release tree `make package` built (its package is walked through by
#   packaging/tests/system/run.sh). Both lie inside this source tree, which the machine sees at
#   the same path.
#
# A Debian 12 machine is made with debootstrap from the mirror apt on this machine uses: Debian's
# kernel (linux-image-amd64) and its initramfs, systemd, and the packages of scripts/packages.txt
# and packaging/tests/system/packages.txt. Its disk image is kept in RELEASE_DIR/vm-test as a cache
# (a new one is made when those lists change). Each run boots a copy-on-write layer over it with
# qemu (KVM where the kernel boots under it, software emulation otherwise), with no network; the
# source tree is shared with it over 9p, read and written as root. Inside (guest.sh):
#   1. the suite the host built, as `make test` runs it (ctest, 2 jobs), without rebuilding;
#   2. `make test-system`'s walk of the package, with the container's Debian root taken from the
#      host's cache of it (RELEASE_DIR/system-test; made here first when there is none), since the
#      machine reaches no mirror.
# With QUORBI_VM_TESTS set, only the tests whose names match it, a regular expression as ctest -R
# takes it, run, and no package walk: a failing subset is run again in minutes instead of the
# whole run's half hour, e.g.
#   QUORBI_VM_TESTS='^(SdkExamples|FairShare)\.|LiveSidecarBound' make test-vm
# Under software emulation everything runs tens of times slower than on the host, so ctest's
# bound on each test is raised to QUORBI_VM_TEST_TIMEOUT seconds there (1200 unless set); the
# tests' own deadlines and the helper's stay what they are. The machine powers itself off when
# done; this script prints the kernel it ran, the counts of both, and a closing line with their
# sum.
#
# Exit status: 0 when every test and check passed, 1 when one failed, 77 when this machine cannot
# run it (not root, no qemu, no Debian mirror); the last line says which, and why.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
[ $# -eq 2 ] || { echo "usage: run.sh BUILD_DIR RELEASE_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
release=$(cd "$2" && pwd)
suite=bookworm
work="$release/vm-test"
# The whole run's bound; software emulation runs the suite in about 15 minutes.
vm_lifetime=3600
# How long a kernel has to print its first line under KVM before emulation is tried: it
# takes well under a second where KVM works, and some hosts' KVM never gets that far.
kvm_boot_seconds=30
memory_mib=4096

say() { printf 'test-vm: %s\n' "$*"; }

fatal() {
	printf 'test-vm: FAILED: %s\n' "$*" >&2
	printf 'test-vm: 0 passed, 1 failed\n'
	exit 1
}

skip() {
	printf 'test-vm: SKIPPED: %s\n' "$*" >&2
	printf 'test-vm: 0 passed, 0 failed, 1 skipped\n'
	exit 77
}

case "$build/" in "$source_dir"/*) ;; *) fatal "$build is not inside $source_dir, which is all the machine sees" ;; esac
case "$release/" in "$source_dir"/*) ;; *) fatal "$release is not inside $source_dir, which is all the machine sees" ;; esac
[ -f "$build/CTestTestfile.cmake" ] || fatal "no test tree in $build (run make build)"

# --- can this machine run it? -------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || skip "needs root: debootstrap makes the machine's root, and the shared tree is written as root"
sh "$source_dir/scripts/install-deps" "$source_dir/packaging/tests/vm/packages.txt" ||
	skip "cannot install qemu and debootstrap (see above)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"

read -r mirror keyring < <(python3 "$source_dir/packaging/tests/apt-mirror.py" "$suite" || true)
[ -n "${mirror:-}" ] || skip "apt's sources name no Debian mirror for $suite main"
case "$mirror" in http://* | https://*) ;; *) skip "apt's mirror for $suite ($mirror) is not an http(s) mirror debootstrap can use" ;; esac
[ "$keyring" != "-" ] && [ -f "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# --- the cached image ---------------------------------------------------------------------------

# What the machine is made of, and its runner (write_runner), make the cache's key.
# debootstrap lays out the base with systemd; apt inside it installs the rest, since debootstrap
# resolves neither alternatives nor virtual packages.
base="systemd,systemd-sysv,dbus,udev,kmod"
packages=$(cat "$source_dir/scripts/packages.txt" "$source_dir/packaging/tests/system/packages.txt" |
	grep -v '^#' | grep -v '^$' | sort -u | paste -sd' ' -)
packages="initramfs-tools linux-image-amd64 $packages"

# The unit that runs the shared tree's guest.sh once the machine has booted, then powers it off.
# The kernel's command line names the tree and the two build trees.
write_runner() {
	local root=$1
	cat >"$root/usr/local/sbin/quorbi-vm-run" <<'EOF'
#!/bin/sh
set -eu
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^quorbi\.$1=//p"; }
tree=$(arg tree)
mkdir -p "$tree"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose tree "$tree"
echo "quorbi-vm: running $tree/packaging/tests/vm/guest.sh" >/dev/ttyS0
exec bash "$tree/packaging/tests/vm/guest.sh" "$(arg build)" "$(arg release)"
EOF
	chmod 0755 "$root/usr/local/sbin/quorbi-vm-run"
	cat >"$root/etc/systemd/system/quorbi-vm-run.service" <<'EOF'
[Unit]
Description=Tests of the shared source tree
After=multi-user.target
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
Environment=HOME=/root LANG=C.UTF-8
ExecStart=/usr/local/sbin/quorbi-vm-run
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
EOF
	ln -sf /etc/systemd/system/quorbi-vm-run.service "$root/etc/systemd/system/multi-user.target.wants/quorbi-vm-run.service"
}

key=$( (printf '%s\n' "$suite" "$mirror" "$base" "$packages"; declare -f write_runner) | sha256sum | cut -c1-16)
image="$work/image-$key"
mkdir -p "$work" "$release/system-test"
if [ ! -f "$image.done" ]; then
	say "making a $suite machine with debootstrap from $mirror (cached in $image)"
	rm -rf "$work"/image-* "$work/root.partial"
	start=$SECONDS
	root="$work/root.partial"
	# apt runs in a mount namespace of its own, where the root's /proc, /sys and /dev are
	# mounted for it and vanish with it; no service starts in the root meanwhile.
	if ! timeout -k 30 1800 debootstrap --variant=minbase --include="$base" --keyring="$keyring" \
		"$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
		! printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" || ! chmod 0755 "$root/usr/sbin/policy-rc.d" ||
		! timeout -k 30 1800 unshare --mount --propagation private sh -c '
			mount -t proc proc "$0/proc" && mount -t sysfs sysfs "$0/sys" && mount --rbind /dev "$0/dev" &&
				exec chroot "$0" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
				apt-get install -y -q --no-install-recommends "$@"' "$root" $packages \
			>>"$work/debootstrap.log" 2>&1; then
		cp "$root/debootstrap/debootstrap.log" "$work/debootstrap-root.log" 2>/dev/null || true
		rm -rf "$root"
		timeout 30 python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read(1)' \
			"$mirror/dists/$suite/Release" >/dev/null 2>&1 || skip "the Debian mirror $mirror cannot be reached"
		tail -n 20 "$work/debootstrap.log" >&2
		fatal "debootstrap failed (logs: $work/debootstrap.log, $work/debootstrap-root.log)"
	fi
	rm -f "$root/usr/sbin/policy-rc.d"
	chroot "$root" apt-get clean
	echo quorbi-vm >"$root/etc/hostname"
	printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
	write_runner "$root"
	mkdir -p "$image.partial"
	vmlinuz=$(ls "$root"/boot/vmlinuz-* | head -n 1)
	initrd=$(ls "$root"/boot/initrd.img-* | head -n 1)
	[ -f "$vmlinuz" ] && [ -f "$initrd" ] || fatal "the machine's root has no kernel or initramfs in /boot"
	cp "$vmlinuz" "$image.partial/vmlinuz"
	cp "$initrd" "$image.partial/initrd.img"
	# Room for the container roots the package walk copies, and for the tests' files.
	size_mib=$(($(du -sm "$root" | cut -f1) + 6144))
	mke2fs -q -t ext4 -L quorbi-vm -d "$root" "$image.partial/disk.img" "${size_mib}M"
	rm -rf "$root"
	mv "$image.partial" "$image"
	touch "$image.done"
	say "machine made in $((SECONDS - start)) s"
fi

# The container root of the package walk: the machine reaches no mirror, so it takes the host's.
# A run of only some tests has no package walk, and needs none.
if [ -z "${QUORBI_VM_TESTS:-}" ] && ! ls "$release"/system-test/root-*.done >/dev/null 2>&1; then
	say "no cached container root in $release/system-test: making it with this machine's make test-system run"
	bash "$source_dir/packaging/tests/system/run.sh" "$release" || true
fi

# --- the run ------------------------------------------------------------------------------------

layer="$work/run.qcow2"
console="$work/console.log"
guest_log="$work/guest.log"
guest_status="$work/guest.status"
qemu=""

finish() {
	local status=$?
	[ -z "$qemu" ] || { kill "$qemu" 2>/dev/null || true; wait "$qemu" 2>/dev/null || true; }
	rm -f "$layer"
	exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

# boot ACCEL: starts the machine in the background (sets qemu).
boot() {
	local accel=$1 cpu=max
	[ "$accel" = kvm ] && cpu=host
	rm -f "$layer" "$console" "$guest_log" "$guest_status"
	qemu-img create -q -f qcow2 -F raw -b "$image/disk.img" "$layer"
	timeout -k 10 "$vm_lifetime" qemu-system-x86_64 -machine q35,accel="$accel" -cpu "$cpu" -smp 2 \
		-m "$memory_mib" -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
		-append "root=/dev/vda rw console=ttyS0 quorbi.tree=$source_dir quorbi.build=$build quorbi.release=$release quorbi.accel=$accel" \
		-drive file="$layer",if=virtio,format=qcow2 \
		-virtfs local,path="$source_dir",mount_tag=tree,security_model=passthrough,multidevs=remap,id=tree \
		-nic none -display none -monitor none -serial file:"$console" -no-reboot </dev/null 2>"$work/qemu.log" &
	qemu=$!
}

# shows SECONDS TEXT: true once the console shows the text, false when the machine stopped or
# the time ran out.
shows() {
	local deadline=$((SECONDS + $1))
	until grep -qF "$2" "$console" 2>/dev/null; do
		kill -0 "$qemu" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || return 1
		sleep 1
	done
}

# What the guest is to run (guest.sh reads it from the shared tree): the regular expression
# goes in a file, where any character it holds reaches ctest as it is.
rm -f "$work/guest.tests"
[ -z "${QUORBI_VM_TESTS:-}" ] || printf '%s\n' "$QUORBI_VM_TESTS" >"$work/guest.tests"
case "${QUORBI_VM_TEST_TIMEOUT:-1200}" in '' | *[!0-9]*) fatal "QUORBI_VM_TEST_TIMEOUT must be a number of seconds" ;; esac
printf '%s\n' "${QUORBI_VM_TEST_TIMEOUT:-1200}" >"$work/guest.timeout"

accel=tcg
if [ -w /dev/kvm ]; then
	boot kvm
	if shows "$kvm_boot_seconds" 'Linux version'; then
		accel=kvm
	else
		say "the kernel printed nothing under KVM within ${kvm_boot_seconds} s; emulating instead"
		kill "$qemu" 2>/dev/null || true
		wait "$qemu" 2>/dev/null || true
		cp "$console" "$work/console-kvm.log" 2>/dev/null || true
	fi
fi
[ "$accel" = kvm ] || boot tcg
if ! shows 900 'quorbi-vm: running'; then
	# qemu that ends before the kernel prints anything could not run the machine at all.
	if ! kill -0 "$qemu" 2>/dev/null && [ ! -s "$console" ]; then
		skip "qemu cannot run a machine here: $(tail -n 3 "$work/qemu.log" | tr '\n' ' ')"
	fi
	tail -n 30 "$console" >&2
	fatal "the machine did not boot under $accel (console: $console)"
fi
say "booted under $accel with 2 CPUs; the guest's output follows (also in $guest_log)"
until [ -e "$guest_log" ] || ! kill -0 "$qemu" 2>/dev/null; do sleep 1; done
tail -n +1 --pid="$qemu" -F "$guest_log" 2>/dev/null || true
vm_status=0
wait "$qemu" || vm_status=$?
qemu=""
[ -f "$guest_status" ] || { tail -n 30 "$console" >&2; fatal "the machine stopped (status $vm_status) before its tests finished (console: $console)"; }

# --- the counts ---------------------------------------------------------------------------------

# guest.status: the kernel, then ctest's passed/failed, then test-system's passed/failed/status.
read -r kernel systemd_version ctest_passed ctest_failed system_passed system_failed system_status <"$guest_status"
say "ran on Linux $kernel, systemd $systemd_version, 2 CPUs, $accel"
say "make test: $ctest_passed passed, $ctest_failed failed"
if [ "$system_status" -eq 77 ]; then
	say "make test-system: skipped (see above)"
else
	say "make test-system: $system_passed passed, $system_failed failed"
fi
passed=$((ctest_passed + system_passed))
failed=$((ctest_failed + system_failed))
[ "$system_status" -eq 0 ] || [ "$system_status" -eq 77 ] || [ "$system_failed" -gt 0 ] || failed=$((failed + 1))
printf 'test-vm: %d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ] || exit 1
