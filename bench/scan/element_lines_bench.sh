#!/usr/bin/env bash
# Memory of the scan and of the sync pass over logs whose one long line is an
# array of many tiny elements where a parser reads text: for each shape of
# scan_generator.py's --element-lines, eight logs each with one 16 MiB line,
# scanned by eight workers with session artifacts off and on (the driver's
# peak RSS, and /usr/bin/time's); then one sync pass with artifacts on
# (uplink_driver against the fake backend) over a home holding every shape.
# Usage: bench/scan/element_lines_bench.sh [BUILD_DIR]
#   env: WORK (/tmp/krelo-element-lines), SHAPES (every shape), LOGS (8),
#        THREADS (8), SYNC=0 to leave the sync pass out
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
driver=$build/bench/scan_driver
uplink=$build/bench/uplink_driver
fake=$build/tests/tools/fake_backend
work=${WORK:-/tmp/krelo-element-lines}
logs=${LOGS:-8}
threads=${THREADS:-8}
shapes=${SHAPES:-$(python3 -c "import sys; sys.path.insert(0, '$here'); import scan_generator as g; print(' '.join(sorted(g.ELEMENT_SHAPES)))")}
mkdir -p "$work"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

source_of() { python3 -c "import sys; sys.path.insert(0, '$here'); import scan_generator as g; print(g.ELEMENT_SHAPES['$1'][0])"; }

all=$work/all
for shape in $shapes; do
  home=$work/$shape
  if [ ! -d "$home" ]; then python3 "$here/scan_generator.py" "$home" --element-lines "$shape" --logs "$logs" > /dev/null; fi
  # The home of the sync pass holds every shape.
  mkdir -p "$all"
  (cd "$home" && find . -name '*.jsonl' -printf '%h\n' | sort -u | while read -r d; do mkdir -p "$all/$d"; done
   find . -name '*.jsonl' | while read -r f; do ln -f "$f" "$all/$f" 2>/dev/null || cp "$f" "$all/$f"; done)
  src=$(source_of "$shape")
  for artifacts in off on; do
    flag=; [ "$artifacts" = on ] && flag=--artifacts
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" env KRELO_SCAN_THREADS="$threads" \
      "$driver" "$home" "$src" --quiet $flag > "$work/out.txt" 2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
    read -r wall user sys rss < "$work/time.txt"
    items=$(sed -n 's/.*"scanned_session_count":\([0-9]*\).*/\1/p' "$work/out.txt")
    printf '%-28s artifacts %-3s  wall %6.2f s  cpu %6.2f s  peak %7d KiB (%4d MiB)  items %s\n' \
      "$shape" "$artifacts" "$wall" "$(echo "$user + $sys" | bc)" "$rss" "$((rss / 1024))" "$items"
  done
done

if [ "${SYNC:-1}" != 0 ]; then
  # Every uplink route answers as a healthy backend; the hint asks for
  # session artifacts and the widest window.
  cat > "$work/routes.json" <<'JSON'
{"routes":[
 {"method":"POST","path":"/api/v1/telemetry/devices/dev_1/relay-token","replies":[{"body":"{\"token\":\"bench-token\"}"}]},
 {"method":"POST","path":"/api/v1/apps/health/heartbeat","replies":[{"body":"{}"}]},
 {"method":"POST","path":"/api/v1/apps/health/projection","replies":[{"body":"{}"}]},
 {"method":"GET","path":"/api/v1/agent-session-snapshots/activity-hints","replies":[{"body":"{\"source\":\"x\",\"server_time\":\"t\",\"record_count_15m\":0,\"record_count_24h\":0,\"local_usage_reconciliation_enabled\":true,\"session_artifacts_enabled\":true,\"backfill_window_days\":730,\"recommended_scan_after\":\"t\"}"}]},
 {"method":"POST","path":"/api/v1/agent-status/snapshots","replies":[{"body":"{\"accepted\":1,\"machine_id\":\"m\",\"sources\":[]}"}]},
 {"method":"POST","path":"/api/v1/agent-session-snapshots/batches","replies":[{"body":"{\"accepted\":100,\"sessions_reconciled\":0,\"session_ids\":[],\"disabled\":false}"}]},
 {"method":"POST","path":"/api/v1/agent-session-snapshots/status","replies":[{"body":"{\"source\":\"x\",\"machine_id\":\"m\",\"accepted\":true,\"disabled\":false}"}]}
]}
JSON
  rm -f "$work/requests.jsonl"
  coproc FAKE { exec "$fake" --script "$work/routes.json" --log "$work/requests.jsonl"; }
  fake_pid=$FAKE_PID
  trap 'kill "$fake_pid" 2>/dev/null || true' EXIT
  read -r base <&"${FAKE[0]}"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" env KRELO_SCAN_THREADS="$threads" \
    "$uplink" "$all" "$work/support" "$base" --fresh > "$work/out.txt" 2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  read -r wall user sys rss < "$work/time.txt"
  batches=$(grep -c '/batches"' "$work/requests.jsonl" || true)
  printf '%-28s artifacts on   wall %6.2f s  cpu %6.2f s  peak %7d KiB (%4d MiB)  %s batches, %d logs\n' \
    "sync pass, every shape" "$wall" "$(echo "$user + $sys" | bc)" "$rss" "$((rss / 1024))" "$batches" \
    "$(find "$all" -name '*.jsonl' | wc -l)"
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
