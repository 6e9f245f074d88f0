# The service's life under load, sourced by run.sh once the booted container serves (its
# functions and variables: inside, expect, ok, not_ok, wait_until, $user, $deb, $run, $work).
#
# Clients of the ordinary user loop `version` and a pcap round trip through `launch --bridge`
# while the service is restarted, its socket restarted, the package upgraded to a re-versioned
# copy and reinstalled, the helper killed with SIGKILL and the service stopped. After each event
# the checks are: no request failed or was answered wrong (after a SIGKILL, at most the requests
# then in flight, one per client, may fail); a pcap sidecar held open from before the first
# event still answers after the restarts and the upgrade; each sidecar sits in a scope of its own;
# ten SIGKILLs within a minute leave the socket serving; and the journal holds exactly one line
# per launch request.

lifecycle_clients=4
lifecycle_dir=/home/$user/lifecycle

# The client loops, as the user: one log line per request, "ok" or "FAIL" with what went wrong.
install -D -m 0755 /dev/stdin "$run/usr/local/lib/quorbi-load.sh" <<'EOF'
#!/bin/sh
# quorbi-load.sh CLIENTS DIR: loops until DIR/stop exists.
clients=$1 dir=$2
loop() {
	n=0
	while [ ! -e "$dir/stop" ]; do
		out=$(quorbi-helperctl version 2>"$dir/err-$1")
		if [ "$out" = 1 ]; then echo "version ok"; else echo "version FAIL ($out) $(cat "$dir/err-$1")"; fi
		out=$(echo "c$1-$n" | quorbi-helperctl launch --bridge pcap $$ 2>"$dir/err-$1")
		if [ "$out" = "c$1-$n" ]; then echo "pcap ok"; else echo "pcap FAIL ($out) $(cat "$dir/err-$1")"; fi
		n=$((n + 1))
	done >"$dir/client-$1.log"
}
i=0
while [ "$i" -lt "$clients" ]; do
	loop "$i" &
	i=$((i + 1))
done
wait
EOF

# The client lines so far: requests made, failures, the failures to connect among them (the
# request was never sent), and the pcap requests and their answers.
lifecycle_counts() {
	inside 30 root "cat $lifecycle_dir/client-*.log 2>/dev/null | awk '
		{ total++ } /FAIL/ { failed++ } /FAIL.*connect to/ { unconnected++ } /^pcap/ { pcap++ } /^pcap ok/ { pcap_ok++ }
		END { printf \"%d %d %d %d %d\\n\", total, failed, unconnected, pcap, pcap_ok }'"
	read -r lc_total lc_failed lc_unconnected lc_pcap lc_pcap_ok <<<"$out"
}

# The commonest failures so far, for a report.
lifecycle_failures() {
	inside 30 root "grep -h FAIL $lifecycle_dir/client-*.log | sort | uniq -c | sort -rn | head -n 5"
	printf '%s' "$out"
}

# Waits until every client has logged at least N more requests than it had.
lifecycle_progress() {
	local before=$1 more=$2
	lifecycle_counts
	[ "$lc_total" -ge $((before + more)) ]
}

lifecycle_serving() {
	inside 20 root 'quorbi-helperctl version'
	[ "$status $out" = "0 1
" ]
}

# The held capture: its input is a FIFO kept open by a process of its own, its output a file.
lifecycle_held_answers() {
	local line=$1
	inside 30 root "echo $line >>$lifecycle_dir/held.in; i=0
		while ! grep -qx $line $lifecycle_dir/held.out && [ \$i -lt 100 ]; do sleep 0.1; i=\$((i + 1)); done
		grep -x $line $lifecycle_dir/held.out"
	[ "$out" = "$line
" ]
}

# EVENT SCRIPT LOSSES [UNSENT]: runs the event under load and checks that at most LOSSES
# requests failed across it; with UNSENT, requests that could not even connect (the socket was
# gone) are counted apart and allowed.
lifecycle_event() {
	local event=$1 script=$2 losses=$3 unsent=${4-} before_total before_failed before_unconnected
	lifecycle_counts
	before_total=$lc_total
	before_failed=$lc_failed
	before_unconnected=$lc_unconnected
	inside 120 root "$script"
	[ "$status" -eq 0 ] || not_ok "$event: the event itself" "$out$err"
	wait_until 60 lifecycle_serving || not_ok "$event: the helper serves again" "$out$err"
	wait_until 60 lifecycle_progress "$before_total" $((lifecycle_clients * 4)) || true
	lifecycle_counts
	local lost=$((lc_failed - before_failed)) unconnected=$((lc_unconnected - before_unconnected)) note=""
	if [ -n "$unsent" ]; then
		lost=$((lost - unconnected))
		note=", $unconnected more could not connect while the socket was away"
	fi
	if [ "$lost" -le "$losses" ] && [ "$lc_total" -gt "$before_total" ]; then
		ok "$event under load: $((lc_total - before_total)) requests, $lost failed (at most $losses may)$note"
	else
		not_ok "$event under load: $((lc_total - before_total)) requests, $lost failed (at most $losses may)$note" \
			"$(lifecycle_failures)"
	fi
}

# The processes in sidecars' scopes now, one line each: what systemd shows, not its list of
# units, which in a container on a cgroup v1 host learns only later that a scope has emptied.
lifecycle_scopes='grep -l "^0::/quorbi.slice/quorbi-sidecars.slice/quorbi-sidecar-" /proc/[0-9]*/cgroup 2>/dev/null'

# A new helper counts the sidecars an earlier one left running against their person's bound.
lifecycle_counted_after_restart() {
	local bound=32 sidecar="$bundle/Contents/Resources/quorbinetcap"
	inside 120 root "i=1; while [ \$i -le $bound ]; do
			systemd-run --quiet --unit=quorbi-hold-\$i --uid=$user --gid=$user sh -c 'sleep 600 | quorbi-helperctl launch --bridge pcap 1 >/dev/null 2>&1'
			i=\$((i + 1))
		done
		i=0; while [ \$($lifecycle_scopes | wc -l) -lt $bound ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done
		$lifecycle_scopes | wc -l"
	expect "$bound sidecars of $user run, each in a scope of its own" "$bound" "${out%$'\n'}"
	inside 60 root 'systemctl restart quorbi-helper.service'
	inside 30 "$user" 'quorbi-helperctl launch pcap 1'
	expect "after a restart the new helper counts them: $user's next launch is over the bound" \
		"1 Failed to launch sidecar: posix_spawn($sidecar) failed: Resource temporarily unavailable" "$status ${err%%$'\n'*}"
	inside 60 root "systemctl stop 'quorbi-hold-*.service'
		i=0; while [ -n \"\$($lifecycle_scopes)\" ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done
		$lifecycle_scopes"
	expect "once they have been let go, none of them runs" "" "$out"
	inside 30 "$user" 'echo again | quorbi-helperctl launch --bridge pcap 1'
	expect "and $user's places are given back" "0 again" "$status ${out%$'\n'}"
}

lifecycle_walk() {
	local launched_before failed_before sidecar_lines next_deb
	lifecycle_counted_after_restart
	inside 10 root 'journalctl --no-pager --output=cat _SYSTEMD_UNIT=quorbi-helper.service | grep -c "^quorbi-helper: launch" || true'
	launched_before=${out%$'\n'}
	inside 10 root 'journalctl --no-pager --output=cat _SYSTEMD_UNIT=quorbi-helper.service | grep -c "failed: " || true'
	failed_before=${out%$'\n'}

	inside 60 root "install -d -o $user -g $user $lifecycle_dir && cd $lifecycle_dir && mkfifo held.in && chown $user: held.in &&
		systemd-run --quiet --unit=quorbi-held-input --uid=$user --gid=$user sh -c 'exec sleep infinity >$lifecycle_dir/held.in' &&
		systemd-run --quiet --unit=quorbi-held --uid=$user --gid=$user sh -c 'exec quorbi-helperctl launch --bridge pcap 1 <$lifecycle_dir/held.in >$lifecycle_dir/held.out 2>$lifecycle_dir/held.err'"
	if lifecycle_held_answers held-first; then
		ok "a pcap sidecar is held open through --bridge"
	else
		not_ok "a pcap sidecar is held open through --bridge" "$out$err"
	fi
	inside 10 root "cat $lifecycle_dir/held.err"
	local held_pid=${out%%$'\n'*}
	inside 10 root "grep '^0::' /proc/$held_pid/cgroup"
	expect "the held sidecar runs in a scope of its own, under the sidecars' slice" \
		"0::/quorbi.slice/quorbi-sidecars.slice/quorbi-sidecar-$(id_of_user)-$held_pid.scope
" "$out"
	if [ "$out" = "0::/system.slice/quorbi-helper.service
" ] || [ "$out" = "" ]; then
		inside 10 root 'journalctl --no-pager -n 20 _PID=1 | grep -i -e quorbi -e scope; systemctl list-units --all --no-pager "quorbi-sidecar-*"'
		printf '%s' "$out" | sed 's/^/#   /'
	fi
	inside 10 root "systemctl show -p ActiveState --value quorbi-sidecar-$(id_of_user)-$held_pid.scope; systemctl show -p Slice --value quorbi-sidecar-$(id_of_user)-$held_pid.scope"
	expect "systemctl shows the sidecar's scope" "active
quorbi-sidecars.slice
" "$out"

	inside 30 root "systemd-run --quiet --unit=quorbi-load --uid=$user --gid=$user /usr/local/lib/quorbi-load.sh $lifecycle_clients $lifecycle_dir"
	[ "$status" -eq 0 ] || not_ok "the load starts" "$out$err"
	wait_until 60 lifecycle_progress 0 $((lifecycle_clients * 4)) || not_ok "the load runs" "$(lifecycle_failures)"

	lifecycle_event "systemctl restart quorbi-helper.service" 'systemctl restart quorbi-helper.service' 0
	lifecycle_held_answers held-service && ok "the held sidecar answers after the service's restart" ||
		not_ok "the held sidecar answers after the service's restart" "$out$err"
	# A socket stopped and started again drops the connections waiting in it (the kernel resets
	# them as systemd closes it; a client's second try may land there too) and is away for a
	# moment, and clients that connect then are told so: at most one request per client that had
	# reached the socket, and none that had reached the helper, may fail.
	lifecycle_event "systemctl restart quorbi-helper.socket" 'systemctl restart quorbi-helper.socket' "$lifecycle_clients" unsent
	lifecycle_held_answers held-socket && ok "the held sidecar answers after the socket's restart" ||
		not_ok "the held sidecar answers after the socket's restart" "$out$err"

	# The same package under a later version, for an upgrade, then installed again.
	next_deb="$work/quorbi-helper-next.deb"
	rm -rf "$work/next"
	dpkg-deb -R "$deb" "$work/next"
	sed -i 's/^Version: .*/&+next1/' "$work/next/DEBIAN/control"
	dpkg-deb -b "$work/next" "$next_deb" >/dev/null
	cp "$next_deb" "$run/root/quorbi-helper-next.deb"
	lifecycle_event "an upgrade with dpkg -i" 'dpkg -i /root/quorbi-helper-next.deb >/dev/null' 0
	lifecycle_held_answers held-upgrade && ok "the held sidecar answers after the upgrade" ||
		not_ok "the held sidecar answers after the upgrade" "$out$err"
	lifecycle_event "a reinstall with dpkg -i" 'dpkg -i /root/quorbi-helper-next.deb >/dev/null' 0
	lifecycle_held_answers held-reinstall && ok "the held sidecar answers after the reinstall" ||
		not_ok "the held sidecar answers after the reinstall" "$out$err"

	local kill_helper='pid=$(systemctl show -p MainPID --value quorbi-helper.service); [ "$pid" -gt 0 ] && kill -KILL "$pid"'
	lifecycle_event "kill -9 of the helper" "$kill_helper" "$lifecycle_clients"
	lifecycle_event "systemctl stop quorbi-helper.service" 'systemctl stop quorbi-helper.service' 0

	# Ten crashes in a minute: each is followed by a connection, which starts a new helper.
	local i status_line
	inside 90 root "for i in 1 2 3 4 5 6 7 8 9 10; do
		pid=\$(systemctl show -p MainPID --value quorbi-helper.service)
		[ \"\$pid\" -gt 0 ] && kill -KILL \"\$pid\"
		sleep 1; quorbi-helperctl version >/dev/null 2>&1
	done; systemctl is-active quorbi-helper.socket; quorbi-helperctl version"
	expect "ten kill -9s within a minute leave the socket serving" "active
1
" "$out"

	# The end of the load, and the journal's lines of every launch request of the walk.
	inside 30 root "touch $lifecycle_dir/stop; while systemctl -q is-active quorbi-load.service; do sleep 0.2; done"
	lifecycle_counts
	inside 10 root 'journalctl --no-pager --output=cat _SYSTEMD_UNIT=quorbi-helper.service | grep -c "^quorbi-helper: launch" || true'
	sidecar_lines=$((${out%$'\n'} - launched_before))
	# Every pcap request answered has its line, and the held one; a failed request may have
	# one only if it was lost to a SIGKILL after the helper had logged it.
	if [ "$sidecar_lines" -ge $((lc_pcap_ok + 1)) ] && [ "$sidecar_lines" -le $((lc_pcap + 1)) ]; then
		ok "the journal holds one line per launch request of the walk ($sidecar_lines for $lc_pcap_ok answered of $lc_pcap, and the held one)"
	else
		not_ok "the journal holds one line per launch request of the walk" \
			"journal: $sidecar_lines lines; clients: $lc_pcap pcap requests, $lc_pcap_ok answered, plus the held one"
	fi
	inside 10 root 'journalctl --no-pager --output=cat _SYSTEMD_UNIT=quorbi-helper.service | grep -c "failed: " || true'
	expect "no launch of the walk failed in the helper" "0" "$((${out%$'\n'} - failed_before))"

	# The held capture ends with its input; the scopes go with their sidecars.
	inside 30 root "systemctl stop quorbi-held-input.service; i=0
		while systemctl -q is-active quorbi-held.service && [ \$i -lt 100 ]; do sleep 0.1; i=\$((i + 1)); done
		i=0; while [ -n \"\$($lifecycle_scopes)\" ] && [ \$i -lt 100 ]; do sleep 0.1; i=\$((i + 1)); done
		for f in \$($lifecycle_scopes); do cat \${f%/cgroup}/cmdline | tr '\\0' ' '; echo; done"
	expect "once the clients are done, no sidecar of theirs runs" "" "$out"
	# What the rest of the run expects: a socket that serves, with nothing failed.
	inside 30 root 'systemctl reset-failed quorbi-helper.service quorbi-helper.socket 2>/dev/null; systemctl start quorbi-helper.socket; rm -rf '"$lifecycle_dir"
}

id_of_user() { sed -n "s/^$user:[^:]*:\([0-9]*\):.*/\1/p" "$run/etc/passwd"; }

lifecycle_walk
