#!/usr/bin/env bash
# Load benchmark: hopgate and nginx side by side on loopback, one new TCP
# connection per request, then idle connections held open. See
# bench/README.md for how to read the numbers.
#
#   bench/run.sh [--build-dir DIR] [--hopgate PROGRAM] [--levels "1 16 128 512"]
#                [--idle "2000 10000"] [--idle-send half|none] [--duration S]
#                [--warmup S] [--rounds N] [--client-threads N] [--start-wait S] [--direct]
#                [--no-build] [--no-ceiling] [--quick] [--raw FILE]
#
# Beside them in the new-connection table runs the ceiling: bench/threadserver
# --pool, a plain server of one thread per connection at a time whose pooled
# threads accept and serve by themselves (with TCP_DEFER_ACCEPT and a long
# accept queue), showing what that design reaches on this machine.
#
# Each cell of the new-connection table is measured --rounds times (3), the
# servers taking turns, and shows the median of the rounds, so that a burst of
# other work on the machine does not decide the comparison.
#
# It builds hopgate, the load client and the supervisor with the default
# preset (into build/ unless --build-dir says otherwise), starts hopgate
# under the supervisor in a temporary folder with its own hopgate.ini, and
# nginx with a private configuration in another, measures both in the same
# run, prints the tables and stops everything it started, also on Ctrl-C.
# It installs nothing: nginx must be there already.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD_DIR=$ROOT/build
HOPGATE=""
LEVELS="1 16 128 512"
IDLE_COUNTS="2000 10000"
IDLE_SEND=half
DURATION=3
WARMUP=1
ROUNDS=3
CLIENT_THREADS=2
START_WAIT=45 # hopgate listens 30 s after it starts
LAUNCH=supervise
BUILD=1
CEILING=1
RAW=""
FORWARD_PORT=8080

say() { printf '%s\n' "$*" >&2; }
die() {
  say "bench: $*"
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) BUILD_DIR=$(realpath -m "$2") && shift ;;
    --hopgate) HOPGATE=$(realpath -m "$2") && shift ;;
    --levels) LEVELS=$2 && shift ;;
    --idle) IDLE_COUNTS=$2 && shift ;;
    --idle-send) IDLE_SEND=$2 && shift ;;
    --duration) DURATION=$2 && shift ;;
    --warmup) WARMUP=$2 && shift ;;
    --rounds) ROUNDS=$2 && shift ;;
    --client-threads) CLIENT_THREADS=$2 && shift ;;
    --start-wait) START_WAIT=$2 && shift ;;
    --direct) LAUNCH=direct ;;
    --no-build) BUILD=0 ;;
    --no-ceiling) CEILING=0 ;;
    --quick) LEVELS="1 128" IDLE_COUNTS=2000 DURATION=2 ROUNDS=1 ;;
    --raw) RAW=$(realpath -m "$2") && shift ;;
    -h | --help)
      sed -n '2,/^set -u/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
      exit 0
      ;;
    *) die "unknown option $1 (try --help)" ;;
  esac
  shift
done
[ -n "$HOPGATE" ] || HOPGATE=$BUILD_DIR/hopgate
for number in $LEVELS $IDLE_COUNTS $DURATION $WARMUP $ROUNDS $CLIENT_THREADS $START_WAIT; do
  [[ $number =~ ^[0-9]+$ ]] || die "not a whole number: $number"
done
case $IDLE_SEND in half | none) ;; *) die "--idle-send takes half or none" ;; esac

NGINX=$(command -v nginx || true)
[ -n "$NGINX" ] || [ ! -x /usr/sbin/nginx ] || NGINX=/usr/sbin/nginx
[ -n "$NGINX" ] || die "nginx is not installed; install it with: apt-get install -y nginx"

# --- build ------------------------------------------------------------------

CLIENT=$BUILD_DIR/bench/loadclient
SUPERVISE=$BUILD_DIR/supervise
if [ "$BUILD" = 1 ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake --preset default -B "$BUILD_DIR" >/dev/null || die "cmake could not configure $BUILD_DIR"
  fi
  say "bench: building the load client and the supervisor in $BUILD_DIR"
  if ! cmake --build "$BUILD_DIR" -j2 --target loadclient supervise threadserver \
    >"$BUILD_DIR/bench-build.log" 2>&1; then
    tail -20 "$BUILD_DIR/bench-build.log" >&2
    die "the load client does not build (see $BUILD_DIR/bench-build.log)"
  fi
  if [ "$HOPGATE" = "$BUILD_DIR/hopgate" ]; then
    say "bench: building hopgate"
    if ! cmake --build "$BUILD_DIR" -j2 --target hopgate >"$BUILD_DIR/bench-build.log" 2>&1; then
      say "bench: hopgate does not build (see $BUILD_DIR/bench-build.log); measuring nginx alone"
      HOPGATE=""
    fi
  fi
fi
[ -x "$CLIENT" ] || die "no load client at $CLIENT (build it, or drop --no-build)"
if [ "$LAUNCH" = supervise ] && [ ! -x "$SUPERVISE" ]; then
  say "bench: no supervisor at $SUPERVISE; starting hopgate directly"
  LAUNCH=direct
fi
THREADSERVER=$BUILD_DIR/bench/threadserver
if [ "$CEILING" = 1 ] && [ ! -x "$THREADSERVER" ]; then
  say "bench: no $THREADSERVER; the ceiling is not measured"
  CEILING=0
fi
if [ -n "$HOPGATE" ] && [ ! -x "$HOPGATE" ]; then
  say "bench: no hopgate program at $HOPGATE; measuring nginx alone"
  HOPGATE=""
fi

# Thousands of idle connections need as many descriptors in the servers and
# the client; root may raise the hard limit, others get what the hard limit
# allows.
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 65536 ]; then
  ulimit -Hn 65536 2>/dev/null || true
fi
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
NOFILE=$(ulimit -Sn)
KEPT_IDLE=""
for count in $IDLE_COUNTS; do
  if [ "$count" -gt $((NOFILE - 1000)) ]; then
    say "bench: skipping $count idle connections: only $NOFILE descriptors per process allowed here"
  else
    KEPT_IDLE="$KEPT_IDLE $count"
  fi
done
IDLE_COUNTS=$KEPT_IDLE
# nginx fills its connection table at start-up, so its size shows in nginx's
# memory: it is made just large enough for the largest run (one worker may
# take every connection).
MAX_CONNECTIONS=256
for count in $LEVELS $IDLE_COUNTS; do
  [ "$count" -lt "$MAX_CONNECTIONS" ] || MAX_CONNECTIONS=$((count + 256))
done
[ "$MAX_CONNECTIONS" -le "$NOFILE" ] || MAX_CONNECTIONS=$NOFILE

# --- processes and clean-up -------------------------------------------------

WORK=$(mktemp -d /tmp/hopgate-bench.XXXXXX)
NGINX_PID=""
CEILING_PID=""
HOPGATE_PID=""   # the hopgate process itself, measured
LAUNCHER_PID=""  # what the script started: the supervisor, or hopgate when direct

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local pid=$1 tenths=$2
  while [ "$tenths" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  ! kill -0 "$pid" 2>/dev/null
}

# Ends process $1 (and the ids in $2...) gently, then for good.
stop_process() {
  local pid=$1
  shift
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" 100; then
    kill -KILL "$pid" "$@" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$NGINX_PID" ]; then
    local workers
    workers=$(ps -o pid= --ppid "$NGINX_PID" 2>/dev/null | tr '\n' ' ')
    # shellcheck disable=SC2086
    stop_process "$NGINX_PID" $workers
  fi
  stop_process "$CEILING_PID"
  # The supervisor passes SIGTERM on as a stop request; the hopgate pid is
  # named as well in case the supervisor has to be killed.
  # shellcheck disable=SC2086
  stop_process "$LAUNCHER_PID" $HOPGATE_PID
  if [ -n "$HOPGATE_PID" ] && kill -0 "$HOPGATE_PID" 2>/dev/null; then
    kill -KILL "$HOPGATE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'say "bench: interrupted"; exit 130' INT TERM

free_port() {
  "$CLIENT" --free-port || die "no free port"
}

# --- nginx ------------------------------------------------------------------

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/tmp"
# Both address families, as hopgate listens, where the machine has IPv6.
LISTEN_V6=""
if grep -qs ' lo$' /proc/net/if_inet6; then
  LISTEN_V6="listen [::]:$NGINX_PORT ipv6only=on;"
fi
# The same answer as hopgate as far as nginx goes: the map cuts the Host value
# at its last colon as hopgate does, keeping letter case; the error page turns
# nginx's HTML body of a 302 into an empty one. Left over: nginx adds Server,
# Date and "Content-Length: 0".
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile $NOFILE;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections $MAX_CONNECTIONS; }
http {
  access_log off;
  server_tokens off;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  map \$http_host \$hopgate_target {
    "~^(?<hopgate_host>.*):[^:]*\$" "HTTP://\$hopgate_host:$FORWARD_PORT";
    default \$http_host;
  }
  server {
    listen $NGINX_PORT;
    $LISTEN_V6
    error_page 302 /hopgate-empty;
    location / { return 302 \$hopgate_target; }
    location = /hopgate-empty { internal; default_type ""; return 200 ""; }
  }
}
EOF
"$NGINX" -p "$WORK/nginx/" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" \
  >"$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!

# --- the ceiling ---------------------------------------------------------------

CEILING_PORT=""
if [ "$CEILING" = 1 ]; then
  CEILING_PORT=$(free_port)
  while [ "$CEILING_PORT" = "$NGINX_PORT" ]; do CEILING_PORT=$(free_port); done
  "$THREADSERVER" --port "$CEILING_PORT" --forward "$FORWARD_PORT" --pool --defer 3 \
    --backlog 4096 >"$WORK/ceiling.log" 2>&1 &
  CEILING_PID=$!
fi

# --- hopgate ----------------------------------------------------------------

HOPGATE_PORT=""
if [ -n "$HOPGATE" ]; then
  HOPGATE_PORT=$(free_port)
  while [ "$HOPGATE_PORT" = "$NGINX_PORT" ] || [ "$HOPGATE_PORT" = "$CEILING_PORT" ]; do
    HOPGATE_PORT=$(free_port)
  done
  mkdir -p "$WORK/hopgate"
  if [ "$LAUNCH" = supervise ]; then
    start_supervised "$SUPERVISE" "$HOPGATE" "$WORK/hopgate" "$HOPGATE_PORT" "$FORWARD_PORT" \
      "$WORK/hopgate.log"
  else
    write_hopgate_ini "$WORK/hopgate" "$HOPGATE_PORT" "$FORWARD_PORT"
    (cd "$WORK/hopgate" && exec "$HOPGATE") >"$WORK/hopgate.log" 2>&1 &
    LAUNCHER_PID=$!
    HOPGATE_PID=$LAUNCHER_PID
  fi
fi

# Drops the hopgate column, saying why ($1) and what hopgate printed.
skip_hopgate() {
  say "bench: $1; its output:"
  sed 's/^/  /' "$WORK/hopgate.log" >&2
  say "bench: skipping the hopgate column (does $HOPGATE serve HTTP yet?)"
  HOPGATE=""
}
if [ -n "$HOPGATE" ] && [ -z "$HOPGATE_PID" ]; then
  skip_hopgate "hopgate ended at once"
fi

"$CLIENT" --port "$NGINX_PORT" --wait-port 10 ||
  die "nginx does not listen on port $NGINX_PORT: $(tail -3 "$WORK/nginx/error.log" "$WORK/nginx/stdout.log" 2>/dev/null)"

if [ -n "$HOPGATE" ]; then
  say "bench: waiting up to $START_WAIT s for hopgate on port $HOPGATE_PORT (it listens 30 s after it starts)"
  waited=0
  until "$CLIENT" --port "$HOPGATE_PORT" --wait-port 1; do
    waited=$((waited + 1))
    if ! kill -0 "$HOPGATE_PID" 2>/dev/null; then
      skip_hopgate "hopgate ended after about $waited s without listening"
      break
    fi
    if [ "$waited" -ge "$START_WAIT" ]; then
      skip_hopgate "nothing listens on port $HOPGATE_PORT $START_WAIT s after hopgate started"
      break
    fi
  done
fi

EXPECT=(--expect-status "HTTP/1.1 302 Moved Temporarily" --expect-location "HTTP://127.0.0.1:$FORWARD_PORT")

# --- the answers --------------------------------------------------------------

SERVERS=nginx
echo
printf '%s\n' 'Answers to GET / with Host: 127.0.0.1:<port> (\r\n shown):'
echo "-- nginx $("$NGINX" -v 2>&1 | sed 's/.*\///'), port $NGINX_PORT"
"$CLIENT" --port "$NGINX_PORT" --probe "${EXPECT[@]}" | sed 's/^/   /' ||
  die "nginx does not give the expected answer"
if [ -n "$HOPGATE" ]; then
  echo "-- hopgate ($HOPGATE), port $HOPGATE_PORT"
  if "$CLIENT" --port "$HOPGATE_PORT" --probe "${EXPECT[@]}" | sed 's/^/   /'; then
    SERVERS="nginx hopgate"
  else
    skip_hopgate "hopgate listens but does not give the expected answer"
  fi
fi
if [ "$CEILING" = 1 ]; then
  if "$CLIENT" --port "$CEILING_PORT" --wait-port 5 &&
    "$CLIENT" --port "$CEILING_PORT" --probe "${EXPECT[@]}" >/dev/null; then
    SERVERS="$SERVERS ceiling"
  else
    say "bench: the ceiling server does not answer as expected; left out: $(cat "$WORK/ceiling.log")"
  fi
fi
MEASURED=$SERVERS # the table keeps a column for a server that ends midway

# Whether server $1 still runs; a server that ended is dropped from the rest
# of the run (nginx ending ends the run).
alive() {
  kill -0 "$(server_pid "$1")" 2>/dev/null && return 0
  if [ "$1" = nginx ]; then
    die "nginx ended during the run: $(tail -3 "$WORK/nginx/error.log" 2>/dev/null)"
  fi
  if [ "$1" = ceiling ]; then
    say "bench: the ceiling server ended during the run"
    SERVERS=${SERVERS/ ceiling/}
    return 1
  fi
  say "bench: hopgate ended during the run; its output:"
  sed 's/^/  /' "$WORK/hopgate.log" >&2
  SERVERS=${SERVERS/ hopgate/}
  return 1
}

server_port() {
  case $1 in nginx) echo "$NGINX_PORT" ;; ceiling) echo "$CEILING_PORT" ;; *) echo "$HOPGATE_PORT" ;; esac
}
server_pid() {
  case $1 in nginx) echo "$NGINX_PID" ;; ceiling) echo "$CEILING_PID" ;; *) echo "$HOPGATE_PID" ;; esac
}
# Whether the list $1 names server $2.
has() { case " $1 " in *" $2 "*) return 0 ;; esac; return 1; }

declare -A RESULT
# Stores the key=value pairs of line $2 under prefix $1.
store() {
  local prefix=$1 pair
  for pair in $2; do
    RESULT[$prefix.${pair%%=*}]=${pair#*=}
  done
  [ -z "$RAW" ] || printf '%s %s\n' "$prefix" "$2" >>"$RAW"
}
get() { echo "${RESULT[$1]:-}"; }

# Ratio hopgate/nginx of key $2 at prefix $1 (".server" left out).
ratio() {
  local a b
  a=$(get "$1.hopgate.$2")
  b=$(get "$1.nginx.$2")
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo "-"
  else
    awk -v a="$a" -v b="$b" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'
  fi
}

# --- new connection per request -----------------------------------------------

if [ -n "$RAW" ]; then : >"$RAW"; fi
echo
echo "One new connection per request: warm-up $WARMUP s, $DURATION s measured, median of $ROUNDS round(s) per cell, $CLIENT_THREADS client thread(s), $(nproc) cores"
for round in $(seq "$ROUNDS"); do
  for level in $LEVELS; do
    for server in $SERVERS; do
      alive "$server" || continue
      say "bench: round $round: $server at concurrency $level"
      line=$(timeout --foreground -k 5 $((WARMUP + DURATION + 60)) "$CLIENT" \
        --port "$(server_port "$server")" --concurrency "$level" --threads "$CLIENT_THREADS" \
        --warmup "$WARMUP" --duration "$DURATION" "${EXPECT[@]}" \
        --server-pid "$(server_pid "$server")" --kv) ||
        say "bench: the load client failed for $server at concurrency $level"
      store "load.$level.$server.r$round" "$line"
    done
  done
done

# The numbers of stdin, one a line, blanks left out: median, least, most or sum.
median() { sort -g | awk 'NF { v[++n] = $1 } END { if (n) print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }
minimum() { sort -g | awk 'NF { print; exit }'; }
maximum() { sort -g | awk 'NF { m = $1 } END { if (m != "") print m }'; }
total() { awk 'NF { t += $1; n++ } END { if (n) print t }'; }
# The values of key $2 in the rounds of cell $1, one a line.
rounds_of() {
  local round
  for round in $(seq "$ROUNDS"); do get "$1.r$round.$2"; done
}
# Folds the rounds of cell $1 into one value per key.
combine() {
  local prefix=$1 key
  for key in rps p50_us p99_us server_cpu_us_per_req server_user_us_per_req client_cpu_pct load1_before; do
    RESULT[$prefix.$key]=$(rounds_of "$prefix" "$key" | median)
  done
  RESULT[$prefix.server_hwm_kib]=$(rounds_of "$prefix" server_hwm_kib | maximum)
  RESULT[$prefix.errors]=$(rounds_of "$prefix" errors | total)
  RESULT[$prefix.rps_min]=$(rounds_of "$prefix" rps | minimum)
  RESULT[$prefix.rps_max]=$(rounds_of "$prefix" rps | maximum)
}
for level in $LEVELS; do
  for server in $MEASURED; do combine "load.$level.$server"; done
done

cell() { # prefix key scale format
  local value
  value=$(get "$1.$2")
  if [ -z "$value" ]; then echo "-"; else awk -v v="$value" -v s="$3" -v f="$4" 'BEGIN { printf f, v / s }'; fi
}
# The ratio of server $2 to nginx in each round at level $1, one a line: the
# rounds are interleaved, so a round's ratio is taken under one load of the
# machine, and their spread is the run's own noise.
round_ratios() {
  local round a b
  for round in $(seq "$ROUNDS"); do
    a=$(get "load.$1.$2.r$round.rps")
    b=$(get "load.$1.nginx.r$round.rps")
    [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f\n", a / b }'
  done
}
# "median (least-most)" of the per-round ratios of server $2 at level $1.
round_ratio_text() {
  local values
  values=$(round_ratios "$1" "$2")
  if [ -z "$values" ]; then echo "-"; else
    printf '%.2f (%.2f-%.2f)' "$(echo "$values" | median)" "$(echo "$values" | minimum)" \
      "$(echo "$values" | maximum)"
  fi
}
printf '%5s  %-8s %9s %15s %9s %9s %8s %11s %9s %10s %8s %7s\n' conc server "req/s" "(range)" \
  "p50 ms" "p99 ms" errors "CPU us/req" "user us" "peak MiB" "client%" load1
for level in $LEVELS; do
  for server in $MEASURED; do
    p=load.$level.$server
    printf '%5s  %-8s %9s %15s %9s %9s %8s %11s %9s %10s %8s %7s\n' "$level" "$server" \
      "$(cell "$p" rps 1 %.0f)" "$(cell "$p" rps_min 1 %.0f)-$(cell "$p" rps_max 1 %.0f)" \
      "$(cell "$p" p50_us 1000 %.3f)" "$(cell "$p" p99_us 1000 %.3f)" \
      "$(get "$p.errors")" "$(cell "$p" server_cpu_us_per_req 1 %.1f)" \
      "$(cell "$p" server_user_us_per_req 1 %.1f)" \
      "$(cell "$p" server_hwm_kib 1024 %.1f)" "$(cell "$p" client_cpu_pct 1 %.0f)" \
      "$(cell "$p" load1_before 1 %.2f)"
  done
  if has "$MEASURED" hopgate; then
    printf '%5s  %-8s %9s %15s %9s %9s %8s %11s %9s %10s\n' "$level" "ratio" \
      "$(ratio "load.$level" rps)" "" "$(ratio "load.$level" p50_us)" "$(ratio "load.$level" p99_us)" "" \
      "$(ratio "load.$level" server_cpu_us_per_req)" "$(ratio "load.$level" server_user_us_per_req)" \
      "$(ratio "load.$level" server_hwm_kib)"
  fi
done
if [ "$ROUNDS" -gt 1 ]; then
  echo
  echo "Per-round req/s ratios to nginx, median (least-most) over $ROUNDS rounds:"
  for level in $LEVELS; do
    line=$(printf '%5s ' "$level")
    for server in $MEASURED; do
      [ "$server" = nginx ] && continue
      line="$line $(printf '%-8s %-18s' "$server" "$(round_ratio_text "$level" "$server")")"
    done
    echo "$line"
  done
fi

# --- idle connections ---------------------------------------------------------

if [ -n "${IDLE_COUNTS// /}" ]; then
  echo
  echo "Idle connections ($IDLE_SEND request line sent), then 4 connections of normal requests for 3 s beside them:"
  for count in $IDLE_COUNTS; do
    for server in $SERVERS; do
      # The ceiling holds a thread per idle connection: no reference here.
      [ "$server" != ceiling ] || continue
      alive "$server" || continue
      say "bench: $server holding $count idle connections"
      line=$(timeout --foreground -k 5 240 "$CLIENT" --port "$(server_port "$server")" --idle "$count" \
        --idle-send "$IDLE_SEND" --hold 5 --probe-concurrency 4 --probe-duration 3 "${EXPECT[@]}" \
        --server-pid "$(server_pid "$server")" --kv) ||
        say "bench: the idle run failed for $server with $count connections"
      store "idle.$count.$server" "$line"
    done
  done
  printf '%6s  %-8s %7s %8s %10s %8s %12s %10s %9s %8s %9s\n' idle server held dropped "RSS+ MiB" \
    "threads" "KiB/conn" "ramp s" "req/s" errors "p99 ms"
  for count in $IDLE_COUNTS; do
    for server in $MEASURED; do
      [ "$server" != ceiling ] || continue
      p=idle.$count.$server
      rss=$(get "$p.rss_held_kib")
      base=$(get "$p.rss_before_kib")
      printf '%6s  %-8s %7s %8s %10s %8s %12s %10s %9s %8s %9s\n' "$count" "$server" \
        "$(get "$p.idle_held")" "$(get "$p.idle_dropped")" \
        "$([ -n "$rss" ] && awk -v a="$rss" -v b="$base" 'BEGIN { printf "%.1f", (a - b) / 1024 }')" \
        "$(get "$p.threads_held")" "$(cell "$p" kib_per_conn 1 %.2f)" "$(cell "$p" ramp_s 1 %.2f)" \
        "$(cell "$p" probe_rps 1 %.0f)" "$(get "$p.probe_errors")" "$(cell "$p" probe_p99_us 1000 %.3f)"
    done
    if has "$MEASURED" hopgate; then
      printf '%6s  %-8s %7s %8s %10s %8s %12s %10s %9s\n' "$count" ratio "" "" "" "" \
        "$(ratio "idle.$count" kib_per_conn)" "" "$(ratio "idle.$count" probe_rps)"
    fi
  done
fi

echo
echo "Machine: $(nproc) cores, $(uname -r), load average now $(cut -d' ' -f1-3 /proc/loadavg); descriptors allowed: $NOFILE"
[ -n "$HOPGATE" ] || echo "hopgate was not measured (see the messages above)."
