#!/usr/bin/env bash
# Sync pass benchmark against the fake backend program on loopback:
#   - the first pass over a generated tree (scan, backfill and every batch),
#     beside the scan alone (the scanner's driver over the same window) and a
#     plain curl loop posting the same batch bodies to the same fake;
#   - the same first pass with the backfill already recorded (one scan);
#   - the unchanged pass beside an unchanged rescan, on trees of growing size.
# Peak RSS is /usr/bin/time's maximum resident set size.
# Usage: bench/uplink/uplink_bench.sh [BUILD_DIR]
#   env: WORK (/tmp/krelo-uplink-bench), SCALES ("1 2 4": trees of that many
#        times the full size, generated once under WORK), RUNS (5, unchanged passes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
driver=$build/bench/uplink_driver
scan=$build/bench/scan_driver
fake=$build/tests/tools/fake_backend
work=${WORK:-/tmp/krelo-uplink-bench}
scales=${SCALES:-1 2 4}
runs=${RUNS:-5}
mkdir -p "$work"

# Every uplink route answers as a healthy backend; the hint asks for the
# scanner's widest window, so the pass scans what the scan alone scans.
cat > "$work/routes.json" <<'JSON'
{"routes":[
 {"method":"POST","path":"/api/v1/telemetry/devices/dev_1/relay-token","replies":[{"body":"{\"token\":\"bench-token\"}"}]},
 {"method":"POST","path":"/api/v1/apps/health/heartbeat","replies":[{"body":"{}"}]},
 {"method":"POST","path":"/api/v1/apps/health/projection","replies":[{"body":"{}"}]},
 {"method":"GET","path":"/api/v1/agent-session-snapshots/activity-hints","replies":[{"body":"{\"source\":\"x\",\"server_time\":\"t\",\"record_count_15m\":0,\"record_count_24h\":0,\"local_usage_reconciliation_enabled\":true,\"backfill_window_days\":730,\"recommended_scan_after\":\"t\"}"}]},
 {"method":"POST","path":"/api/v1/agent-status/snapshots","replies":[{"body":"{\"accepted\":1,\"machine_id\":\"m\",\"sources\":[]}"}]},
 {"method":"POST","path":"/api/v1/agent-session-snapshots/batches","replies":[{"body":"{\"accepted\":100,\"sessions_reconciled\":0,\"session_ids\":[],\"disabled\":false}"}]},
 {"method":"POST","path":"/api/v1/agent-session-snapshots/status","replies":[{"body":"{\"source\":\"x\",\"machine_id\":\"m\",\"accepted\":true,\"disabled\":false}"}]}
]}
JSON

fake_pid=
stop_fake() { if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fake_pid=; fi; }
trap stop_fake EXIT
start_fake() {  # log file
  stop_fake
  rm -f "$1"
  coproc FAKE { exec "$fake" --script "$work/routes.json" --log "$1"; }
  fake_pid=$FAKE_PID
  read -r base <&"${FAKE[0]}"
}

timed() {  # label, command...: wall, cpu and peak RSS of one run
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || {
    echo "$label failed:"; cat "$work/err.txt"; exit 1; }
  read -r wall user sys rss < "$work/time.txt"
  cpu=$(echo "$user + $sys" | bc)
  printf '%-44s wall %8.3f s  cpu %8.3f s  peak %7d KiB\n' "$label" "$wall" "$cpu" "$rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "scale=2; $1 / $2" | bc; }

for s in $scales; do
  home=$work/home-${s}x
  if [ ! -d "$home" ]; then
    echo "generating the tree at $s times the full size ..."
    python3 "$here/../scan/scan_generator.py" "$home" --scale "$s"
  fi
  bytes=$(find "$home" -name '*.jsonl' -type f -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s}')
  echo "== tree ${s}x: $(find "$home" -name '*.jsonl' -type f | wc -l) files, $((bytes / 1048576)) MiB"
  support=$work/support-${s}x
  sync

  timed "scan alone (all sources, 730 days)" "$scan" "$home" all --quiet
  scan_wall=$wall

  start_fake "$work/requests-${s}x.jsonl"
  timed "first pass (scan + backfill + uploads)" "$driver" "$home" "$support" "$base" --fresh
  pass_wall=$wall; pass_rss=$rss
  # The batch bodies the pass sent, one file each, for the curl loop.
  rm -rf "$work/batches"; mkdir -p "$work/batches"
  python3 - "$work/requests-${s}x.jsonl" "$work/batches" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["path"].endswith("/batches"):
        n += 1
        open("%s/%06d.json" % (sys.argv[2], n), "w").write(r["body"])
print(n, file=sys.stderr)
PY
  batches=$(ls "$work/batches" | wc -l)
  batch_bytes=$(du -sb "$work/batches" | cut -f1)
  start_fake "$work/curl.jsonl"
  cat > "$work/curl-loop.sh" <<SH
for f in "$work"/batches/*.json; do
  curl -s -o /dev/null -X POST -H 'Accept: application/json' -H 'Authorization: Bearer bench-token' \
    -H 'Content-Type: application/json' --data-binary @"\$f" "$base/api/v1/agent-session-snapshots/batches"
done
SH
  timed "curl loop ($batches batches, $((batch_bytes / 1048576)) MiB)" bash "$work/curl-loop.sh"
  curl_wall=$wall

  start_fake "$work/requests-once-${s}x.jsonl"
  timed "first pass, backfill already done" "$driver" "$home" "$support-once" "$base" --fresh --backfill-done
  once_wall=$wall

  # Unchanged: the pass over the index it wrote, and the scan driver over a
  # copy of the same index files.
  rm -rf "$work/index-${s}x"; cp -r "$support/snapshots" "$work/index-${s}x"
  "$scan" "$home" all --quiet --index-dir "$work/index-${s}x" > /dev/null 2>&1
  for i in $(seq "$runs"); do
    /usr/bin/time -f "%e" -o "$work/t1.txt" "$driver" "$home" "$support" "$base" > /dev/null 2>&1
    cat "$work/t1.txt" >> "$work/unchanged-pass.txt"
    /usr/bin/time -f "%e" -o "$work/t2.txt" "$scan" "$home" all --quiet --index-dir "$work/index-${s}x" > /dev/null 2>&1
    cat "$work/t2.txt" >> "$work/unchanged-scan.txt"
  done
  up=$(median < "$work/unchanged-pass.txt"); us=$(median < "$work/unchanged-scan.txt")
  rm -f "$work/unchanged-pass.txt" "$work/unchanged-scan.txt"
  # The pass's fixed calls alone: a pass over an empty home.
  mkdir -p "$work/empty-home"
  "$driver" "$work/empty-home" "$work/support-empty" "$base" --fresh --backfill-done > /dev/null 2>&1
  for i in $(seq "$runs"); do
    /usr/bin/time -f "%e" -o "$work/t3.txt" "$driver" "$work/empty-home" "$work/support-empty" "$base" > /dev/null 2>&1
    cat "$work/t3.txt" >> "$work/fixed.txt"
  done
  fixed=$(median < "$work/fixed.txt"); rm -f "$work/fixed.txt"
  stop_fake

  echo "unchanged pass (median of $runs)            ${up} s"
  echo "unchanged rescan (median of $runs)          ${us} s"
  echo "pass over an empty home (fixed calls)       ${fixed} s"
  echo "ratios ${s}x:"
  echo "  first pass / (scan + curl loop):                 $(ratio "$pass_wall" "$(echo "$scan_wall + $curl_wall" | bc)")"
  echo "  first pass / (2 scans + curl loop):              $(ratio "$pass_wall" "$(echo "2 * $scan_wall + $curl_wall" | bc)")"
  echo "  first pass without backfill / (scan + curl):     $(ratio "$once_wall" "$(echo "$scan_wall + $curl_wall" | bc)")"
  echo "  unchanged pass / (2 x rescan + fixed calls):     $(ratio "$up" "$(echo "2 * $us + $fixed" | bc)")"
  echo "  first pass peak RSS:                             $((pass_rss / 1024)) MiB"
done
