# Shared by the loopback load scripts (pelorus_load.sh, restapi_load.sh); sourced, not run.
# Sets up a temporary folder ($work) and a list of started servers ($pids) stopped at exit,
# and gives the helpers below. The caller sets $threads, $connections and $duration (wrk's
# settings) and may set ROW_WIDTH (the first column of row's table).

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# nginx as a production static server (NGINX_WORKERS workers, by default 2; sendfile, no access
# log) over the folder $1 (made readable to its unprivileged workers), on 127.0.0.1 and a free port, in the
# foreground of the script with its files under $work/nginx; sets nginx_port.
start_nginx() {
  local html=$1 ngx=$work/nginx nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { echo "$(basename "$0"): nginx is not installed" >&2; exit 1; }
  mkdir -p "$ngx/logs" "$ngx/tmp"
  chmod 0755 "$work" "$ngx"
  chmod -R a+rX "$html"
  nginx_port=$(free_port)
  cat >"$ngx/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-2};
pid $ngx/logs/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 1024; }
http {
  types { application/json json; }
  default_type text/plain;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $html;
  }
}
CONF
  "$nginx" -p "$ngx" -e "$ngx/logs/error.log" -c "$ngx/nginx.conf" &
  nginx_pid=$!
  pids+=($nginx_pid)
  wait_port "$nginx_port"
}
# nginx's worker processes (for count_syscalls).
nginx_workers() {
  pgrep -P "$nginx_pid" | tr '\n' ' '
}

# The CPU time (user and system, in clock ticks) the processes $1 (a list of ids, every
# thread) have used so far.
cpu_ticks() {
  local p total=0
  for p in $1; do
    # Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
# One wrk run against $1 (with $2 connections and $3 threads, by default $connections and
# $threads): "requests/s p50 p99 cpu errors" (latencies in milliseconds; cpu the microseconds of
# CPU that the server processes $4 used per request, or - when $4 is not given).
measure() {
  local out rps p50 p99 errors requests cpu=- before=0
  [ -z "${4:-}" ] || before=$(cpu_ticks "$4")
  out=$(wrk -t"${3:-$threads}" -c"${2:-$connections}" -d"$duration" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  if [ -n "${4:-}" ]; then
    requests=$(awk '/ requests in / {print $1}' <<<"$out")
    cpu=$(awk -v t="$(( $(cpu_ticks "$4") - before ))" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
      'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')
  fi
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") $cpu ${errors:-}"
}
# wrk prints 812.00us, 1.20ms or 2.01s.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}
header() {  # the first column's title
  printf "%-${ROW_WIDTH:-22}s %12s %10s %10s %12s\n" "$1" "requests/s" "p50 ms" "p99 ms" "CPU us/req"
}
row() {  # name rps p50 p99 cpu [errors...]
  local name=$1 rps=$2 p50=$3 p99=$4 cpu=$5
  shift 5
  printf "%-${ROW_WIDTH:-22}s %12s %10s %10s %12s\n" "$name" "$rps" "$p50" "$p99" "$cpu"
  [ $# -eq 0 ] || echo "  $*"
}

# System calls per request of the server processes $1 (a list of process ids; every thread) while $4 requests for the
# path $3 are sent to 127.0.0.1:$2 over $5 kept-alive connections (by default 4), each waiting
# for its reply before it sends the next: strace -c -f attached for those requests only. Prints
# "calls/request: total T (name n, ...)" with the calls that come at least once in twenty
# requests; strace slows the server down, but the count of calls does not depend on speed.
count_syscalls() {
  local port=$2 path=$3 n=$4 conns=${5:-4} out=$work/strace.$RANDOM spid p attach=()
  command -v strace >/dev/null || { echo "calls/request: strace is not installed"; return 0; }
  for p in $1; do attach+=(-p "$p"); done
  strace -c -f -q -o "$out" "${attach[@]}" &
  spid=$!
  sleep 1  # strace attaches to every thread before the first request
  /usr/bin/python3 - "$port" "$path" "$n" "$conns" <<'PY'
import socket, sys, threading
port, path, n, conns = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
def client(count):
    s = socket.create_connection(("127.0.0.1", port))
    buf = b""
    for _ in range(count):
        s.sendall(request)
        while True:
            head_end = buf.find(b"\r\n\r\n")
            if head_end >= 0:
                head = buf[:head_end].decode("latin-1").lower()
                length = 0
                for line in head.split("\r\n")[1:]:
                    if line.startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                if len(buf) >= head_end + 4 + length:
                    buf = buf[head_end + 4 + length:]
                    break
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("connection closed early")
            buf += chunk
    s.close()
threads = [threading.Thread(target=client, args=(n // conns,)) for _ in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
PY
  kill -INT "$spid"
  wait "$spid" 2>/dev/null || true
  awk -v n="$n" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 { name = $NF; calls = ($4 ~ /^[0-9]+$/) ? $4 : 0
      if (name != "total") { per[name] = calls / n; total += calls } }
    END {
      line = ""
      for (k in per) if (per[k] >= 0.05) line = line sprintf("%s%s %.2f", line == "" ? "" : ", ", k, per[k])
      printf "calls/request: total %.2f (%s)\n", total / n, line
    }' "$out"
}
