#!/usr/bin/env bash
# Scanner benchmark on one synthetic tree beside the npm peer (installed into
# a scratch directory outside the project), in one run, commands taking
# turns and the least of several runs kept (scan_pairs.py):
#   - the digest of our items per source (to hold a change that must not
#     alter them against the run before it);
#   - one CPU: per source, the CPU time of ours and of the peer, both pinned
#     to one core;
#   - all CPUs: per source, the wall time of ours and of the peer;
#   - system time against a plain read loop over the same files;
#   - cold/warm full scans, unchanged rescan, one appended file, a touched
#     Codex side file, memory with a 16 MiB line and a 256 MiB file and with
#     eight 16 MiB number-array lines read at once, a stat of every file.
# Short runs (process start, unchanged rescans, the floors, one appended file,
# also on a second tree of 10,000 small files) are timed RUNS times and shown
# as median and fastest, in milliseconds. The machine's load is printed at
# the start and the end: the machine may be shared.
# Usage: bench/scan_bench.sh [BUILD_DIR]
#   env: SCALE (1 = full size), WORK (/tmp/krelo-scan-bench), PEER=0 to skip the peer,
#        COLD=0 to keep the page cache (the cold row then reads warm), RUNS (21),
#        CPU_RUNS (3: rounds of the one-CPU, all-CPU and system-time pairs),
#        ONLY=single to run only the digests and the one-CPU comparison
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
driver=$build/bench/scan_driver
work=${WORK:-/tmp/krelo-scan-bench}
scale=${SCALE:-1}
runs=${RUNS:-21}
home=$work/home
idx=$work/index
many=$work/home-10k
many_idx=$work/index-10k
empty=$work/empty
mkdir -p "$work" "$empty"
if [ ! -d "$home" ]; then
  echo "generating tree at scale $scale ..."
  python3 "$here/scan_generator.py" "$home" --scale "$scale"
fi
if [ ! -d "$many" ]; then
  echo "generating a tree of 10,000 small files ..."
  python3 "$here/scan_generator.py" "$many" --files 10000 --scale 0.05 --seed 11
fi
files=$(find "$home" -name '*.jsonl' -type f | wc -l)
bytes=$(find "$home" -name '*.jsonl' -type f -printf '%s\n' | awk '{s+=$1} END {printf "%d", s}')
lines=$(find "$home" -name '*.jsonl' -type f -exec cat {} + | wc -l)
echo "tree: $files files, $((bytes / 1048576)) MiB, $lines lines"

timed() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || true
  read -r wall user sys rss < "$work/time.txt"
  last_wall=$wall
  printf '%-34s wall %7.3f s  cpu %7.3f s  peak %7d KiB' "$label" "$wall" "$(echo "$user + $sys" | bc)" "$rss"
  if [ "$(echo "$wall > 0" | bc)" = 1 ]; then
    printf '  %8.1f MB/s  %10.0f lines/s' "$(echo "$bytes / 1000000 / $wall" | bc -l)" "$(echo "$lines / $wall" | bc -l)"
  fi
  echo
}

# Times commands taking turns; `labels` names them in order; sets `ms` to
# their medians. Arguments as for scan_timing.py after RUNS.
quick() {
  local -a out
  mapfile -t out < <(python3 "$here/scan_timing.py" "$runs" "$@")
  ms=()
  local i med min max
  for i in "${!out[@]}"; do
    read -r med min max <<< "${out[$i]}"
    ms+=("$med")
    printf '%-34s median %8.1f ms  fastest %8.1f ms  (%d runs)\n' "${labels[$i]}" "$med" "$min" "$runs"
  done
}

roots_of() {  # the directories the scan walks, where they exist
  local h=$1 d
  for d in "$h/.codex/sessions" "$h/.codex/archived_sessions" "$h/.claude/projects" "$h/.pi/agent/sessions"; do
    [ -d "$d" ] && printf '%s\n' "$d"
  done
}

median_claude_file() {  # a Claude Code log of median size
  local h=$1
  find "$h/.claude" -name '*.jsonl' -type f -printf '%s %p\n' | sort -n | awk '{a[NR]=$2} END {print a[int((NR+1)/2)]}'
}

ratio() { echo "scale=2; $1 / $2" | bc; }

# Commands taking turns CPU_RUNS rounds: per command "wall cpu sys rss"
# (the least wall, CPU and system seconds, the largest peak KiB), one a line.
pairs() { python3 "$here/scan_pairs.py" "${CPU_RUNS:-3}" "$@"; }

peer_bin=$work/peer/20.0.24/node_modules/.bin/ccusage
if [ "${PEER:-1}" != 0 ] && [ ! -x "$peer_bin" ]; then
  mkdir -p "$work/peer/20.0.24" &&
    (cd "$work/peer/20.0.24" && npm install --silent --no-audit --no-fund "ccusage@20.0.24" >/dev/null 2>&1) || true
fi

echo "item digests (sha256 of every item without its collected_at):"
for s in codex claude_code pi; do
  printf '  %-12s %s\n' "$s" "$("$driver" "$home" "$s" 2>/dev/null | grep -v '"discovered_file_count"' |
    sed 's/"collected_at":"[^"]*"//' | sha256sum | cut -d' ' -f1)"
done
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
peer_name() { case $1 in codex) echo codex;; claude_code) echo claude;; pi) echo pi;; esac; }
echo "one CPU (taskset -c 0), least CPU time of ${CPU_RUNS:-3} rounds taking turns:"
for s in codex claude_code pi; do
  if [ -x "$peer_bin" ]; then
    mapfile -t got < <(pairs -- taskset -c 0 env KRELO_SCAN_THREADS=1 "$driver" "$home" "$s" --quiet \
                             -- taskset -c 0 env HOME="$home" "$peer_bin" "$(peer_name "$s")" session --json --offline)
    read -r _ ours _ _ <<< "${got[0]}"; read -r _ theirs _ _ <<< "${got[1]}"
    printf '  %-12s ours %6.2f s  peer 20.0.24 %6.2f s  ratio %s\n' "$s" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
  else
    mapfile -t got < <(pairs -- taskset -c 0 env KRELO_SCAN_THREADS=1 "$driver" "$home" "$s" --quiet)
    read -r _ ours _ _ <<< "${got[0]}"
    printf '  %-12s ours %6.2f s  (peer not installed)\n' "$s" "$ours"
  fi
done
[ "${ONLY:-}" = single ] && exit 0

echo "all CPUs ($(nproc)), least wall time of ${CPU_RUNS:-3} rounds taking turns:"
for s in codex claude_code pi; do
  if [ -x "$peer_bin" ]; then
    mapfile -t got < <(pairs -- "$driver" "$home" "$s" --quiet \
                             -- env HOME="$home" "$peer_bin" "$(peer_name "$s")" session --json --offline)
    read -r ours _ _ rss <<< "${got[0]}"; read -r theirs _ _ peer_rss <<< "${got[1]}"
    printf '  %-12s ours %6.2f s (peak %6d KiB)  peer 20.0.24 %6.2f s (peak %7d KiB)  ratio %s\n' \
      "$s" "$ours" "$rss" "$theirs" "$peer_rss" "$(ratio "$ours" "$theirs")"
  else
    mapfile -t got < <(pairs -- "$driver" "$home" "$s" --quiet)
    read -r ours _ _ rss <<< "${got[0]}"
    printf '  %-12s ours %6.2f s (peak %6d KiB)  (peer not installed)\n' "$s" "$ours" "$rss"
  fi
done
echo "system time against a plain read loop over the same files (1 MiB reads), least of ${CPU_RUNS:-3} rounds:"
mapfile -t got < <(pairs -- taskset -c 0 env KRELO_SCAN_THREADS=1 "$driver" "$home" all --quiet \
                         -- "$driver" "$home" all --quiet \
                         -- taskset -c 0 "$driver" "$home" all --read-floor)
read -r _ _ sys_one _ <<< "${got[0]}"; read -r _ _ sys_all _ <<< "${got[1]}"; read -r _ _ sys_floor _ <<< "${got[2]}"
printf '  scan, one CPU %5.2f s  scan, all CPUs %5.2f s  read loop %5.2f s  ratios %s and %s\n' \
  "$sys_one" "$sys_all" "$sys_floor" "$(ratio "$sys_one" "$sys_floor")" "$(ratio "$sys_all" "$sys_floor")"

sync
if [ "${COLD:-1}" != 0 ]; then echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; fi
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
timed "read floor (plain read loop)" "$driver" "$home" all --read-floor
mapfile -t roots < <(roots_of "$home")
"$driver" "$home" all --quiet --index-dir "$idx" > /dev/null 2>&1
one=$(median_claude_file "$home")
# The floor of an unchanged rescan: one metadata read of every candidate,
# over the same roots, as find -printf does it.
labels=("driver start (empty home)" "unchanged rescan" "stat floor (find -printf)" "one appended file")
quick -- "$driver" "$empty" all --quiet \
      -- "$driver" "$home" all --quiet --index-dir "$idx" \
      -- find "${roots[@]}" -name '*.jsonl' -printf '%s %T@\n' \
      --before "tail -n 2 '$one' >> '$one'" -- "$driver" "$home" all --quiet --index-dir "$idx"
start_ms=${ms[0]} rescan_ms=${ms[1]} floor_ms=${ms[2]}
touch "$home/.codex/config.toml"
timed "touched Codex side file" "$driver" "$home" codex --quiet --index-dir "$idx"

files_many=$(find "$many" -name '*.jsonl' -type f | wc -l)
mapfile -t many_roots < <(roots_of "$many")
"$driver" "$many" all --quiet --index-dir "$many_idx" > /dev/null 2>&1
one=$(median_claude_file "$many")
labels=("10k tree: unchanged rescan" "10k tree: stat floor" "10k tree: one appended file")
quick -- "$driver" "$many" all --quiet --index-dir "$many_idx" \
      -- find "${many_roots[@]}" -name '*.jsonl' -printf '%s %T@\n' \
      --before "tail -n 2 '$one' >> '$one'" -- "$driver" "$many" all --quiet --index-dir "$many_idx"
many_rescan_ms=${ms[0]} many_floor_ms=${ms[1]} many_append_ms=${ms[2]}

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
# Eight logs each with one 16 MiB line of a number array, read by eight
# workers: as many such lines are held and parsed at once as the long-line
# budget (64 MiB) allows.
arrays=$work/mem-arrays
rm -rf "$arrays"; mkdir -p "$arrays/.codex/sessions"
python3 - "$arrays/.codex/sessions" <<'PY'
import sys, os
d = sys.argv[1]
head = '{"timestamp":"2025-01-01T00:00:00Z","payload":{"info":{"total_token_usage":{"input_tokens":1}}},"pad":[1'
body = ",1" * ((16 * 1024 * 1024 - len(head) - 3) // 2)
for k in range(8):
    with open(os.path.join(d, "rollout-2025-01-01T00-00-0%d-0000000%d-0000-0000-0000-000000000000.jsonl" % (k, k)), "w") as f:
        f.write(head + body + "]}\n")
PY
one_array=$work/mem-array-one
rm -rf "$one_array"; mkdir -p "$one_array/.codex/sessions"
cp "$(ls "$arrays"/.codex/sessions/*.jsonl | head -n 1)" "$one_array/.codex/sessions/"
timed "1 x 16 MiB number-array line" "$driver" "$one_array" codex --quiet
timed "8 x 16 MiB number-array line" env KRELO_SCAN_THREADS=8 "$driver" "$arrays" codex --quiet
# Eight logs of number-array lines of 64 KiB (within one read block) and of
# 1000 KiB (each read whole into a buffer of its own), parsed by eight workers.
mixed=$work/mem-mixed
rm -rf "$mixed"; mkdir -p "$mixed/.codex/sessions"
python3 - "$mixed/.codex/sessions" <<'PY'
import sys, os
d = sys.argv[1]
head = '{"timestamp":"2025-01-01T00:00:00Z","pad":[1'
def line(size):
    return head + ",1" * ((size - len(head) - 4) // 2) + "]}\n"
for k in range(8):
    with open(os.path.join(d, "rollout-%d.jsonl" % k), "w") as f:
        f.write(line(64 * 1024) * 200 + line(1000 * 1024) * 20)
PY
timed "8 logs of 64 KiB and 1000 KiB lines" env KRELO_SCAN_THREADS=8 "$driver" "$mixed" codex --quiet

peer20_wall=
if [ "${PEER:-1}" != 0 ]; then
  peer=$work/peer
  for v in 20.0.24 18.0.11; do
    if [ ! -x "$peer/$v/node_modules/.bin/ccusage" ]; then
      mkdir -p "$peer/$v" && (cd "$peer/$v" && npm install --silent --no-audit --no-fund "ccusage@$v" >/dev/null 2>&1) || true
    fi
    if [ -x "$peer/$v/node_modules/.bin/ccusage" ]; then
      timed "peer $v session --json --offline" env HOME="$home" "$peer/$v/node_modules/.bin/ccusage" session --json --offline
      if [ "$v" = 20.0.24 ]; then
        peer20_wall=$last_wall
        timed "peer $v, 1 CPU" env HOME="$home" taskset -c 0 "$peer/$v/node_modules/.bin/ccusage" session --json --offline
      fi
    else
      echo "peer $v: not installed"
    fi
  done
fi

echo
echo "ratios (medians):"
echo "  unchanged rescan / stat floor:            $(ratio "$rescan_ms" "$floor_ms")  ($rescan_ms ms / $floor_ms ms; driver start $start_ms ms of it)"
echo "  10k tree ($files_many files): rescan / floor:  $(ratio "$many_rescan_ms" "$many_floor_ms")  ($many_rescan_ms ms / $many_floor_ms ms)"
echo "  10k tree: one appended file / floor:      $(ratio "$many_append_ms" "$many_floor_ms")  ($many_append_ms ms)"
if [ -n "$peer20_wall" ]; then
  echo "  peer 20 run / unchanged rescan:           $(ratio "$(echo "$peer20_wall * 1000" | bc)" "$rescan_ms")"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
