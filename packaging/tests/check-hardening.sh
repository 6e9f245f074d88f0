#!/bin/sh
# usage: check-hardening.sh DIR
#
# Every ELF executable and shared library under DIR (an install prefix, or the unpacked packages)
# must show what cmake/Hardening.cmake builds it with, read from the file itself as Debian's
# hardening-check reads it:
#   PIE            an executable is position-independent (type DYN, FLAGS_1 PIE)
#   RELRO, NOW     a GNU_RELRO segment, and BIND_NOW: relocations resolved at start, then read-only
#   stack          __stack_chk_fail imported: the strong stack protector placed a canary
#   fortify        a checked variant (__memcpy_chk, ...) imported wherever the file uses a function
#                  that has one; a file with no call the compiler could check is named, with its
#                  reason, in a hardening-no-fortify-functions override in packaging/debian
# Prints one line per file and exits 1 when any lacks one of them. QUORBI_HARDENING_NO_FORTIFY=1
# leaves fortify out, for a sanitizer build, which cmake/Hardening.cmake builds without it.
set -eu

[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: check-hardening.sh DIR" >&2; exit 2; }
dir=$1
overrides=$(dirname "$0")/../debian

libc=$(find /lib /usr/lib -name libc.so.6 -path '*-linux-gnu/*' 2>/dev/null | head -n 1)
[ -n "$libc" ] || { echo "check-hardening: no libc.so.6 to read the checked functions from" >&2; exit 2; }
# Functions that have a checked variant, by their plain name.
checked=$(nm -D --defined-only "$libc" | sed -n 's/.* __\([a-z0-9_]*\)_chk@.*/\1/p' | sort -u)
# Files whose lack of checked calls is explained in an override.
exempt=$(cat "$overrides"/*.lintian-overrides 2>/dev/null |
	sed -n 's/^[^#]*: hardening-no-fortify-functions \[\(.*\)\]$/\1/p' | sed 's|.*/||')

checked_files=0
failed=0
for file in $(find "$dir" -type f | sort); do
	[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
	header=$(readelf -h "$file")
	case "$header" in *"REL (Relocatable"*) continue ;; esac   # objects inside an archive are not read here
	segments=$(readelf -lW "$file")
	dynamic=$(readelf -dW "$file")
	imports=$(nm -D --undefined-only "$file" | awk '{print $2}' | sed 's/@.*//' | sort -u)
	name=${file#"$dir"/}
	missing=""
	case "$segments" in
	*" INTERP "*)
		case "$header/$dynamic" in *"DYN (Position-Independent Executable"*/*"FLAGS_1"*"PIE"*) ;; *) missing="$missing PIE" ;; esac
		;;
	esac
	case "$segments" in *GNU_RELRO*) ;; *) missing="$missing RELRO" ;; esac
	case "$dynamic" in *BIND_NOW* | *"FLAGS_1"*"NOW"*) ;; *) missing="$missing NOW" ;; esac
	printf '%s\n' "$imports" | grep -qx '__stack_chk_fail' || missing="$missing stack"
	if [ "${QUORBI_HARDENING_NO_FORTIFY:-}" != 1 ] && ! printf '%s\n' "$imports" | grep -q '^__.*_chk$'; then
		unchecked=$(printf '%s\n' "$imports" | grep -Fx "$checked" | paste -sd' ' - || true)
		if [ -n "$unchecked" ] && ! printf '%s\n' "$exempt" | grep -qFx "${file##*/}"; then
			missing="$missing fortify($unchecked)"
		fi
	fi
	checked_files=$((checked_files + 1))
	if [ -n "$missing" ]; then
		failed=$((failed + 1))
		printf 'not hardened: %s lacks%s\n' "$name" "$missing"
	else
		printf 'hardened: %s\n' "$name"
	fi
done
[ "$checked_files" -gt 0 ] || { echo "check-hardening: no ELF file under $dir" >&2; exit 1; }
printf 'check-hardening: %d files, %d not hardened\n' "$checked_files" "$failed"
[ "$failed" -eq 0 ]
