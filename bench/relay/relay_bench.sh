#!/usr/bin/env bash
# Loads the loopback OTLP relay (the real daemon, `krelo-service serve`) and,
# beside it, nginx as a proxy_pass peer that adds the Authorization header,
# both in front of the same fake backend; wrk sends OTLP posts without client
# keep-alive (the relay closes every connection). Then: the daemon's peak RSS
# with 16 concurrent 25 MiB bodies, of known length and chunked; how soon an
# ordinary export is answered 2xx while 16 clients trickle bodies, send
# one-byte chunks fast, never read large /control answers, or send /control
# bodies of 24.9 MiB slowly and read the answers as slowly
# (relay_hostile_clients.py); how long curl takes to post 2 MiB with its
# default "Expect: 100-continue"; and relay-token requests per 1,000 exports.
# Everything listens on 127.0.0.1 and stops by itself. Not a test.
#
#   bench/relay/relay_bench.sh [SECONDS_PER_RUN [ROUNDS]]   (after scripts/build release)
#
# KRELO_RELAY_BENCH_SECTIONS picks sections (default "throughput rss hostile
# expect tokens"); KRELO_RELAY_BENCH_DAEMON names another daemon binary to load
# (in "ab" and "expect" too, in place of this build's). KRELO_RELAY_BENCH_BASELINE=BINARY adds the section "ab": that daemon and
# this build's, side by side behind one peer, wrk (and, for chunked bodies,
# relay_chunked_load.py) alternating between them (baseline, this, this,
# baseline in each round), so that two builds are compared under the same
# load (KRELO_RELAY_BENCH_AB_ROWS="1 4" measures its first and fourth rows
# only); the section "expect" then also posts to both, in turn.
#
# With ROUNDS > 1 each row is measured that many times, the three targets one
# after the other in each round, and the median of the per-round ratios
# relay / nginx is printed: on a shared machine the load changes between
# runs, and a ratio within one round is steadier than either figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-5}
rounds=${2:-1}
build=build/release

sections=" ${KRELO_RELAY_BENCH_SECTIONS:-throughput rss hostile expect tokens${KRELO_RELAY_BENCH_BASELINE:+ ab}} "
wanted() { [[ "$sections" == *" $1 "* ]]; }

# wrk and nginx only for the sections that load with them.
need=()
if wanted throughput || wanted ab; then
  command -v wrk >/dev/null || need+=(wrk)
  [ -x /usr/sbin/nginx ] || need+=(nginx-light)
fi
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo -n)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi
cmake --build "$build" -j "${KRELO_JOBS:-4}" --target krelo-service relay_bench_peer >/dev/null

tmp=$(mktemp -d /tmp/krelo-relay-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx/nginx.pid" ] && kill "$(cat "$tmp/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_peer ARGS...: the fake backend; sets peer_url and peer_pid.
start_peer() {
  mkdir -p "$tmp/support" && chmod 700 "$tmp/support"
  KRELO_LOCAL_PLATFORM_SUPPORT_DIR="$tmp/support" "$build/bench/relay_bench_peer" "$@" >"$tmp/peer.out" 2>&1 &
  peer_pid=$!
  pids+=("$peer_pid")
  for _ in $(seq 100); do grep -q '^http' "$tmp/peer.out" 2>/dev/null && break; sleep 0.05; done
  peer_url=$(head -n 1 "$tmp/peer.out")
}
stop_peer() { kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true; }

# start_daemon [BINARY [SUPPORT_DIR]]: the real daemon with its relay on a
# free port; sets relay_port and daemon_pid. Another support directory gets a
# copy of the peer's credentials.
start_daemon() {
  local binary=${1:-${KRELO_RELAY_BENCH_DAEMON:-$build/krelo-service/krelo-service}} support=${2:-$tmp/support}
  mkdir -p "$tmp/home"
  if [ "$support" != "$tmp/support" ]; then rm -rf "$support"; cp -a "$tmp/support" "$support"; rm -f "$support"/*.sock; fi
  : >"$support.err"
  env -i HOME="$tmp/home" PATH=/usr/bin:/bin KRELO_LOCAL_PLATFORM_SUPPORT_DIR="$support" \
    KRELO_RELAY_PORTS=0 KRELO_API_BASE_URL="$peer_url" \
    "$binary" serve --socket "$support/krelo-service.sock" >/dev/null 2>"$support.err" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 100); do grep -q 'OTLP relay at' "$support.err" && break; sleep 0.05; done
  relay_port=$(sed -n 's/.*OTLP relay at http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$support.err")
}
stop_daemon() { kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_nginx() {
  nginx_port=$(free_port)
  local backend_port=${peer_url##*:}
  mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<EOF
user root;
worker_processes 4;
daemon on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  client_max_body_size 25m;
  client_body_buffer_size 2m;
  keepalive_timeout 0;
  # Few idle upstream connections: the fake backend serves each open
  # connection with one of its 40 threads.
  upstream fake_backend { server 127.0.0.1:$backend_port; keepalive 4; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://fake_backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "Bearer bench-token";
    }
  }
}
EOF
  /usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
}

# wrk_run PORT CONNECTIONS BODY_BYTES [PATH]: prints "2xx-per-second p50 p99
# non-2xx-count"; POSTs to /v1/traces, or GETs PATH (without a body) when given.
wrk_run() {
  local port=$1 conns=$2 bytes=$3 path=${4:-} threads=$(( $2 < 4 ? $2 : 4 ))
  if [ -n "$path" ]; then
    cat >"$tmp/post.lua" <<EOF
wrk.method = "GET"
wrk.headers["Connection"] = "close"
EOF
  else
    path=/v1/traces
    cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.body = string.rep("x", $bytes)
wrk.headers["Content-Type"] = "application/x-protobuf"
wrk.headers["X-Krelo-Local-Relay"] = "codex"
wrk.headers["Connection"] = "close"
EOF
  fi
  wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency -s "$tmp/post.lua" "http://127.0.0.1:$port$path" \
    >"$tmp/wrk.out" 2>&1 || true
  awk '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx/ { bad = $NF }
    /requests in/ { total = $1 }
    END { bad = (bad == "" ? 0 : bad); printf "%.0f %s %s %s\n", (total - bad) / secs, p50, p99, bad }' \
    secs="$seconds" "$tmp/wrk.out"
}

if wanted throughput; then
echo "== throughput: wrk POST /v1/traces, ${seconds}s per run, no client keep-alive"
start_peer --token-exp-seconds 3600 --clear-ms 100
start_daemon
start_nginx
backend_port=${peer_url##*:}
printf '%-6s %-5s %-8s %10s %9s %9s %8s\n' body conns target 2xx/s p50 p99 non-2xx
declare -A rate
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for bytes in 1024 1048576; do
  label=$([ "$bytes" = 1024 ] && echo 1KiB || echo 1MiB)
  for conns in 1 16 17; do
    ratios=()
    for _ in $(seq "$rounds"); do
      for target in backend relay nginx; do
        case $target in
          backend) port=$backend_port ;;
          relay) port=$relay_port ;;
          nginx) port=$nginx_port ;;
        esac
        read -r rps p50 p99 bad < <(wrk_run "$port" "$conns" "$bytes")
        rate[$target]=$rps
        printf '%-6s %-5s %-8s %10s %9s %9s %8s\n' "$label" "$conns" "$target" "$rps" "$p50" "$p99" "$bad"
      done
      ratios+=("$(awk -v r="${rate[relay]}" -v n="${rate[nginx]}" 'BEGIN { printf "%.2f", (n > 0 ? r / n : 0) }')")
    done
    printf '%-6s %-5s relay / nginx: %s (median %s)\n' "$label" "$conns" "${ratios[*]}" \
      "$(printf '%s\n' "${ratios[@]}" | median)"
  done
done
kill "$(cat "$tmp/nginx/nginx.pid")"; rm -f "$tmp/nginx/nginx.pid"
stop_daemon
stop_peer
fi

if wanted rss; then
head -c 26214400 /dev/zero | tr '\0' 'x' >"$tmp/body-25m"
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$daemon_pid/status"; }
rss() { awk '/VmRSS/ { print $2 }' "/proc/$daemon_pid/status"; }
# The same 16 bodies with a Content-Length, then chunked (curl cuts them into
# 64 KiB chunks): a chunked body must cost no more than one of known length.
for coding in content-length chunked; do
  echo "== peak RSS of the daemon: 16 concurrent 25 MiB bodies, $coding"
  start_peer --token-exp-seconds 3600 --clear-ms 100
  start_daemon
  coding_header=()
  [ "$coding" = chunked ] && coding_header=(-H 'Transfer-Encoding: chunked')
  echo "VmHWM after start: $(hwm) kB"
  : >"$tmp/big.codes"
  senders=()
  for _ in $(seq 16); do
    curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/x-protobuf' "${coding_header[@]}" \
      --data-binary @"$tmp/body-25m" "http://127.0.0.1:$relay_port/v1/traces" >>"$tmp/big.codes" &
    senders+=($!)
  done
  wait "${senders[@]}" || true
  sleep 0.5
  echo "VmHWM after 16 x 25 MiB: $(hwm) kB; answers: $(sort "$tmp/big.codes" | uniq -c | tr -s ' \n' ' ')"
  echo "VmRSS 0.5 s after the burst: $(rss) kB"
  sleep 2.5
  echo "VmRSS 3 s after the burst: $(rss) kB"
  stop_daemon
  stop_peer
done
fi

if wanted hostile; then
echo "== hostile local clients, the shipped deadlines: when does an ordinary export get a 2xx?"
start_peer --token-exp-seconds 3600 --clear-ms 100
for scenario in ${KRELO_RELAY_BENCH_HOSTILE:-trickle,15 chunks,1500 never-read,8388608 control-large,26109542,45,300000}; do
  start_daemon
  echo "-- 16 clients: ${scenario//,/ }"
  sleep 0.5
  echo "daemon VmHWM after start: $(awk '/VmHWM/ { print $2 }' "/proc/$daemon_pid/status") kB"
  # shellcheck disable=SC2086
  python3 bench/relay/relay_hostile_clients.py "$relay_port" ${scenario//,/ }
  echo "daemon VmHWM: $(awk '/VmHWM/ { print $2 }' "/proc/$daemon_pid/status") kB"
  stop_daemon
done
stop_peer
fi

if wanted expect; then
echo "== curl POST /v1/traces, 2 MiB: with curl's default 'Expect: 100-continue', and with -H 'Expect:'"
start_peer --token-exp-seconds 3600 --clear-ms 100
# With KRELO_RELAY_BENCH_BASELINE, that daemon and this build's side by side,
# their runs interleaved: both see the same load.
targets=()
if [ -n "${KRELO_RELAY_BENCH_BASELINE:-}" ]; then
  start_daemon "$KRELO_RELAY_BENCH_BASELINE" "$tmp/baseline"; targets+=("baseline=$relay_port"); baseline_pid=$daemon_pid
  start_daemon "" "$tmp/this"; targets+=("this=$relay_port")
else
  start_daemon; targets+=("daemon=$relay_port")
fi
head -c 2097152 /dev/zero | tr '\0' 'x' >"$tmp/body-2m"
post_2m() {
  local port=$1
  shift
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/x-protobuf' \
    -H 'X-Krelo-Local-Relay: codex' "$@" --data-binary @"$tmp/body-2m" "http://127.0.0.1:$port/v1/traces"
}
# The first export also fetches the relay token: it is this verbose one, not timed.
for target in "${targets[@]}"; do
  curl -sv -o /dev/null -H 'Content-Type: application/x-protobuf' --data-binary @"$tmp/body-2m" \
    "http://127.0.0.1:${target#*=}/v1/traces" 2>"$tmp/expect.verbose" || true
  echo "${target%=*}, one verbose run: $(grep -ci '^> Expect: 100-continue' "$tmp/expect.verbose" || true) Expect sent," \
    "$(grep -c '^< HTTP/1.1 100' "$tmp/expect.verbose" || true) 100 Continue received," \
    "final: $(grep '^< HTTP/1.1 [2-5]' "$tmp/expect.verbose" | tr -d '\r' | sed 's/^< //')"
done
rm -f "$tmp"/expect.*.times
# Each run posts once to every target in every mode, in turn.
for _ in $(seq "${KRELO_RELAY_BENCH_EXPECT_RUNS:-11}"); do
  for target in "${targets[@]}"; do
    post_2m "${target#*=}" >>"$tmp/expect.${target%=*}.default.times"
    post_2m "${target#*=}" -H 'Expect:' >>"$tmp/expect.${target%=*}.no-expect.times"
  done
done
for target in "${targets[@]}"; do
  for mode in default no-expect; do
    sort -g -k2 "$tmp/expect.${target%=*}.$mode.times" | awk -v m="${target%=*} $mode" '
      { code[$1]++; t[NR] = $2 }
      END { codes = ""; for (c in code) codes = codes " " code[c] " x " c
            printf "%-19s time_total median %.3f s (min %.3f, max %.3f, %d runs); answers:%s\n", m,
              (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[1], t[NR], NR, codes }'
  done
done
if [ -n "${KRELO_RELAY_BENCH_BASELINE:-}" ]; then kill "$baseline_pid"; wait "$baseline_pid" 2>/dev/null || true; fi
stop_daemon
stop_peer
fi

if wanted ab; then
echo "== this build beside the baseline ${KRELO_RELAY_BENCH_BASELINE:?}: wrk POST /v1/traces, ${seconds}s per run"
start_peer --token-exp-seconds 3600 --clear-ms 100
start_daemon "$KRELO_RELAY_BENCH_BASELINE" "$tmp/baseline"; baseline_port=$relay_port; baseline_pid=$daemon_pid
start_daemon "" "$tmp/this"; this_port=$relay_port; this_pid=$daemon_pid
# The daemon's user + system CPU time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# ab_row LABEL COMMAND...: runs COMMAND PORT (it prints "2xx-per-second
# non-2xx-count") against both daemons in turn, ROUNDS times, and prints the
# means and their ratio, and each daemon's CPU time per 2xx answer (its
# whole CPU time over the run, divided by the run's 2xx answers).
ab_row() {
  ab_rows_seen=$((ab_rows_seen + 1))
  [[ -z "${KRELO_RELAY_BENCH_AB_ROWS:-}" || " $KRELO_RELAY_BENCH_AB_ROWS " == *" $ab_rows_seen "* ]] || return 0
  local label=$1 sum_base=0 sum_this=0 ticks_base=0 ticks_this=0 line port pid rps bad before used
  shift
  for r in $(seq "$rounds"); do
    line="$label round $r:"
    for target in baseline this this baseline; do
      port=$([ "$target" = baseline ] && echo "$baseline_port" || echo "$this_port")
      pid=$([ "$target" = baseline ] && echo "$baseline_pid" || echo "$this_pid")
      before=$(cpu_ticks "$pid")
      read -r rps bad < <("$@" "$port")
      used=$(($(cpu_ticks "$pid") - before))
      line+=" $target $rps ($bad non-2xx, $(awk -v u="$used" -v n="$rps" -v hz="$hz" -v s="$seconds" \
        'BEGIN { printf "%.0f", (n > 0 ? u / hz / (n * s) * 1e6 : 0) }') us CPU)"
      if [ "$target" = baseline ]; then
        sum_base=$((sum_base + rps)); ticks_base=$((ticks_base + used))
      else
        sum_this=$((sum_this + rps)); ticks_this=$((ticks_this + used))
      fi
    done
    echo "$line"
  done
  awk -v b="$sum_base" -v t="$sum_this" -v n="$((2 * rounds))" -v l="$label" -v tb="$ticks_base" -v tt="$ticks_this" \
    -v hz="$hz" -v s="$seconds" 'BEGIN {
      printf "%s mean 2xx/s: baseline %.0f, this %.0f, this / baseline %.3f;", l, b / n, t / n, t / b
      cb = tb / hz / (b * s) * 1e6; ct = tt / hz / (t * s) * 1e6
      printf " daemon CPU per 2xx: baseline %.1f us, this %.1f us, this / baseline %.3f\n", cb, ct, ct / cb }'
}
ab_rows_seen=0
wrk_16() { local r; r=$(wrk_run "$2" 16 "$1"); echo "${r%% *} ${r##* }"; }
wrk_get_16() { local r; r=$(wrk_run "$2" 16 0 "$1"); echo "${r%% *} ${r##* }"; }
chunked_16() { python3 bench/relay/relay_chunked_load.py "$3" "$1" "$2" "$seconds"; }
ab_row "1KiB x 16" wrk_16 1024
ab_row "1MiB x 16" wrk_16 1048576
# Chunked bodies, 16 clients: below the size where a chunked body takes room
# for the whole cap, and above it.
ab_row "256 KiB in 16 KiB chunks x 16" chunked_16 262144 16384
ab_row "1 MiB in 64 KiB chunks x 16" chunked_16 1048576 65536
ab_row "8 MiB in 64 KiB chunks x 16" chunked_16 8388608 65536
# What the relay does for every connection, its peer check included,
# without an export behind it.
ab_row "GET /healthz x 16" wrk_get_16 /healthz
kill "$baseline_pid"; wait "$baseline_pid" 2>/dev/null || true
stop_daemon
stop_peer
fi

if wanted tokens; then
echo "== relay-token requests per 1,000 exports (1 KiB each, 16 at once)"
head -c 1024 /dev/zero | tr '\0' 'x' >"$tmp/body-1k"
for exp in 3600 0; do
  start_peer --token-exp-seconds "$exp" --clear-ms 0
  start_daemon
  : >"$tmp/urls"
  for _ in $(seq 1000); do
    printf 'url = "http://127.0.0.1:%s/v1/traces"\noutput = "/dev/null"\n' "$relay_port" >>"$tmp/urls"
  done
  curl -s --no-progress-meter -Z --parallel-max 16 -H 'Content-Type: application/x-protobuf' --data-binary @"$tmp/body-1k" \
    -w '%{http_code}\n' -K "$tmp/urls" >"$tmp/codes"
  stop_daemon
  kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true
  label=$([ "$exp" = 0 ] && echo "token without exp" || echo "token with exp in 1 h")
  echo "$label: $(grep -c '^200$' "$tmp/codes") exports answered 200, $(sed -n 's/^token_requests //p' "$tmp/peer.out") relay-token requests"
done
fi
