#!/usr/bin/env bash
# The bridge's cost per request beside nginx serving a static reply, with the same clients on
# loopback in one run: wrk throughput and server CPU per request on 1 and 32 connections, a new
# connection per request, the steady game load of 120 POST /pos per second (CPU share, context
# switches, p99) and bare connect/close churn (time, accept-queue overflows).
#
# Usage: bench/http_vs_nginx.sh [--before OLD_BRIDGE] [--seconds N] [BRIDGE]
#   BRIDGE defaults to build/release/bridge/embervale-mumble-bridge; with --before, an older
#   binary is measured too and printed in a column of its own.
# Installs nginx and wrk with apt-get when they are missing. Not part of scripts/test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

before=""
seconds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) break ;;
  esac
done
after="${1:-$root/build/release/bridge/embervale-mumble-bridge}"

if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nginx-light wrk >/dev/null
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

pos_body='{"x":100.5,"y":-20,"z":3.25,"yaw":1.2,"cell_id":"Whiterun","player_name":"Lydia"}'
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$pos_body'
wrk.headers["Content-Type"] = "application/json"
EOF

# Starts one server on a free port; sets server_pid and port.
start_server() {
  port="$(free_port)"
  case "$1" in
    nginx)
      mkdir -p "$work/nginx"
      cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    location / { default_type application/json; return 200 '{"range_units":2100.0}'; }
  }
}
EOF
      /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
      ;;
    *)
      SPDLOG_LEVEL=warn "$1" --port "$port" 2>"$work/bridge.log" &
      ;;
  esac
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/health" && return 0
    sleep 0.05
  done
  echo "server $1 did not start" >&2
  exit 1
}

stop_server() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# CPU ticks (user + system) of the server and all its children (nginx's worker).
server_ticks() {
  local total=0 pid
  for pid in "$server_pid" $(pgrep -P "$server_pid" || true); do
    local stat
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || continue
    stat="${stat##*) }"
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# Voluntary context switches over all threads of the server and its children.
server_switches() {
  local total=0 f
  for pid in "$server_pid" $(pgrep -P "$server_pid" || true); do
    for f in /proc/"$pid"/task/*/status; do
      total=$((total + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$f" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}

hz="$(getconf CLK_TCK)"
listen_overflows() { awk '/^TcpExt:/ { if (!h) { for (i=1;i<=NF;i++) if ($i=="ListenOverflows") c=i; h=1 } else print $c }' /proc/net/netstat; }

# One wrk case: prints "requests/s cpu_us_per_request".
wrk_case() {
  local conns="$1" path="$2" extra=("${@:3}")
  local t0 t1 out reqs
  t0="$(server_ticks)"
  out="$(wrk -t "$((conns < 4 ? 1 : 4))" -c "$conns" -d "${seconds}s" "${extra[@]}" "http://127.0.0.1:$port$path")"
  t1="$(server_ticks)"
  reqs="$(awk '/requests in/ {print $1}' <<<"$out")"
  local rps
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  awk -v r="$rps" -v n="$reqs" -v d="$((t1 - t0))" -v hz="$hz" \
    'BEGIN { printf "%.0f %.1f\n", r, (n > 0 ? d / hz * 1e6 / n : 0) }'
}

# The game's steady load: prints "cpu_percent switches_per_request p99_us".
steady_case() {
  local path="$1" t0 s0 t1 s1 p99
  t0="$(server_ticks)"; s0="$(server_switches)"
  p99="$(python3 - "$port" "$path" "$pos_body" "$seconds" <<'EOF'
import socket, sys, time
port, path, body, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), float(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
req = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
       f"Content-Length: {len(body)}\r\n\r\n").encode() + body
lat, start, n = [], time.monotonic(), 0
while time.monotonic() - start < seconds:
    n += 1
    due = start + n / 120.0
    time.sleep(max(0.0, due - time.monotonic()))
    t = time.perf_counter()
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        rest += s.recv(4096)
    lat.append((time.perf_counter() - t) * 1e6)
lat.sort()
print(f"{lat[int(0.99 * (len(lat) - 1))]:.0f} {len(lat)}")
EOF
)"
  t1="$(server_ticks)"; s1="$(server_switches)"
  set -- $p99
  awk -v d="$((t1 - t0))" -v hz="$hz" -v secs="$seconds" -v sw="$((s1 - s0))" -v n="$2" -v p="$1" \
    'BEGIN { printf "%.2f%% %.1f %s\n", d / hz / secs * 100, sw / n, p }'
}

# 2,000 bare connect/close cycles: prints "seconds overflows".
churn_case() {
  local o0 o1 secs
  o0="$(listen_overflows)"
  secs="$(python3 - "$port" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
start = time.monotonic()
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.close()
print(f"{time.monotonic() - start:.2f}")
EOF
)"
  o1="$(listen_overflows)"
  echo "$secs $((o1 - o0))"
}

measure() {
  start_server "$1"
  local get="/audio/voice-range"
  [ "$1" = nginx ] && get="/"
  local r
  r="$(wrk_case 1 "$get")";                              echo "get1 $r"
  r="$(wrk_case 1 /pos -s "$work/post.lua")";            echo "post1 $r"
  r="$(wrk_case 32 "$get")";                             echo "get32 $r"
  r="$(wrk_case 32 /pos -s "$work/post.lua")";           echo "post32 $r"
  r="$(wrk_case 32 "$get" -H "Connection: close")";     echo "close32 $r"
  r="$(steady_case /pos)";                               echo "steady $r"
  r="$(churn_case)";                                     echo "churn $r"
  stop_server
}

columns=(nginx)
[ -n "$before" ] && columns+=(before)
columns+=(after)
for c in "${columns[@]}"; do
  case "$c" in
    nginx) measure nginx >"$work/nginx.txt" ;;
    before) measure "$before" >"$work/before.txt" ;;
    after) measure "$after" >"$work/after.txt" ;;
  esac
done

field() { awk -v k="$2" -v i="$3" '$1 == k { print $(i + 1) }' "$work/$1.txt"; }
row() {
  local label="$1" key="$2" i="$3" c line
  line="$(printf '%-44s' "$label")"
  for c in "${columns[@]}"; do line+="$(printf '%14s' "$(field "$c" "$key" "$i")")"; done
  echo "$line"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, ${seconds}s per case"
header="$(printf '%-44s' "case")"
for c in "${columns[@]}"; do header+="$(printf '%14s' "$c")"; done
echo "$header"
row "GET, 1 connection: requests/s" get1 1
row "GET, 1 connection: server CPU us/request" get1 2
row "POST /pos, 1 connection: requests/s" post1 1
row "POST /pos, 1 connection: server CPU us/request" post1 2
row "GET, 32 connections: requests/s" get32 1
row "GET, 32 connections: server CPU us/request" get32 2
row "POST /pos, 32 connections: requests/s" post32 1
row "POST /pos, 32 connections: CPU us/request" post32 2
row "new connection per request, 32: requests/s" close32 1
row "120 POST /pos per s: server CPU of a core" steady 1
row "120 POST /pos per s: switches per request" steady 2
row "120 POST /pos per s: p99 us" steady 3
row "2,000 connect/close: seconds" churn 1
row "2,000 connect/close: accept-queue overflows" churn 2
