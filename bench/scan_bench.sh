#!/usr/bin/env bash
# Scanner benchmark on one synthetic tree: cold/warm full scans, unchanged
# rescan, one appended file, a touched Codex side file, memory with a 16 MiB
# line and a 256 MiB file, beside a plain read loop, a stat of every file and
# the npm peer (installed into a scratch directory outside the project).
# Usage: bench/scan_bench.sh [BUILD_DIR]   env: SCALE (1 = full size), WORK (/tmp/krelo-scan-bench), PEER=0 to skip
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
driver=$build/bench/scan_driver
work=${WORK:-/tmp/krelo-scan-bench}
scale=${SCALE:-1}
home=$work/home
idx=$work/index
mkdir -p "$work"
if [ ! -d "$home" ]; then
  echo "generating tree at scale $scale ..."
  python3 "$here/scan_generator.py" "$home" --scale "$scale"
fi
files=$(find "$home" -name '*.jsonl' -type f | wc -l)
bytes=$(find "$home" -name '*.jsonl' -type f -printf '%s\n' | awk '{s+=$1} END {printf "%d", s}')
lines=$(find "$home" -name '*.jsonl' -type f -exec cat {} + | wc -l)
echo "tree: $files files, $((bytes / 1048576)) MiB, $lines lines"

timed() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || true
  read -r wall user sys rss < "$work/time.txt"
  printf '%-34s wall %7.3f s  cpu %7.3f s  peak %7d KiB' "$label" "$wall" "$(echo "$user + $sys" | bc)" "$rss"
  if [ "$(echo "$wall > 0" | bc)" = 1 ]; then
    printf '  %8.1f MB/s  %10.0f lines/s' "$(echo "$bytes / 1000000 / $wall" | bc -l)" "$(echo "$lines / $wall" | bc -l)"
  fi
  echo
}

sync
echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
rm -rf "$idx"
timed "cold full scan (all)" "$driver" "$home" all --quiet
timed "warm full scan (all)" "$driver" "$home" all --quiet --index-dir "$idx"
all_bytes=$bytes; all_lines=$lines
for s in codex claude_code pi; do
  case $s in codex) d=.codex;; claude_code) d=.claude;; pi) d=.pi;; esac
  bytes=$(find "$home/$d" -name '*.jsonl' -type f -printf '%s\n' | awk '{s+=$1} END {printf "%d", s}')
  lines=$(find "$home/$d" -name '*.jsonl' -type f -exec cat {} + | wc -l)
  timed "warm full scan ($s)" "$driver" "$home" "$s" --quiet
done
bytes=$all_bytes; lines=$all_lines
timed "warm full scan, 1 CPU" taskset -c 0 "$driver" "$home" all --quiet
cbytes=$(find "$home/.claude" -name '*.jsonl' -type f -printf '%s\n' | awk '{s+=$1} END {printf "%d", s}')
clines=$(find "$home/.claude" -name '*.jsonl' -type f -exec cat {} + | wc -l)
bytes=$cbytes; lines=$clines
timed "warm full scan (claude_code), 1 CPU" taskset -c 0 "$driver" "$home" claude_code --quiet
bytes=$all_bytes; lines=$all_lines
timed "unchanged rescan" "$driver" "$home" all --quiet --index-dir "$idx"
timed "stat floor (find -printf)" find "$home" -name '*.jsonl' -printf '%s %T@\n'
timed "read floor (plain read loop)" "$driver" "$home" all --read-floor
one=$(find "$home/.claude" -name '*.jsonl' -type f -print -quit)
tail -n 2 "$one" >> "$one"
timed "one appended file" "$driver" "$home" all --quiet --index-dir "$idx"
touch "$home/.codex/config.toml"
timed "touched Codex side file" "$driver" "$home" codex --quiet --index-dir "$idx"

mem=$work/mem
rm -rf "$mem"; mkdir -p "$mem/.claude/projects/p"
python3 - "$mem/.claude/projects/p" <<'PY'
import sys, os
d = sys.argv[1]
line = '{"sessionId":"m","timestamp":"2025-01-01T00:00:00Z","message":{"id":"msg_x","usage":{"input_tokens":1}},"pad":"'
with open(os.path.join(d, "long-line.jsonl"), "w") as f:
    f.write(line + "x" * (16 * 1024 * 1024 - len(line) - 3) + '"}\n')
with open(os.path.join(d, "big-file.jsonl"), "w") as f:
    rec = line + "y" * 4000 + '"}\n'
    n = (256 * 1024 * 1024 - 1) // len(rec)
    f.write(rec * n)
PY
timed "16 MiB line + 256 MiB file" "$driver" "$mem" claude_code --quiet

if [ "${PEER:-1}" != 0 ]; then
  peer=$work/peer
  for v in 20.0.24 18.0.11; do
    if [ ! -x "$peer/$v/node_modules/.bin/ccusage" ]; then
      mkdir -p "$peer/$v" && (cd "$peer/$v" && npm install --silent --no-audit --no-fund "ccusage@$v" >/dev/null 2>&1) || true
    fi
    if [ -x "$peer/$v/node_modules/.bin/ccusage" ]; then
      timed "peer $v session --json --offline" env HOME="$home" "$peer/$v/node_modules/.bin/ccusage" session --json --offline
      [ "$v" = 20.0.24 ] && timed "peer $v, 1 CPU" env HOME="$home" taskset -c 0 "$peer/$v/node_modules/.bin/ccusage" session --json --offline
    else
      echo "peer $v: not installed"
    fi
  done
fi
