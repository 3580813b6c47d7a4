#!/usr/bin/env bash
# Agent status collection benchmark.
#  1. A full refresh of the three agents (six tool runs: codex login status,
#     debug models and the app-server exchange; claude auth status and
#     --version; pi --list-models), folded into the source health, with
#     instant fake tools, beside the floor: a minimal C program spawning the
#     same six runs with both pipes drained. The difference per tool run is
#     the collection's own overhead.
#  2. The same refresh with `claude --version` writing 1 MiB to standard
#     output, against the quiet one (and the floor's own flood cost).
#  3. The real daemon's resident set across 1,000 "agent_status_refresh"
#     requests on its socket, after 50 to warm up.
# Usage: bench/collect/collect_bench.sh [BUILD_DIR]   env: RUNS (300), WORK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
work=${WORK:-/tmp/krelo-collect-bench}
runs=${RUNS:-300}
rm -rf "$work"
mkdir -p "$work/tools"
cc -O2 -o "$work/instant_tool" "$here/instant_tool.c"
cc -O2 -o "$work/spawn_floor" "$here/spawn_floor.c"
for name in codex claude pi; do ln -s "$work/instant_tool" "$work/tools/$name"; done

# Warm the caches, then time in turns: floor quiet, floor flood, the refresh in both modes.
"$work/spawn_floor" "$work/tools" 20 > /dev/null
"$build/bench/collect_driver" "$work/tools" 20 quiet flood > /dev/null
: > "$work/floor_quiet.txt"
: > "$work/floor_flood.txt"
: > "$work/refresh.txt"
rounds=10
per=$((runs / rounds))
for _ in $(seq $rounds); do
  KRELO_BENCH_FLOOD=0 "$work/spawn_floor" "$work/tools" "$per" >> "$work/floor_quiet.txt"
  KRELO_BENCH_FLOOD=1 "$work/spawn_floor" "$work/tools" "$per" >> "$work/floor_flood.txt"
  "$build/bench/collect_driver" "$work/tools" "$per" quiet flood >> "$work/refresh.txt"
done

python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
def load(name, mode=None):
    out = []
    for line in open(f"{work}/{name}"):
        parts = line.split()
        if mode is None:
            out.append(float(parts[0]))
        elif parts[0] == mode:
            out.append(float(parts[1]))
    return out
fq, ff = load("floor_quiet.txt"), load("floor_flood.txt")
rq, rf = load("refresh.txt", "quiet"), load("refresh.txt", "flood")
med = statistics.median
def row(label, xs):
    print(f"{label:44s} median {med(xs):7.3f} ms  fastest {min(xs):7.3f} ms  ({len(xs)} runs)")
row("floor: six spawns, quiet tools", fq)
row("full refresh, quiet tools", rq)
row("floor: six spawns, one writing 1 MiB", ff)
row("full refresh, one tool writing 1 MiB", rf)
runs_per_refresh = 6
print(f"collection overhead per tool run             {(med(rq) - med(fq)) / runs_per_refresh:7.3f} ms "
      f"(refresh / floor = {med(rq) / med(fq):.2f})")
print(f"1 MiB tool: refresh minus quiet refresh      {med(rf) - med(rq):7.3f} ms "
      f"(floor's own difference {med(ff) - med(fq):.3f} ms)")
PY

# The real daemon's resident set across 1,000 refreshes.
home=$work/daemon-home
support=$work/daemon-support
mkdir -p "$home/.pi" "$support"
HOME=$home KRELO_LOCAL_PLATFORM_SUPPORT_DIR=$support KRELO_COMMAND_SEARCH_PATH=$work/tools \
  "$build/krelo-service/krelo-service" serve --socket "$support/krelo-service.sock" > "$work/daemon.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -S "$support/krelo-service.sock" ] && break; sleep 0.05; done
python3 - "$support" "$daemon" <<'PY'
import json, socket, sys, time
support, pid = sys.argv[1], sys.argv[2]
token = open(f"{support}/control-token").read().strip()
def refresh(i):
    s = socket.socket(socket.AF_UNIX)
    s.connect(f"{support}/krelo-service.sock")
    s.sendall(json.dumps({"request_id": f"r{i}", "protocol_version": 15, "token": token,
                          "client_kind": "cli", "command": "agent_status_refresh"}).encode())
    s.shutdown(socket.SHUT_WR)
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    if not json.loads(data)["ok"]:
        raise SystemExit(f"refresh failed: {data[:200]}")
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
for i in range(50):
    refresh(i)
before = rss()
start = time.monotonic()
marks = []
for i in range(1000):
    refresh(50 + i)
    if (i + 1) % 250 == 0:
        marks.append(rss())
took = time.monotonic() - start
print(f"daemon RSS after 50 refreshes                {before} KiB")
print("daemon RSS after 250/500/750/1000 more       " + " / ".join(f"{m} KiB" for m in marks))
print(f"growth across 1,000 refreshes                {marks[-1] - before} KiB "
      f"({took / 1000 * 1000:.2f} ms per refresh over the socket)")
PY
