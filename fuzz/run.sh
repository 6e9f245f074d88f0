#!/bin/sh
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every
# fuzz engine at once, each for the same time, on a scratch copy of its seed
# corpus: new inputs collect in build-fuzz/fuzz-runs/NAME/corpus and never
# touch the committed seeds. Prints each engine's final line (executions,
# coverage, corpus size) and fails when any engine found a crash; the
# reproducer is then in build-fuzz/fuzz-runs/NAME/, to be added to the
# seeds under a name that says what it exercises, together with its fix.
#
# usage: sh fuzz/run.sh [SECONDS_PER_ENGINE]   (default: FUZZ_SECONDS or 300)
# JOBS, when set, is the build's parallelism.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-300}}
case $seconds in '' | *[!0-9]*) echo "fuzz/run.sh: SECONDS must be a whole number" >&2; exit 2 ;; esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz ${JOBS:+-j "$JOBS"}

runs=build-fuzz/fuzz-runs
pids=
names=
for seeds in fuzz/corpus/* fuzz/*/corpus/*; do
  [ -d "$seeds" ] || continue
  name=$(basename "$seeds")
  engine=build-fuzz/fuzz/$name
  [ -x "$engine" ] || { echo "fuzz/run.sh: no engine $engine for $seeds" >&2; exit 1; }
  work=$runs/$name
  rm -rf "$work"
  mkdir -p "$work/corpus"
  # -timeout and -rss_limit_mb turn a hang or a runaway allocation into a
  # finding instead of a stalled run.
  "$engine" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log" 2>&1 &
  pids="$pids $!"
  names="$names $name"
  echo "fuzzing $name for ${seconds}s (log: $work/log)"
done
[ -n "$names" ] || { echo "fuzz/run.sh: no fuzz targets found" >&2; exit 1; }

failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done

for name in $names; do
  work=$runs/$name
  summary=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  echo "$name: ${execs:-?} executions; last status: ${summary:-none}"
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$artifact" ] && { echo "  FOUND: $artifact"; failed=1; }
  done
done
exit "$failed"
