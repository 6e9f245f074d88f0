#!/bin/sh
# `make bench`: builds the helper and the benchmarks in an optimised tree of
# their own, lays out a signed bench bundle, and runs every service figure in
# one process tree and one run. Results: <tree>/bench/results.json, copied to
# build/bench/results.json.
#
#   sh bench/run.sh            (tree: build-bench, or $QUORBI_BENCH_TREE)
#   sh bench/run.sh attacks    only the attack figures, printed, not written
set -eu
cd "$(dirname "$0")/.."
tree=${QUORBI_BENCH_TREE:-build-bench}

sh scripts/install-deps bench/packages.txt

# Built without the secure start: the benchmark's clients are the bench
# program itself and its children under other uids, which are not installed
# setgid. The secure start adds one read of the client's auxv to a vetting.
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORBI_WERROR=ON -DQUORBI_TESTS=OFF -DQUORBI_BENCH=ON \
  -DQUORBI_CLIENT_GROUP=OFF >/dev/null
cmake --build "$tree" --target quorbi-helper quorbi-helperctl quorbi-codesign \
  bench_sidecar bench_service bench_codesign

out="$tree/bench"
# The identity the tree was configured with: the checkout's, unless told otherwise.
identity=$(sed -n 's/^QUORBI_DEV_IDENTITY_DIR:[A-Z]*=//p' "$tree/CMakeCache.txt")
codesign="$tree/bin/quorbi-codesign"
sign() {
  "$codesign" sign --key "$identity/team.key" --cert "$identity/team.pem" \
    --identifier io.quorbi.desktop.bench "$1"
}

# The bundle: the helper and the stand-in sidecar (bench/service), signed.
sh scripts/make-bundle "$out/Quorbi.app" "$tree/bin" "$out/sidecars" "$identity"

# A second bundle whose stand-in sidecar is padded to 64 MiB (zeros appended
# before signing), for the figure of a launch whose check hashes in earnest.
mkdir -p "$out/sidecars-64mib"
install -m 0755 "$out/sidecars/quorbinetcap" "$out/sidecars-64mib/quorbinetcap"
size=$(stat -c %s "$out/sidecars-64mib/quorbinetcap")
head -c $((64 * 1024 * 1024 - size)) /dev/zero >> "$out/sidecars-64mib/quorbinetcap"
sh scripts/make-bundle "$out/Quorbi-64mib.app" "$tree/bin" "$out/sidecars-64mib" "$identity"

# The benchmark is a client of the helper, so it is signed under the team;
# its 100 MiB twin (zeros appended before signing, which the ELF loader
# ignores) is the client whose connection set-up the vetting figure times.
mkdir -p "$out/clients"
install -m 0755 "$out/bench_service" "$out/clients/bench_service"
sign "$out/clients/bench_service"
install -m 0755 "$out/bench_service" "$out/clients/bench_client_100m"
size=$(stat -c %s "$out/clients/bench_client_100m")
head -c $((100 * 1024 * 1024 - size)) /dev/zero >> "$out/clients/bench_client_100m"
sign "$out/clients/bench_client_100m"

if [ "${1:-}" = attacks ]; then
  exec "$out/clients/bench_service" attacks "$out/Quorbi.app"
fi

"$out/clients/bench_service" --bundle "$out/Quorbi.app" --bundle-64mib "$out/Quorbi-64mib.app" \
  --vetting-client "$out/clients/bench_client_100m" \
  --verify-bench "$out/bench_codesign" --results "$out/results.json"

mkdir -p build/bench
cp "$out/results.json" build/bench/results.json
