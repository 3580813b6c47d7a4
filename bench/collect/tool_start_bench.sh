#!/usr/bin/env bash
# One tool start (run_command_capture) for a binary and for scripts whose
# #! line names their interpreter by path and through env, each a chain
# ending in the same instant binary; with BASE=<an earlier build folder>,
# the same driver built there runs beside, in turns.
# Usage: bench/collect/tool_start_bench.sh [BUILD_DIR]   env: RUNS (2000), WORK, BASE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
work=${WORK:-/tmp/krelo-tool-start-bench}
runs=${RUNS:-2000}
rm -rf "$work"
mkdir -p "$work/tools"
cc -O2 -o "$work/tools/instant-interp" "$here/instant_tool.c"
ln -s instant-interp "$work/tools/binary"
printf '#!%s/tools/instant-interp\n' "$work" > "$work/tools/absolute-script"
printf '#!/usr/bin/env instant-interp\n' > "$work/tools/env-script"
chmod 755 "$work/tools/absolute-script" "$work/tools/env-script"
names=(binary absolute-script env-script)
builds=("$build")
[ -n "${BASE:-}" ] && builds+=("$BASE")
for b in "${builds[@]}"; do "$b/bench/tool_start_driver" "$work/tools" 50 "${names[@]}" > /dev/null; done
rounds=10
per=$((runs / rounds))
for b in "${builds[@]}"; do : > "$work/$(echo "$b" | tr / _).txt"; done
for _ in $(seq $rounds); do
  for b in "${builds[@]}"; do "$b/bench/tool_start_driver" "$work/tools" "$per" "${names[@]}" >> "$work/$(echo "$b" | tr / _).txt"; done
done
python3 - "$work" "${builds[@]}" <<'PY'
import statistics, sys
work, builds = sys.argv[1], sys.argv[2:]
for b in builds:
    rows = {}
    for line in open(f"{work}/{b.replace('/', '_')}.txt"):
        name, ms = line.split()
        rows.setdefault(name, []).append(float(ms))
    print(b)
    for name, xs in rows.items():
        print(f"  {name:16s} median {statistics.median(xs):6.3f} ms  fastest {min(xs):6.3f} ms  ({len(xs)} runs)")
PY
