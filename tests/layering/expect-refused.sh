#!/bin/sh
# usage: expect-refused.sh CMAKE TREE CONTROL PROBE HEADER
# CONTROL must build; PROBE must not, and for want of HEADER alone.
cmake=$1 tree=$2 control=$3 probe=$4 header=$5
if ! out=$("$cmake" --build "$tree" --target "$control" 2>&1); then
  printf '%s\n' "$out"
  echo "the control $control does not build, so the probe proves nothing"
  exit 1
fi
if out=$("$cmake" --build "$tree" --target "$probe" 2>&1); then
  echo "$probe built: its include of $header crossed the layers unrefused"
  exit 1
fi
# gcc: "HEADER: No such file or directory"; clang: "'HEADER' file not found".
if ! printf '%s\n' "$out" | grep -E -q "$header'?:? (No such file or directory|file not found)"; then
  printf '%s\n' "$out"
  echo "$probe failed, but not for want of $header"
  exit 1
fi
echo "$probe is refused $header, and $control builds"
