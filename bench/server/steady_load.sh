#!/usr/bin/env bash
# The daemon's memory under an ordinary mixed load for a long run, several
# builds (or allocator settings) side by side under the same load at the same
# time, each with a load driver of its own (bench/server/steady_load.cpp).
#
# Usage: bench/server/steady_load.sh MINUTES LABEL=DAEMON[,NAME=VALUE...] ...
#   DAEMON   a krelo-service program; the krelo client beside it is used
#   NAME=VALUE  set for that daemon alone (LD_PRELOAD=..., MALLOC_ARENA_MAX=2)
#   env: BUILD (build/release: where steady_load is), WORK (/tmp/krelo-steady-load),
#        SCALE (0.07: the session logs, about 150 MB in 340 files)
# e.g. bench/server/steady_load.sh 25 before=/tmp/before/build/release/krelo-service/krelo-service \
#        this=build/release/krelo-service/krelo-service
# Each driver's lines go to WORK/LABEL.txt; their closing figures are printed
# together at the end. A short run (under 10 minutes) compares its end with
# a quarter of the way in instead of 5 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../../build/release}
work=${WORK:-/tmp/krelo-steady-load}
scale=${SCALE:-0.07}
minutes=${1:?usage: steady_load.sh MINUTES LABEL=DAEMON[,NAME=VALUE...] ...}
shift
[ $# -gt 0 ] || { echo "name at least one daemon" >&2; exit 2; }
mkdir -p "$work"
chmod 755 "$work"

if [ ! -d "$work/tree-$scale" ]; then
  echo "generating the session logs (scale $scale) ..."
  python3 "$here/../scan/scan_generator.py" "$work/tree-$scale" --scale "$scale" > /dev/null
fi
rm -rf "$work/tools"
mkdir -p "$work/tools"
cc -O2 -o "$work/tools/instant_tool" "$here/../collect/instant_tool.c"
for name in codex claude pi; do ln -s instant_tool "$work/tools/$name"; done
printf '#include <stdio.h>\nint main(void){fputs("program = /usr/local/bin/krelo-service\\n",stdout);return 0;}\n' \
  > "$work/tools/launchctl.c"
cc -O2 -o "$work/tools/launchctl" "$work/tools/launchctl.c"

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
pids=()
labels=()
for spec in "$@"; do
  label=${spec%%=*}
  rest=${spec#*=}
  daemon=${rest%%,*}
  extra=
  [ "$rest" != "$daemon" ] && extra=$(echo "${rest#*,}" | tr ',' ' ')
  [ -f "$daemon" ] && [ -x "$daemon" ] || { echo "$label: $daemon is not a program" >&2; exit 2; }
  KRELO_BENCH_DAEMON=$(realpath "$daemon") KRELO_BENCH_DAEMON_ENV="$extra" \
    "$build/bench/steady_load" "$work/tree-$scale" "$work/tools" "$minutes" > "$work/$label.txt" 2>&1 &
  pids+=($!)
  labels+=("$label")
done
for pid in "${pids[@]}"; do wait "$pid" || echo "a driver failed: see $work" >&2; done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!labels[@]}"; do
  echo "== ${labels[$i]}"
  sed -n '/^reference/,$p' "$work/${labels[$i]}.txt"
done
