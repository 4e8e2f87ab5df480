#!/bin/bash
# Requests per second, p50/p99 latency and CPU time per request of the running hub over keep-alive TLS, with wrk:
#   1. the icon, 2. an authenticated GET that passes token authentication and the router (404),
#   3. an authenticated GET /api/v1/cameras listing 8 stored cameras,
# and, for scale, nginx serving the same icon with the hub's own certificate and key, once with one worker and
# once with Debian's default (one worker per core); then the resident memory that an idle keep-alive TLS
# connection costs the hub and one-worker nginx (idle_tls.py). Prints the ratios.
#   bench/http/run.sh [build-dir]   (default build/release; NVHUB=<binary> benches another nvhub;
#                                    DURATION=10s THREADS=2 CONNECTIONS=32)
# The hub and one-worker nginx run on the same core, the first of HUB_CPUS (default 2,3), and nginx with its default
# workers on all of them; wrk and the other clients on others (LOAD_CPUS, default 4,5). One core for the pair: two
# virtual cores of one machine can differ by half again in speed for hours, and each single-threaded server left
# to choose between two would make the ratio one of where each landed. ROUNDS (default 3) rounds, each printed with
# the machine's load. The hub runs with malloc_count.so preloaded, which prints the allocations per request of each
# case (an atomic add per call).
# Numbers are only comparable on a quiet machine: other work on the cores shows up in every figure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
saturate=${SATURATE:-500}
rounds=${ROUNDS:-3}
hub_cpus=${HUB_CPUS:-2,3}
one_cpu=${hub_cpus%%[,-]*}
load_cpus=${LOAD_CPUS:-4,5}
hub=${NVHUB:-$build/bin/nvhub}
[ -x "$hub" ] || { echo "build nvhub first: $hub is missing" >&2; exit 1; }
for tool in wrk openssl curl taskset cc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }

work=$(mktemp -d)
hub_pid=""
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
cleanup() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -shared -fPIC -o "$work/malloc_count.so" "$here/malloc_count.c" -lpthread
on_load() { taskset -c "$load_cpus" "$@"; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# CPU ticks (user + system) of a process and its children that are alive now.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    # Fields 14 and 15 after the command name, which may hold blanks; a child may end while it is read.
    local t
    t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}') || true
    [ -n "$t" ] && total=$((total + t))
  done
  echo "$total"
}

# The real hub over its own state folder.
hub_port=$(free_port)
mkdir -p "$work/state"
NVHUB_STATE_DIR="$work/state" NVHUB_ADDRESS=127.0.0.1 NVHUB_PORT="$hub_port" NVHUB_ADVERTISE=0 \
  LD_PRELOAD="$work/malloc_count.so" MALLOC_COUNT_FILE="$work/mallocs" taskset -c "$one_cpu" \
  "$hub" >"$work/hub.log" 2>&1 &
hub_pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/hub.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'listening on' "$work/hub.log" || { cat "$work/hub.log" >&2; exit 1; }
# The host profile's trials of ffmpeg and the accelerators at start are not what a request costs.
for _ in $(seq 1800); do grep -q 'host profile (' "$work/hub.log" 2>/dev/null && break; sleep 0.1; done
token=bench-token-$RANDOM$RANDOM$RANDOM
/usr/bin/python3 - "$work/state/nvhub.db" "$token" <<'PY'
import hashlib, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=10)
with con:
    con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, "
                "revoked) VALUES ('bench', 'Bench', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                (hashlib.sha256(sys.argv[2].encode()).hexdigest(),))
PY
# Eight cameras as the camera service stores them, with accounts in their stream URLs as real ones have.
/usr/bin/python3 - "$work/state/nvhub.db" <<'PY'
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=10)
with con:
    for n in range(1, 9):
        ip = f"127.0.3.{n}"
        doc = {"ip": ip, "cameraId": {"value": f"urn:uuid:bench-{n}", "source": "endpointReference"},
               "name": f"Camera {n}", "transport": "tcp", "manufacturer": "Acme", "model": "C1", "firmware": "1.2",
               "mainStreamPath": "/main", "subStreamPath": "/sub", "rtspPort": 554, "onvifPort": 80,
               "streams": [{"name": "Main", "url": f"rtsp://admin:pw{n}@{ip}:554/main", "sourceToken": "vs1",
                            "width": 1920, "height": 1080},
                           {"name": "Sub", "url": f"rtsp://admin:pw{n}@{ip}:554/sub", "sourceToken": "vs1",
                            "width": 640, "height": 360}]}
        con.execute("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, ?, ?, ?, ?, ?)",
                    (f"urn:uuid:bench-{n}", ip, doc["name"], "2026-01-01T00:00:00.000Z",
                     "2026-01-01T00:00:00.000Z", json.dumps(doc)))
PY
cameras=$(curl -skf -H "Authorization: Bearer $token" "https://127.0.0.1:$hub_port/api/v1/cameras" |
  /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["cameras"]))')
[ "$cameras" = 8 ] || { echo "the cameras list holds $cameras cameras, not 8" >&2; exit 1; }

# The icon as the hub serves it, so that nginx sends the very same bytes.
mkdir -p "$work/web"
curl -skf -o "$work/web/favicon.svg" "https://127.0.0.1:$hub_port/favicon.svg"
status=$(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  "https://127.0.0.1:$hub_port/api/v1/bench/unknown")
# The authenticated run answers 404 by design; anything but that would mean authentication refused it.
[ "$status" = 404 ] || { echo "authenticated request answered $status, not 404" >&2; exit 1; }

# nginx with its own configuration and the hub's certificate and key; $1 is its worker_processes.
start_nginx() {
  nginx_port=$(free_port)
  local dir="$work/nginx-$1"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
user root;
worker_processes $1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { image/svg+xml svg; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/state/keys/hub.crt;
    ssl_certificate_key $work/state/keys/hub.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    root $work/web;
  }
}
CONF
  local cpus=$hub_cpus
  [ "$1" = 1 ] && cpus=$one_cpu
  taskset -c "$cpus" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  wait_port "$nginx_port" || { cat "$dir/logs/error.log" >&2; exit 1; }
}

mallocs_now() {
  local a b
  a=$(cat "$work/mallocs")
  # The count is written every 100 ms; two equal readings in a row are the count at rest.
  for _ in $(seq 50); do sleep 0.15; b=$(cat "$work/mallocs"); [ "$a" = "$b" ] && break; a=$b; done
  echo "$b"
}

# One wrk run against the process tree of $1; prints "rps p50_ms p99_ms cpu_us_per_request non2xx allocs_per_req"
# (allocations only for the hub).
measure() {
  local pid=$1 out before after m0=0 m1=0
  shift
  [ "$pid" = "$hub_pid" ] && m0=$(mallocs_now)
  before=$(cpu_ticks "$pid")
  out=$(on_load wrk -t"$threads" -c"${conns:-$connections}" -d"$duration" --latency "$@")
  after=$(cpu_ticks "$pid")
  [ "$pid" = "$hub_pid" ] && m1=$(mallocs_now)
  echo "$out" >>"$work/wrk.log"
  /usr/bin/python3 - "$out" "$((after - before))" "$(getconf CLK_TCK)" "$((m1 - m0))" <<'PY'
import re, sys
text, ticks, hz, allocs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def ms(label):
    m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    v, unit = float(m.group(1)), m.group(2)
    return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
count = int(re.search(r"(\d+) requests in", text).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
cpu_us = ticks * 1e6 / hz / max(count, 1)
per = f"{allocs / max(count, 1):.1f}" if allocs else "-"
print(f"{rps:.0f} {ms('50%'):.3f} {ms('99%'):.3f} {cpu_us:.1f} {errors.group(1) if errors else 0} {per}")
PY
}

for round in $(seq "$rounds"); do
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# Each ratio's two runs back to back: a core's speed drifts over a minute here.
start_nginx 1
read -r ng1_rps ng1_p50 ng1_p99 ng1_cpu ng1_bad _ < <(measure "$nginx_pid" "https://127.0.0.1:$nginx_port/favicon.svg")
read -r icon_rps icon_p50 icon_p99 icon_cpu icon_bad icon_mal < <(measure "$hub_pid" "https://127.0.0.1:$hub_port/favicon.svg")
read -r cams_rps cams_p50 cams_p99 cams_cpu cams_bad cams_mal < <(measure "$hub_pid" -H "Authorization: Bearer $token" \
  "https://127.0.0.1:$hub_port/api/v1/cameras")
read -r auth_rps auth_p50 auth_p99 auth_cpu _ auth_mal < <(measure "$hub_pid" -H "Authorization: Bearer $token" \
  "https://127.0.0.1:$hub_port/api/v1/bench/unknown")
hub_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$hub_pid/status")
# Idle connections before the saturation, in both servers: after it, nginx holds 500 connections' memory
# already and 500 idle ones cost it nothing more.
read -r hub_idle_kb idle_count < <(/usr/bin/python3 "$here/idle_tls.py" "$hub_port" "$hub_pid" "${IDLE:-500}")
# Saturation: fresh clients arrive one after another while the keep-alive ones keep the loop busy.
on_load /usr/bin/python3 "$here/fresh_tls.py" "$hub_port" "${duration%s}" >"$work/fresh.txt" &
fresh_pid=$!
read -r sat_rps sat_p50 sat_p99 sat_cpu sat_bad sat_mal < <(conns=$saturate measure "$hub_pid" \
  "https://127.0.0.1:$hub_port/api/v1/system/health")
wait "$fresh_pid"
read -r fresh_p50 fresh_p99 fresh_n <"$work/fresh.txt"
ng_worker=$(ps -o pid= --ppid "$nginx_pid" | head -n1 | tr -d ' ')
read -r ng_idle_kb _ < <(/usr/bin/python3 "$here/idle_tls.py" "$nginx_port" "$ng_worker" "${IDLE:-500}")
read -r ngs_rps ngs_p50 ngs_p99 ngs_cpu _ _ < <(conns=$saturate measure "$nginx_pid" \
  "https://127.0.0.1:$nginx_port/favicon.svg")
stop_nginx
start_nginx auto
read -r nga_rps nga_p50 nga_p99 nga_cpu nga_bad _ < <(measure "$nginx_pid" "https://127.0.0.1:$nginx_port/favicon.svg")
stop_nginx

printf '\nround %s of %s: wrk %s, %s threads, %s keep-alive TLS connections, loopback, %s cores (hub and 1-worker \
nginx on %s, default workers on %s, clients on %s), load at start %s, at end %s\n' "$round" "$rounds" "$duration" \
  "$threads" "$connections" "$(nproc)" "$one_cpu" "$hub_cpus" "$load_cpus" "$load_start" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %10s %14s %12s\n' "case" "req/s" "p50 ms" "p99 ms" "CPU us/req" "allocs/req"
printf '%-34s %10s %10s %10s %14s %12s\n' "hub: icon" "$icon_rps" "$icon_p50" "$icon_p99" "$icon_cpu" \
  "$icon_mal"
printf '%-34s %10s %10s %10s %14s %12s\n' "hub: token auth + router (404)" "$auth_rps" "$auth_p50" "$auth_p99" "$auth_cpu" \
  "$auth_mal"
printf '%-34s %10s %10s %10s %14s %12s\n' "hub: GET /api/v1/cameras (8)" "$cams_rps" "$cams_p50" "$cams_p99" "$cams_cpu" \
  "$cams_mal"
printf '%-34s %10s %10s %10s %14s %12s\n' "hub: health, $saturate clients" "$sat_rps" "$sat_p50" "$sat_p99" "$sat_cpu" \
  "$sat_mal"
printf '%-34s %10s %10s %10s %14s\n' "hub: fresh TLS + health, loaded" "($fresh_n)" "$fresh_p50" "$fresh_p99" "-"
printf '%-34s %10s %10s %10s %14s\n' "nginx, 1 worker: icon" "$ng1_rps" "$ng1_p50" "$ng1_p99" "$ng1_cpu"
printf '%-34s %10s %10s %10s %14s\n' "nginx, 1 worker: icon, $saturate cl." "$ngs_rps" "$ngs_p50" "$ngs_p99" "$ngs_cpu"
printf '%-34s %10s %10s %10s %14s\n' "nginx, default workers: icon" "$nga_rps" "$nga_p50" "$nga_p99" "$nga_cpu"
printf 'hub resident memory after the runs: %s kB\n' "$hub_rss"
printf 'idle keep-alive TLS connection (%s held): hub %s kB, nginx 1 worker %s kB\n' "$idle_count" "$hub_idle_kb" \
  "$ng_idle_kb"
[ "$icon_bad" = 0 ] && [ "$ng1_bad" = 0 ] && [ "$nga_bad" = 0 ] && [ "$cams_bad" = 0 ] ||
  echo "warning: non-2xx answers in an icon or cameras run" >&2
[ "$sat_bad" = 0 ] || echo "warning: non-2xx answers in the saturation run" >&2
/usr/bin/python3 - "$icon_rps" "$auth_rps" "$ng1_rps" "$nga_rps" "$cams_rps" "$hub_idle_kb" "$ng_idle_kb" \
  "$sat_p99" "$fresh_p99" <<'PY'
import sys
icon, auth, ng1, nga, cams, hub_idle, ng_idle, sat_p99, fresh_p99 = map(float, sys.argv[1:])
print(f"ratio hub icon / nginx 1 worker (req/s): {icon / ng1:.2f}   (aim: at least 1.0)")
print(f"ratio hub auth / hub icon (req/s): {auth / icon:.2f}   (aim: at least 0.80)")
print(f"ratio hub cameras list / hub icon (req/s): {cams / icon:.2f}   (aim: at least 0.90)")
print(f"hub health p99 under saturation: {sat_p99:.1f} ms   (aim: under 100); fresh TLS p99 {fresh_p99:.1f} ms")
print(f"ratio hub icon / nginx default workers (req/s): {icon / nga:.2f}")
print(f"ratio idle TLS connection hub / nginx 1 worker (memory): {hub_idle / max(ng_idle, 0.1):.2f}   (aim: at most 3)")
PY
done
