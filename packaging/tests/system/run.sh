#!/bin/bash
# `make test-system`: the Debian package under a real systemd, walked through as an
# administrator and an ordinary user would.
#
# usage: run.sh BUILD_DIR
#   BUILD_DIR is the release tree `make package` built: its .deb, its demo stand-in sidecars,
#   its quorbi-codesign and the signing identity its package was signed with.
#
# A minimal Debian 12 root is made with debootstrap from the mirror apt on this machine uses and
# kept in BUILD_DIR/system-test as a cache (a new one is made when the package's dependencies
# change). Each run works on a fresh copy of it:
#   1. without a running systemd (systemd-nspawn running one command): the package is installed
#      with apt as the README says, which records the socket's enablement and starts nothing; the
#      stand-in sidecars, signed
#      like the package, go into the installed bundle and a stand-in client into /usr/local/bin
#      (the package installs none); an ordinary user is created;
#   2. the copy is booted with systemd-nspawn --boot (systemd as PID 1) and driven from here
#      with nsenter into its PID 1's namespaces, every command under a timeout: the socket
#      listens from boot, the first connection starts the helper, root and the user ask for the
#      version, bridge a pcap round trip, launch tun (its record lands in the user's directory,
#      owned by the user), get refusals with their exact texts; the helper's journal holds
#      exactly the lines of those requests; systemd-analyze security rates the unit as the
#      README says; a restart of the service and a reinstall (an upgrade's maintainer scripts)
#      restart the helper and keep the socket, ten crashes and ten restarts in a row leave it
#      serving; the signing tool and the client library install from packages of their own;
#      dpkg -r, a reinstall, dpkg -r and dpkg -P leave what the README says;
#   3. the container is powered off; no process of it and no mount of its root remains.
#
# Exit status: 0 when every check passed, 1 when one failed, 77 when this machine cannot run the
# test (not root, no namespaces, no Debian mirror); the last line says which, and why.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
[ $# -eq 1 ] || { echo "usage: run.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
suite=bookworm
user=alice
work="$build/system-test"
run="$work/run"
machine="quorbi-system-test-$$"
# The container's whole life, as a backstop should this script be killed before it stops it.
container_lifetime=1200

passed=0
failed=0
guard=""    # the timeout process that runs systemd-nspawn --boot
nspawn=""   # systemd-nspawn --boot itself
init=""     # the container's PID 1, as this machine sees it

say() { printf 'test-system: %s\n' "$*"; }

# Before anything is started: says what is wrong and ends the run.
fatal() {
	printf 'test-system: FAILED: %s\n' "$*" >&2
	printf 'test-system: 0 passed, 1 failed\n'
	exit 1
}

skip() {
	printf 'test-system: SKIPPED: %s\n' "$*" >&2
	printf 'test-system: 0 passed, 0 failed, 1 skipped\n'
	exit 77
}

ok() {
	passed=$((passed + 1))
	printf 'ok %d - %s\n' $((passed + failed)) "$1"
}

not_ok() {
	failed=$((failed + 1))
	printf 'not ok %d - %s\n' $((passed + failed)) "$1"
	shift
	local line
	for line in "$@"; do printf '%s\n' "$line" | sed 's/^/#   /'; done
}

# expect DESCRIPTION EXPECTED ACTUAL
expect() {
	if [ "$2" = "$3" ]; then
		ok "$1"
	else
		not_ok "$1" "expected:" "$2" "got:" "$3"
	fi
}

# Ends the run at once after a failure that leaves nothing sensible to check.
abort() {
	not_ok "$1" "${@:2}"
	exit 1
}

# --- the container ------------------------------------------------------------------------------

# inside SECONDS WHO SCRIPT [INPUT]: runs the shell script inside the booted container, as root or (WHO
# = the user) as the ordinary user with that user's environment, with INPUT on its standard input.
# Sets out, err (exactly as written) and status (124 when the time ran out).
inside() {
	local seconds=$1 who=$2 script=$3 input=${4-}
	local -a as=()
	[ "$who" = root ] || as=(setpriv --reuid="$who" --regid="$who" --init-groups --reset-env)
	status=0
	printf '%s' "$input" |
		timeout -k 5 $((seconds + 10)) \
			nsenter --target="$init" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
			/usr/bin/env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
			/usr/bin/timeout -k 5 "$seconds" "${as[@]}" /bin/sh -c "$script" \
			>"$work/out" 2>"$work/err" || status=$?
	out=$(cat "$work/out"; printf x) && out=${out%x}
	err=$(cat "$work/err"; printf x) && err=${err%x}
}

# offline SCRIPT: runs the shell script in the copy without booting it (no systemd is running).
offline() {
	timeout -k 10 300 systemd-nspawn --quiet --directory="$run" --machine="$machine" --register=no \
		--keep-unit --private-network --link-journal=no --console=pipe --as-pid2 \
		-- /bin/sh -c "$1" </dev/null
}

# wait_until SECONDS COMMAND...: true once the command succeeds, false when the time ran out.
wait_until() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		[ "$SECONDS" -lt "$deadline" ] || return 1
		sleep 0.2
	done
}

boot() {
	setsid timeout -k 30 "$container_lifetime" systemd-nspawn --quiet --directory="$run" \
		--machine="$machine" --boot --register=no --keep-unit --private-network --link-journal=no \
		--console=read-only >"$work/console.log" 2>&1 </dev/null &
	guard=$!
	find_init() {
		kill -0 "$guard" 2>/dev/null || return 0
		nspawn=$(pgrep -P "$guard" -x systemd-nspawn) || return 1
		init=$(pgrep -P "$nspawn" -x systemd) || return 1
	}
	if ! wait_until 30 find_init || [ -z "$init" ]; then
		abort "systemd-nspawn --boot starts systemd as the container's PID 1" "$(tail -n 20 "$work/console.log")"
	fi
	container_pidns=$(readlink "/proc/$init/ns/pid")
	container_mntns=$(readlink "/proc/$init/ns/mnt")
}

# Stops the container if it still runs: systemd is asked to halt (SIGTERM to nspawn does that),
# then, after a minute, everything is killed.
stop_container() {
	[ -n "$guard" ] || return 0
	if kill -0 "$guard" 2>/dev/null; then
		[ -z "$nspawn" ] || kill -TERM "$nspawn" 2>/dev/null || true
		if ! wait_until 60 container_gone; then
			kill -KILL -- "-$guard" 2>/dev/null || true
		fi
	fi
	wait "$guard" 2>/dev/null || true
	guard=""
}

container_gone() { ! kill -0 "$guard" 2>/dev/null; }

# Processes still in the container's PID or mount namespace, and mounts of the copy's tree.
leftovers() {
	local p ns
	for p in /proc/[0-9]*; do
		for ns in pid mnt; do
			case "$(readlink "$p/ns/$ns" 2>/dev/null)" in
			"$container_pidns" | "$container_mntns") printf 'process %s (%s)\n' "${p#/proc/}" "$(cat "$p/comm" 2>/dev/null)" ;;
			esac
		done
	done | sort -u
	grep -F " $run" /proc/self/mountinfo | sed 's/^/mount /' || true
}

finish() {
	local status=$?
	stop_container
	rm -f "$work/out" "$work/err"
	if [ "$failed" -eq 0 ] && [ "$status" -eq 0 ]; then
		rm -rf "$run"
	elif [ -d "$run" ]; then
		say "the container's tree is kept for inspection in $run (console: $work/console.log)"
	fi
	[ "$status" -eq 77 ] && exit 77
	[ "$failed" -eq 0 ] && [ "$status" -ne 0 ] && failed=1
	printf 'test-system: %d passed, %d failed\n' "$passed" "$failed"
	[ "$failed" -eq 0 ] || exit 1
}

# --- can this machine run it? -------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || skip "needs root: debootstrap and systemd-nspawn must create a Debian root and namespaces"
read -r inside_uid outside_uid count </proc/self/uid_map
[ "$inside_uid $outside_uid $count" = "0 0 4294967295" ] ||
	skip "runs in a user namespace (uid map: $inside_uid $outside_uid $count), where root cannot make a Debian root or boot it"
sh "$source_dir/scripts/install-deps" "$source_dir/packaging/tests/system/packages.txt" ||
	skip "cannot install debootstrap and systemd-container (see above)"
unshare --mount --pid --net --uts --ipc --fork --mount-proc true 2>/dev/null ||
	skip "this process may not create mount, PID and network namespaces, which systemd-nspawn needs"

# The mirror and keyring apt uses for the suite's main component.
read -r mirror keyring < <(python3 "$source_dir/packaging/tests/apt-mirror.py" "$suite" || true)
[ -n "${mirror:-}" ] || skip "apt's sources name no Debian mirror for $suite main"
case "$mirror" in http://* | https://*) ;; *) skip "apt's mirror for $suite ($mirror) is not an http(s) mirror debootstrap can use" ;; esac
[ "$keyring" != "-" ] && [ -f "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mirror_reachable() {
	timeout 30 python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read(1)' \
		"$mirror/dists/$suite/Release" >/dev/null 2>&1
}

# --- what is tested -----------------------------------------------------------------------------

debs=("$build"/quorbi-helper_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fatal "no single package in $build (run make package)"
deb=${debs[0]}
others=("$build"/quorbi-codesign_*_amd64.deb "$build"/libquorbi-helper-client[0-9]*_amd64.deb)
for file in "${others[@]}"; do [ -f "$file" ] || fatal "$file is missing (run make package)"; done
codesign="$build/bin/quorbi-codesign"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
signing_key=$(cache_value QUORBI_SIGNING_KEY)
signing_cert=$(cache_value QUORBI_SIGNING_CERT)
signing_chain=$(cache_value QUORBI_SIGNING_CHAIN)
socket_path=$(sed -n 's/^#define QUORBI_SOCKET_PATH "\(.*\)"$/\1/p' "$build/generated/quorbi/BuildSettings.h")
for file in "$codesign" "$signing_key" "$signing_cert" "$build/demo-sidecars/quorbinetcap" "$build/demo-sidecars/quorbitun"; do
	[ -f "$file" ] || fatal "$file is missing (run make package)"
done
[ -n "$socket_path" ] || fatal "no socket path in $build/generated/quorbi/BuildSettings.h"
readme_exposure=$(sed -n 's/.*rates the unit \*\*\([0-9.]*\) (.*/\1/p' "$source_dir/README.md")

# The packages' own dependencies (first alternatives, versions dropped) go into the root, since
# the container has no network: apt inside installs from the local files only.
depends=$(for file in "$deb" "${others[@]}"; do dpkg-deb -f "$file" Depends; echo ,; done |
	tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' | grep -v '^libquorbi-helper-client' |
	sort -u | paste -sd, -)
include="systemd,systemd-sysv,dbus,$depends"

# --- the cached root ----------------------------------------------------------------------------

mkdir -p "$work"
# What make package checked, checked again of the very files installed here.
if sh "$source_dir/packaging/tests/check-packages.sh" "$build" >"$work/check-packages.log" 2>&1; then
	ok "the packages pass lintian -I -E --pedantic (overrides with reasons only) and every binary is hardened"
else
	not_ok "the packages pass lintian -I -E --pedantic (overrides with reasons only) and every binary is hardened" \
		"$(tail -n 30 "$work/check-packages.log")"
fi
key=$(printf '%s\n' "$suite" minbase "$mirror" "$include" | sha256sum | cut -c1-16)
cache="$work/root-$key"
if [ ! -f "$cache.done" ]; then
	say "making a $suite root with debootstrap from $mirror (cached in $cache)"
	rm -rf "$work"/root-* "$cache.partial"
	start=$SECONDS
	if ! timeout -k 30 1200 debootstrap --variant=minbase --include="$include" --keyring="$keyring" \
		"$suite" "$cache.partial" "$mirror" >"$work/debootstrap.log" 2>&1; then
		rm -rf "$cache.partial"
		mirror_reachable || skip "the Debian mirror $mirror cannot be reached"
		tail -n 20 "$work/debootstrap.log" >&2
		fatal "debootstrap failed (log: $work/debootstrap.log)"
	fi
	mv "$cache.partial" "$cache"
	touch "$cache.done"
	say "root made in $((SECONDS - start)) s"
fi

# A container of an earlier run that is somehow still up would share the copy.
for p in /proc/[0-9]*; do
	if [ "$(readlink "$p/cwd" 2>/dev/null)" = "$run" ] || grep -qF " $run " "$p/mountinfo" 2>/dev/null; then
		fatal "process ${p#/proc/} still uses $run from an earlier run"
	fi
done
rm -rf "$run"
cp -a --reflink=auto "$cache" "$run"
trap finish EXIT
trap 'exit 1' INT TERM HUP

# --- 1. installed without a running systemd -----------------------------------------------------

# The helper's package depends on what the helper links, and on no library of the signing tool's.
helper_depends=$(dpkg-deb -f "$deb" Depends)
case "$helper_depends" in
*libcurl*) not_ok "the helper's package does not depend on libcurl" "Depends: $helper_depends" ;;
*) ok "the helper's package does not depend on libcurl" ;;
esac

# As the README installs it, from the directory make package wrote to.
mkdir -p "$run/root/build-release"
cp "$deb" "${others[@]}" "$run/root/build-release/"
cp "$deb" "$run/root/quorbi-helper.deb"
readme_install=$(sed -n 's/^    \(apt install \.\/build-release\/.*\.deb\)$/\1/p' "$source_dir/README.md")
[ -n "$readme_install" ] || fatal "the README shows no apt install ./build-release/... command"
if offline "cd /root && ${readme_install/apt install/apt install -y} && useradd --create-home --user-group --shell /bin/sh $user" \
	>"$work/offline.log" 2>&1; then
	ok "$readme_install, without a running systemd; user $user created"
else
	abort "$readme_install, without a running systemd; user $user created" "$(cat "$work/offline.log")"
fi
[ -L "$run/etc/systemd/system/sockets.target.wants/quorbi-helper.socket" ] &&
	ok "the socket's enablement is recorded without a running systemd" ||
	not_ok "the socket's enablement is recorded without a running systemd" "no link in /etc/systemd/system/sockets.target.wants"

# The stand-ins, signed like the package, in the installed bundle's Contents/Resources.
helper=$(sed -n 's/^ExecStart=//p' "$run/usr/lib/systemd/system/quorbi-helper.service")
bundle=${helper%/Contents/MacOS/quorbi-helper}
[ "$bundle" != "$helper" ] || abort "the unit starts the helper inside a bundle" "ExecStart=$helper"
mkdir -p "$work/sidecars"
for name in quorbinetcap quorbitun; do
	install -m 0755 "$build/demo-sidecars/$name" "$work/sidecars/$name"
	"$codesign" sign --key "$signing_key" --cert "$signing_cert" ${signing_chain:+--chain "$signing_chain"} \
		--identifier "io.quorbi.desktop.$name" "$work/sidecars/$name" >/dev/null
	install -D -m 0755 -o root -g root "$work/sidecars/$name" "$run$bundle/Contents/Resources/$name"
done
ok "stand-in sidecars signed and placed in $bundle/Contents/Resources"

# The package installs no client (SECURITY.md): the application brings its own. This build's
# quorbi-helperctl stands in for it, signed like the package as the application and installed as
# an application installs its client, root's, of the client group the package created, mode 2711,
# on the search path of root and the user.
install -m 0755 "$build/bin/quorbi-helperctl" "$work/quorbi-helperctl"
"$codesign" sign --key "$signing_key" --cert "$signing_cert" ${signing_chain:+--chain "$signing_chain"} \
	--identifier io.quorbi.desktop "$work/quorbi-helperctl" >/dev/null
client_group=$(sed -n 's/^#define QUORBI_CLIENT_GROUP "\(.*\)"$/\1/p' "$build/generated/quorbi/BuildSettings.h")
client_gid=$(awk -F: -v name="$client_group" '$1 == name { print $3 }' "$run/etc/group")
[ -n "$client_gid" ] || abort "the package created the client group $client_group" "no $client_group in /etc/group"
install -D -m 2711 -o root -g "$client_gid" "$work/quorbi-helperctl" "$run/usr/local/bin/quorbi-helperctl"
ok "the application's stand-in client signed and installed in /usr/local/bin (root:$client_group, 2711)"

# --- 2. booted ----------------------------------------------------------------------------------

boot
# Until the container's manager is up, systemctl fails with nothing on standard output; then it
# answers "initializing" or "starting" until the boot is done. Ask again until it has a real state.
system_state() {
	inside 10 root 'systemctl is-system-running 2>/dev/null'
	case "${out%$'\n'}" in "" | initializing | starting) return 1 ;; esac
}
wait_until 120 system_state || true
expect "the container boots with systemd as PID 1 and reaches a running system" "running" "${out%$'\n'}"
if [ "${out%$'\n'}" != running ]; then
	inside 30 root 'systemctl --failed --no-pager'
	printf '%s' "$out" | sed 's/^/#   /'
fi

inside 30 root "systemctl is-enabled quorbi-helper.socket; systemctl is-active quorbi-helper.socket; systemctl is-active quorbi-helper.service; stat -c '%a %F %U' '$socket_path' '${socket_path%/*}'"
expect "at boot the socket is enabled and listening (mode 0666, directory 0755), the helper not started" \
	"enabled
active
inactive
666 socket root
755 directory root
" "$out"

# As root, as in the README's first session.
inside 30 root 'quorbi-helperctl version'
expect "root: quorbi-helperctl version" "0 1
" "$status $out"
inside 30 root 'systemctl show -p Type -p ActiveState -p SubState -p NRestarts quorbi-helper.service'
expect "the first connection started the helper, which reported readiness" \
	"Type=notify
NRestarts=0
ActiveState=active
SubState=running
" "$out"

inside 30 root 'echo hello | quorbi-helperctl launch --bridge pcap $$'
root_pcap=${err%$'\n'}
expect "root: a pcap round trip through --bridge" "0 hello
" "$status $out"

# As an ordinary user: the vetting now examines a process of another uid.
inside 30 "$user" 'quorbi-helperctl version'
expect "$user: quorbi-helperctl version" "0 1
" "$status $out"

inside 30 "$user" 'printf "ping\npong\n" | quorbi-helperctl launch --bridge pcap $$'
user_pcap=${err%$'\n'}
expect "$user: a pcap round trip through --bridge" "0 ping
pong
" "$status $out"

inside 30 "$user" 'cd && mkdir -m 0755 pipes && echo $$ && quorbi-helperctl launch tun $$ quorbi0 127.0.0.1 1080 1500 0 "$HOME/pipes"'
user_shell=${out%%$'\n'*}
user_tun=${out#*$'\n'}
user_tun=${user_tun%$'\n'}
expect "$user: quorbi-helperctl launch tun prints the sidecar's pid" "0" "$status"
home=/home/$user
[ "$status" -eq 0 ] && [ -n "$user_tun" ] || user_tun=0
inside 30 root "while [ -e /proc/$user_tun ] && ! grep -q '^State:.*Z' /proc/$user_tun/status 2>/dev/null; do sleep 0.1; done
stat -c '%U:%G %a %F' $home/pipes/quorbi0.args && cat $home/pipes/quorbi0.args"
expect "$user: the tun stand-in recorded its arguments in the user's directory, owned by the user" \
	"$user:$user 644 regular file
$bundle/Contents/Resources/quorbitun
$user_shell
quorbi0
127.0.0.1
1080
1500
0
$home/pipes
" "$out"

inside 30 "$user" 'quorbi-helperctl launch vpn'
expect "$user: an unknown sidecar is refused with its exact text" "1 || Unknown sidecar id: vpn
quorbi-helperctl: valid sidecar ids: pcap, tun
" "$status |$out| $err"
inside 30 "$user" 'quorbi-helperctl launch tun $$ quorbi1 127.0.0.1 1080 1500 0 /home'
expect "$user: a pipe directory of another user's is refused with its exact text" \
	"1 || Invalid arguments: arg 6 (pipe directory) is not owned by the calling user
" "$status |$out| $err"

# The installed client is execute-only; a signed copy that is not installed so (root made it for
# the user) starts without the secure start and is turned away without a reply or a log line,
# and told why.
inside 30 "$user" 'cd && cp /usr/local/bin/quorbi-helperctl copy'
expect "$user: the installed client cannot be copied" "1" "$status"
inside 30 root "cp /usr/local/bin/quorbi-helperctl $home/copy && chown $user: $home/copy && chmod 0755 $home/copy"
inside 30 "$user" 'cd && ./copy version'
expect "$user: a signed copy in the user's home is turned away and told why" \
	"1 || quorbi-helperctl: the helper refused this program ($home/copy): its effective group is" \
	"$status |$out| ${err%%its effective group is*}its effective group is"
expected_journal="quorbi-helper: starting, vending Mach service io.quorbi.desktop.helper (version 1)
quorbi-helper: launched quorbinetcap (pid $root_pcap) [socketpair control channel]
quorbi-helper: launched quorbinetcap (pid $user_pcap) [socketpair control channel]
quorbi-helper: launched quorbitun (pid $user_tun) [external control channel]
quorbi-helper: launchSidecar(vpn) failed: Unknown sidecar id: vpn
quorbi-helper: launchSidecar(tun) failed: Invalid arguments: arg 6 (pipe directory) is not owned by the calling user
"
journal() {
	inside 10 root 'journalctl --boot --no-pager --output=cat _SYSTEMD_UNIT=quorbi-helper.service'
	[ "$(printf '%s' "$out" | wc -l)" -ge "$(printf '%s' "$expected_journal" | wc -l)" ]
}
wait_until 15 journal || true
expect "the helper's journal holds exactly one line per request, after its start line" "$expected_journal" "$out"

inside 60 root 'systemd-analyze security --no-pager quorbi-helper.service'
printf '%s' "$out" >"$work/security.txt"
exposure=$(printf '%s' "$out" | sed -n 's/.*Overall exposure level for quorbi-helper.service: \([0-9.]*\) .*/\1/p')
expect "systemd-analyze security rates the running unit as the README says (details in $work/security.txt)" \
	"$readme_exposure" "$exposure"

# --- restarts, crashes and an upgrade ----------------------------------------------------------

# The socket's invocation (a new one whenever the socket is restarted), the helper's pid, and the
# units' states.
units_now="systemctl show -p InvocationID --value quorbi-helper.socket; systemctl show -p MainPID --value quorbi-helper.service"
inside 30 root "$units_now"
socket_before=${out%%$'\n'*}
helper_before=$(printf '%s' "$out" | sed -n 2p)

inside 60 root "systemctl restart quorbi-helper.service && quorbi-helperctl version && $units_now"
expect "a restart of the service restarts the helper and keeps the socket listening" \
	"0 1 $socket_before changed" \
	"$status $(printf '%s' "$out" | sed -n 1p) $(printf '%s' "$out" | sed -n 2p) $(
		[ "$(printf '%s' "$out" | sed -n 3p)" != "$helper_before" ] && [ "$(printf '%s' "$out" | sed -n 3p)" != 0 ] && echo changed)"

# A stopped helper: the connection waits in the socket's backlog, which starts the helper for it.
inside 60 root "systemctl stop quorbi-helper.service && systemctl is-active quorbi-helper.service; quorbi-helperctl version"
expect "with the helper stopped, a connection waits in the socket's backlog and is served by a new helper" \
	"0 inactive
1
" "$status $out"

# A reinstall runs the maintainer scripts as an upgrade does.
inside 30 root "$units_now"
helper_before=$(printf '%s' "$out" | sed -n 2p)
inside 120 root "dpkg -i /root/quorbi-helper.deb >/dev/null && $units_now && quorbi-helperctl version"
expect "an upgrade (a reinstall) restarts the running helper and keeps the socket listening" \
	"0 $socket_before changed 1" \
	"$status $(printf '%s' "$out" | sed -n 1p) $(
		[ "$(printf '%s' "$out" | sed -n 2p)" != "$helper_before" ] && [ "$(printf '%s' "$out" | sed -n 2p)" != 0 ] && echo changed) $(
		printf '%s' "$out" | sed -n 3p)"

# Ten crashes and ten restarts, each followed by a request, within well under a minute: twenty
# starts, which must leave the socket and the helper serving.
inside 240 root 'for i in 1 2 3 4 5 6 7 8 9 10; do
	pid=$(systemctl show -p MainPID --value quorbi-helper.service)
	[ "$pid" != 0 ] && kill -9 "$pid" && while [ -e "/proc/$pid" ]; do sleep 0.05; done
	quorbi-helperctl version >/dev/null || echo "not served after crash $i"
done
for i in 1 2 3 4 5 6 7 8 9 10; do
	systemctl restart quorbi-helper.service && quorbi-helperctl version >/dev/null || echo "not served after restart $i"
done
systemctl is-active quorbi-helper.socket quorbi-helper.service
systemctl show -p Result --value quorbi-helper.socket
quorbi-helperctl version'
expect "ten kill -9s and ten restarts in a row leave the socket and the helper serving" \
	"0 active
active
success
1
" "$status $out"

# The signing tool and the client library come in packages of their own; the library's loader
# cache is brought up to date by dpkg's trigger.
inside 120 root 'cd /root && apt install -y ./build-release/quorbi-codesign_*.deb ./build-release/libquorbi-helper-client[0-9]*.deb >/dev/null 2>&1 &&
ldconfig -p | grep -c "libquorbi-helper-client.so.1 (" && quorbi-codesign --version | sed "s/ [0-9.]*$//" &&
quorbi-codesign verify --as-client /usr/local/bin/quorbi-helperctl'
expect "quorbi-codesign and libquorbi-helper-client1 install; verify --as-client accepts the client" \
	"0 1
quorbi-codesign (quorbi-helper)
/usr/local/bin/quorbi-helperctl: valid and satisfies the helper's client requirement: anchor apple generic and certificate leaf[subject.OU] = \"$(sed -n 's/^#define QUORBI_TEAM_ID "\(.*\)"$/\1/p' "$build/generated/quorbi/BuildSettings.h")\"
" "$status $out"

# --- the service's life under load: restarts, an upgrade, crashes, a stop ------------------------

source "$source_dir/packaging/tests/system/lifecycle.sh"

# --- removal, reinstall, purge ------------------------------------------------------------------

# What is left of the package: units and their state, the bundle, the tools, the socket, a helper.
# A purged package dpkg no longer knows, or knows only as not installed (the library's package
# recommends it), is "not installed" either way.
state="systemctl is-active quorbi-helper.socket quorbi-helper.service | paste -sd' ' -
systemctl is-enabled quorbi-helper.socket 2>&1 | head -n 1
dpkg-query -W -f='\${Status}\n' quorbi-helper 2>/dev/null | grep -v ' not-installed\$' || echo 'not installed'
ls -d /usr/lib/quorbi-helper /usr/bin/quorbi-helperctl /usr/lib/systemd/system/quorbi-helper.socket /usr/lib/systemd/system/quorbi-helper.service '$socket_path' 2>&1 | sed 's/^ls: cannot access .\(.*\).: No such file or directory$/no \1/'
for p in /proc/[0-9]*; do [ \"\$(readlink \$p/exe)\" = '$helper' ] && echo helper running \${p#/proc/}; done
find /etc /var/lib/systemd -name '*quorbi*' | sort"
gone="no /usr/lib/quorbi-helper
no /usr/bin/quorbi-helperctl
no /usr/lib/systemd/system/quorbi-helper.socket
no /usr/lib/systemd/system/quorbi-helper.service
no $socket_path"

# The application's own files go with the application.
rm -f "$run$bundle/Contents/Resources/quorbinetcap" "$run$bundle/Contents/Resources/quorbitun"
rmdir "$run$bundle/Contents/Resources"
inside 120 root 'dpkg -r quorbi-helper'
[ "$status" -eq 0 ] && ok "dpkg -r under a running systemd" || not_ok "dpkg -r under a running systemd" "$out$err"
inside 30 root "$state"
# The enablement stays behind, masked, so that a reinstall restores it.
expect "removed: socket stopped and masked, helper stopped, the package's files and socket gone" \
	"inactive inactive
masked
deinstall ok config-files
$gone
/etc/systemd/system/quorbi-helper.socket
/etc/systemd/system/sockets.target.wants/quorbi-helper.socket
/var/lib/systemd/deb-systemd-helper-enabled/quorbi-helper.socket.dsh-also
/var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/quorbi-helper.socket
/var/lib/systemd/deb-systemd-helper-masked/quorbi-helper.socket
" "$out"

inside 120 root 'dpkg -i /root/quorbi-helper.deb >/dev/null && systemctl is-active quorbi-helper.socket && quorbi-helperctl version'
expect "reinstalled: the socket is enabled and listening again, and serves" "0 active
1
" "$status $out"

inside 120 root 'dpkg -r quorbi-helper && dpkg -P quorbi-helper'
[ "$status" -eq 0 ] && ok "dpkg -r, then dpkg -P" || not_ok "dpkg -r, then dpkg -P" "$out$err"
inside 30 root "$state"
expect "purged: nothing of the package or its enablement is left" \
	"inactive inactive
Failed to get unit file state for quorbi-helper.socket: No such file or directory
not installed
$gone
" "$out"
inside 30 root 'quorbi-codesign --version >/dev/null && dpkg-query -W -f="\${Status}\n" quorbi-codesign libquorbi-helper-client1'
expect "the signing tool and the library stay, and work, without the helper's package" \
	"0 install ok installed
install ok installed
" "$status $out"

# --- 3. stopped ---------------------------------------------------------------------------------

inside 30 root 'systemctl poweroff' || true
if wait_until 90 container_gone; then
	nspawn_status=0
	wait "$guard" || nspawn_status=$?
	guard=""
	expect "the container powers off and systemd-nspawn ends cleanly" "0" "$nspawn_status"
else
	not_ok "the container powers off and systemd-nspawn ends cleanly" "still running after 90 s; killed"
	stop_container
fi
expect "nothing of the container is left: no process, no mount" "" "$(leftovers)"
