#!/bin/sh
# The soak run: builds the soak program in the given build tree and runs it
# (as root: the helper is a root daemon). Not part of `make test`.
#
# usage: sh tests/soak/run.sh BUILD_DIR [SECONDS [CLIENTS]]
#   defaults: 60 seconds, 32 concurrent clients (the minimum for a pass).
set -eu
[ $# -ge 1 ] || { echo "usage: tests/soak/run.sh BUILD_DIR [SECONDS [CLIENTS]]" >&2; exit 2; }
build=$1 seconds=${2:-60} clients=${3:-32}
cmake --build "$build" --target quorbi_soak
exec "$build/tests/quorbi_soak" "$seconds" "$clients"
