#!/bin/bash
# Requests per second and p50/p99 latency of the hub's HTTP frame over keep-alive TLS, with wrk:
#   1. the icon file, 2. an authenticated GET that passes token authentication and the router (404),
# and, for scale, nginx serving the same icon over TLS on another loopback port. Prints the ratios.
#   bench/http/run.sh [build-dir]      (default build/release; DURATION=10s THREADS=2 CONNECTIONS=32)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
fixture=$build/bin/kep_http_fixture
[ -x "$fixture" ] || { echo "build kep_http_fixture first: $fixture is missing" >&2; exit 1; }
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
hub_pid=""
nginx_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=nvhub/O=Norvalight Hub" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

# The hub's frame over its own state folder, with one paired device.
hub_port=$(free_port)
mkdir -p "$work/state"
"$fixture" "$work/state" 127.0.0.1 "$hub_port" "$work/cert.pem" "$work/key.pem" >"$work/hub.log" 2>&1 &
hub_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/hub.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening on' "$work/hub.log" || { cat "$work/hub.log" >&2; exit 1; }
token=bench-token-$RANDOM$RANDOM
/usr/bin/python3 - "$work/state/nvhub.db" "$token" <<'PY'
import hashlib, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
with con:
    con.execute("INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, "
                "revoked) VALUES ('bench', 'Bench', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
                "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
                (hashlib.sha256(sys.argv[2].encode()).hexdigest(),))
PY

# nginx with its own configuration, serving the same icon file.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/web"
cp "$root/kep/share/web/favicon.svg" "$work/web/"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { image/svg+xml svg; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    root $work/web;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$nginx_port),1)" 2>/dev/null && break
  sleep 0.1
done

# One wrk run; prints "rps p50_ms p99_ms".
measure() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")
  echo "$out" >>"$work/wrk.log"
  /usr/bin/python3 - "$out" <<'PY'
import re, sys
text = sys.argv[1]
def ms(label):
    m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    v, unit = float(m.group(1)), m.group(2)
    return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(f"{rps:.0f} {ms('50%'):.3f} {ms('99%'):.3f} {errors.group(1) if errors else 0}")
PY
}

read -r icon_rps icon_p50 icon_p99 icon_non2xx < <(measure "https://127.0.0.1:$hub_port/favicon.svg")
read -r auth_rps auth_p50 auth_p99 auth_non2xx < <(measure -H "Authorization: Bearer $token" \
  "https://127.0.0.1:$hub_port/api/v1/bench/unknown")
read -r ng_rps ng_p50 ng_p99 ng_non2xx < <(measure "https://127.0.0.1:$nginx_port/favicon.svg")

# The authenticated run answers 404 by design; anything but that would mean authentication refused it.
status=$(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  "https://127.0.0.1:$hub_port/api/v1/bench/unknown")
[ "$status" = 404 ] || { echo "authenticated request answered $status, not 404" >&2; exit 1; }

printf '\nwrk %s, %s threads, %s keep-alive TLS connections, loopback\n' "$duration" "$threads" "$connections"
printf '%-34s %10s %10s %10s\n' "case" "req/s" "p50 ms" "p99 ms"
printf '%-34s %10s %10s %10s\n' "hub: icon file" "$icon_rps" "$icon_p50" "$icon_p99"
printf '%-34s %10s %10s %10s\n' "hub: token auth + router (404)" "$auth_rps" "$auth_p50" "$auth_p99"
printf '%-34s %10s %10s %10s\n' "nginx: icon file" "$ng_rps" "$ng_p50" "$ng_p99"
[ "$icon_non2xx" = 0 ] && [ "$ng_non2xx" = 0 ] || echo "warning: non-2xx answers in a file run" >&2
/usr/bin/python3 - "$icon_rps" "$auth_rps" "$ng_rps" "$icon_p99" "$ng_p99" <<'PY'
import sys
icon, auth, ng, icon99, ng99 = map(float, sys.argv[1:])
print(f"ratio hub icon / nginx icon (req/s): {icon / ng:.2f}")
print(f"ratio hub auth+router / nginx icon (req/s): {auth / ng:.2f}")
print(f"ratio hub icon p99 / nginx icon p99: {icon99 / ng99:.2f}")
PY
