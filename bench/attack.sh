#!/usr/bin/env bash
# Hostile clients against hopgate, measured from outside: what slow bodies,
# a task limit, a storm and a long mixed soak cost it and whether normal
# clients are still served. Each subcommand prints its figures and one
# PASS/FAIL line per goal; see bench/README.md ("Hostile clients").
#
#   bench/attack.sh slowbodies    [OPTIONS]  5000 slow bodies at once (slowhttptest)
#   bench/attack.sh tasklimit     [OPTIONS]  1000 slow bodies and 20 heads in pieces
#                                            under a pids cgroup that leaves a few threads
#   bench/attack.sh storm-memory  [OPTIONS]  memory 60 s after 5000 slow bodies
#   bench/attack.sh soak [MINUTES] [OPTIONS] mixed hostile and normal clients (10 min)
#
# Options: [--build-dir DIR] [--no-build] [--hopgate PROGRAM] [--connections N]
#          [--keep DIR]
# --connections scales the attack down (slowbodies and storm-memory: 5000,
# tasklimit: 1000 slow bodies) for a quick look; the goals are only judged at
# full scale. --keep copies the run's folder (samples, client output, the
# supervisor's log) to DIR.
#
# It builds hopgate, the supervisor and the clients (into build/ unless
# --build-dir says otherwise), starts hopgate under the supervisor with -l
# PORT (it answers at once), runs the attack, and stops every process it
# started and removes the cgroup it made, also on Ctrl-C. Run it as root
# (the task limit needs a cgroup; thousands of connections need descriptors),
# with slowhttptest installed (apt-get install -y slowhttptest). Exit code 0
# when every goal passed, 1 when one failed, 2 when the run could not be made.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

BUILD_DIR=$ROOT/build
HOPGATE=""
BUILD=1
CONNECTIONS=""
KEEP=""
FORWARD_PORT=8080
# More threads than at rest that the goals allow: acceptors a binding starts
# while its others are busy (4 spare per binding, IPv4 and IPv6).
HANDFUL=8
# Threads the task limit leaves above the count at rest.
SPARE_PIDS=4
# The kernel stack each thread costs beside what its process's RSS shows.
STACK_KIB=16

say() { printf '%s\n' "$*" >&2; }
die() {
  say "attack: $*"
  exit 2
}

[ $# -gt 0 ] || die "which attack? slowbodies, tasklimit, storm-memory or soak [MINUTES] (try --help)"
case $1 in
  -h | --help)
    sed -n '2,/^set -u/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
    exit 0
    ;;
  slowbodies | tasklimit | storm-memory | soak) COMMAND=$1 ;;
  *) die "unknown attack $1 (try --help)" ;;
esac
shift
MINUTES=10
if [ "$COMMAND" = soak ] && [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  MINUTES=$1
  shift
fi
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) BUILD_DIR=$(realpath -m "$2") && shift ;;
    --hopgate) HOPGATE=$(realpath -m "$2") && shift ;;
    --no-build) BUILD=0 ;;
    --connections) CONNECTIONS=$2 && shift ;;
    --keep) KEEP=$(realpath -m "$2") && shift ;;
    *) die "unknown option $1 (try --help)" ;;
  esac
  shift
done
[ -z "$CONNECTIONS" ] || [[ $CONNECTIONS =~ ^[1-9][0-9]*$ ]] || die "--connections takes a number"
[ "$MINUTES" -ge 1 ] || die "the soak takes at least 1 minute"
[ -n "$HOPGATE" ] || HOPGATE=$BUILD_DIR/hopgate
[ "$(id -u)" = 0 ] || die "run it as root (cgroups, descriptor limits)"

SUPERVISE=$BUILD_DIR/supervise
STEADY=$BUILD_DIR/steadyclient
LOADCLIENT=$BUILD_DIR/bench/loadclient
ATTACKER=$BUILD_DIR/bench/attackclient
if [ "$BUILD" = 1 ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake --preset default -B "$BUILD_DIR" >/dev/null || die "cmake could not configure $BUILD_DIR"
  fi
  say "attack: building hopgate, the supervisor and the clients in $BUILD_DIR"
  if ! cmake --build "$BUILD_DIR" -j2 --target hopgate supervise steadyclient loadclient \
    attackclient >"$BUILD_DIR/attack-build.log" 2>&1; then
    tail -20 "$BUILD_DIR/attack-build.log" >&2
    die "the build failed (see $BUILD_DIR/attack-build.log)"
  fi
fi
for program in "$HOPGATE" "$SUPERVISE" "$STEADY" "$LOADCLIENT" "$ATTACKER"; do
  [ -x "$program" ] || die "no $program (build it, or drop --no-build)"
done
if [ "$COMMAND" = slowbodies ] || [ "$COMMAND" = storm-memory ]; then
  command -v slowhttptest >/dev/null ||
    die "slowhttptest is not installed; install it with: apt-get install -y slowhttptest"
fi

# Thousands of connections need as many descriptors in hopgate (which
# inherits the limit through the supervisor) and in the clients.
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
NOFILE=$(ulimit -Sn)

# --- processes, cgroup and clean-up ---------------------------------------------

WORK=$(mktemp -d /tmp/hopgate-attack.XXXXXX)
LAUNCHER_PID=""
HOPGATE_PID=""
SAMPLER_PID=""
CLIENT_PIDS=""
CGROUP=""
CGROUP_HOME=""

# Ends process $1 (and the ids in $2...) gently, then for good.
stop_process() {
  local pid=$1 tenths=100
  shift
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while [ "$tenths" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" "$@" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in $CLIENT_PIDS $SAMPLER_PID; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $CLIENT_PIDS $SAMPLER_PID; do
    wait "$pid" 2>/dev/null || true
  done
  # The supervisor passes SIGTERM on as a stop request; the hopgate pid is
  # named as well in case the supervisor has to be killed.
  # shellcheck disable=SC2086
  stop_process "$LAUNCHER_PID" $HOPGATE_PID
  if [ -n "$HOPGATE_PID" ] && kill -0 "$HOPGATE_PID" 2>/dev/null; then
    kill -KILL "$HOPGATE_PID" 2>/dev/null || true
  fi
  if [ -n "$CGROUP" ] && [ -d "$CGROUP" ]; then
    # Whatever is still inside goes back where hopgate came from.
    while read -r pid; do
      echo "$pid" >"$CGROUP_HOME/cgroup.procs" 2>/dev/null || true
    done <"$CGROUP/cgroup.procs"
    for _ in $(seq 50); do
      rmdir "$CGROUP" 2>/dev/null && break
      sleep 0.1
    done
    [ ! -d "$CGROUP" ] || say "attack: could not remove the cgroup $CGROUP"
  fi
  if [ -n "$KEEP" ]; then
    mkdir -p "$KEEP" && cp -r "$WORK"/. "$KEEP"/ && say "attack: the run's files are in $KEEP"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'say "attack: interrupted"; exit 130' INT TERM

# Starts hopgate under the supervisor, handed its listening sockets, and waits
# for its first answer. Sets PORT, LAUNCHER_PID and HOPGATE_PID.
start_hopgate() {
  PORT=$("$LOADCLIENT" --free-port) || die "no free port"
  mkdir -p "$WORK/hopgate"
  start_supervised "$SUPERVISE" "$HOPGATE" "$WORK/hopgate" "$PORT" "$FORWARD_PORT" \
    "$WORK/supervise.log" -l "$PORT"
  [ -n "$HOPGATE_PID" ] || die "hopgate did not start: $(tail -5 "$WORK/supervise.log")"
  "$LOADCLIENT" --port "$PORT" --wait-port 10 ||
    die "hopgate does not listen on port $PORT: $(tail -5 "$WORK/supervise.log")"
  "$LOADCLIENT" --port "$PORT" --probe --expect-location "HTTP://127.0.0.1:$FORWARD_PORT" \
    >/dev/null || die "hopgate does not answer as expected on port $PORT"
  say "attack: hopgate (pid $HOPGATE_PID) answers on port $PORT"
}

alive() { kill -0 "$HOPGATE_PID" 2>/dev/null; }

# --- what the process holds -------------------------------------------------------

# CPU seconds (user and system) process $1 has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/$1/stat" 2>/dev/null || echo 0
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$HOPGATE_PID/status" 2>/dev/null || echo 0; }
threads() { find "/proc/$HOPGATE_PID/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
parked() { cat "/proc/$HOPGATE_PID/task"/*/comm 2>/dev/null | grep -c '^(parked)$'; }
descriptors() {
  # Recent kernels give the count as the folder's size; older ones say 0.
  local size
  size=$(stat -c %s "/proc/$HOPGATE_PID/fd" 2>/dev/null || echo 0)
  if [ "$size" -gt 0 ]; then echo "$size"; else find "/proc/$HOPGATE_PID/fd" -mindepth 1 | wc -l; fi
}
# One line: time (seconds since the epoch), RSS KiB, threads, parked threads, descriptors.
sample() { echo "$EPOCHREALTIME $(rss_kib) $(threads) $(parked) $(descriptors)"; }

# Samples hopgate every $1 seconds into $WORK/samples until stopped.
start_sampler() {
  (
    while alive; do
      sample >>"$WORK/samples"
      sleep "$1"
    done
  ) &
  SAMPLER_PID=$!
}
stop_sampler() {
  [ -n "$SAMPLER_PID" ] || return 0
  kill -TERM "$SAMPLER_PID" 2>/dev/null || true
  wait "$SAMPLER_PID" 2>/dev/null || true
  SAMPLER_PID=""
}

# The largest value of column $1 (2 RSS, 3 threads, 4 parked, 5 descriptors,
# 6 RSS + a kernel stack per thread) among the samples from time $2 to $3.
peak() {
  awk -v c="$1" -v from="$2" -v to="$3" -v stack="$STACK_KIB" '
    $1 >= from && $1 <= to { v = (c == 6) ? $2 + $3 * stack : $(c); if (n++ == 0 || v > m) m = v }
    END { print (n ? m : 0) }' "$WORK/samples"
}

# The state at rest: the least descriptors over a second, then the rest.
# Sets BASE_RSS, BASE_THREADS, BASE_PARKED, BASE_FDS.
measure_rest() {
  local fds
  BASE_FDS=$(descriptors)
  for _ in 1 2 3 4 5; do
    sleep 0.2
    fds=$(descriptors)
    [ "$fds" -ge "$BASE_FDS" ] || BASE_FDS=$fds
  done
  BASE_RSS=$(rss_kib)
  BASE_THREADS=$(threads)
  BASE_PARKED=$(parked)
}

# The connections hopgate holds open on its port: established, or closed by
# the client and not yet by hopgate.
connections() {
  ss -Htn state established state close-wait "( sport = :$PORT )" 2>/dev/null | wc -l
}

# Waits up to $1 seconds until hopgate holds at least $2 descriptors; true
# when it did.
wait_descriptors() {
  local tenths=$(($1 * 10))
  while [ "$tenths" -gt 0 ]; do
    [ "$(descriptors)" -lt "$2" ] || return 0
    alive || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
  return 1
}

# --- normal clients -----------------------------------------------------------------

# Runs steadyclient for $1 seconds with $2 threads on IPv4 and prints its
# summary line (steady: total ok=... rate=N/s ...).
normal_clients() {
  "$STEADY" -p "$PORT" -4 -t "$2" -d "$1" -T 5000 | grep '^steady: total' || echo "steady: total (none)"
}
# The value of key $2 in steadyclient's line $1 (rate without /s).
field() { sed -n "s/.* $2=\\([0-9.]*\\).*/\\1/p" <<<"$1"; }
failures() {
  local line=$1
  echo $(($(field "$line" refused) + $(field "$line" reset) + $(field "$line" cut) + \
    $(field "$line" timeout) + $(field "$line" other)))
}

# --- verdicts -------------------------------------------------------------------------

CHECKS_FAILED=0
CHECKS=0
# check CONDITION(0|1) TEXT
check() {
  CHECKS=$((CHECKS + 1))
  if [ "$1" = 1 ]; then
    printf '  [PASS] %s\n' "$2"
  else
    printf '  [FAIL] %s\n' "$2"
    CHECKS_FAILED=$((CHECKS_FAILED + 1))
  fi
}
# verdict GOAL: the goal's line from the checks made since the last one.
OVERALL=0
verdict() {
  if [ "$CHECKS_FAILED" = 0 ]; then
    printf 'PASS %s\n' "$1"
  else
    printf 'FAIL %s (%d of %d checks failed)\n' "$1" "$CHECKS_FAILED" "$CHECKS"
    OVERALL=1
  fi
  CHECKS=0
  CHECKS_FAILED=0
}
# Whether $1 <= $2 (numbers with decimals): prints 1 or 0.
le() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? 1 : 0 }'; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

# --- slowhttptest ---------------------------------------------------------------------

# Runs the slow-body attack with N ($1) connections for $2 seconds in the
# background, its report in $WORK/slow.csv and its output in $WORK/slow.out.
# Sets SLOW_PID and ATTACK_START.
start_slow_bodies() {
  ATTACK_START=$EPOCHREALTIME
  slowhttptest -B -c "$1" -i 10 -r 1000 -s 8192 -t POST -x 24 -p 3 -l "$2" \
    -u "http://127.0.0.1:$PORT/" -g -o "$WORK/slow" >"$WORK/slow.out" 2>&1 &
  SLOW_PID=$!
  CLIENT_PIDS="$CLIENT_PIDS $SLOW_PID"
}
# The last value slowhttptest printed for a status word ("error", "closed" ...).
slow_status() {
  sed 's/\x1b\[[0-9;]*m//g' "$WORK/slow.out" | awk -v w="$1:" '$1 == w { v = $2 } END { print v + 0 }'
}
# Why slowhttptest ended ("No open connections left", "Hit test time limit" ...).
slow_exit() {
  sed 's/\x1b\[[0-9;]*m//g' "$WORK/slow.out" | sed -n 's/^Exit status: *//p' | tail -1
}
# The second of the test at which slowhttptest ended.
slow_end_second() {
  sed 's/\x1b\[[0-9;]*m//g' "$WORK/slow.out" | sed -n 's/^Test ended on \([0-9]*\).*/\1/p' | tail -1
}
# The largest value of column $1 of slowhttptest's CSV (2 closed, 4 connected)
# in seconds $2 to $3.
slow_csv() {
  awk -F, -v c="$1" -v from="$2" -v to="$3" \
    'NR > 1 && $1 >= from && $1 <= to && $(c) > m { m = $(c) } END { print m + 0 }' "$WORK/slow.csv"
}

# --- memory after an attack -----------------------------------------------------------

# Samples RSS every second for 60 s of quiet from time $1 and tells how soon
# it came back within the bound of the baseline (BASE_RSS): a quarter above
# it, or 8 MiB above it when that is more. Sets BACK_AT (seconds, empty when
# it did not), BACK_TEXT (the same for people), BOUND and RSS_AT_60; prints
# the figures.
quiet_memory() {
  local quiet_start=$1 t
  BOUND=$((BASE_RSS * 5 / 4))
  [ "$BOUND" -ge $((BASE_RSS + 8192)) ] || BOUND=$((BASE_RSS + 8192))
  : >"$WORK/quiet"
  for t in $(seq 0 60); do
    echo "$t $(rss_kib) $(threads) $(parked) $(descriptors)" >>"$WORK/quiet"
    [ "$t" = 60 ] || sleep 1
  done
  RSS_AT_60=$(awk '$1 == 60 { print $2 }' "$WORK/quiet")
  # The first second from which every later sample was within the bound.
  BACK_AT=$(awk -v b="$BOUND" '{ t[NR] = $1; r[NR] = $2 } END {
      at = ""; for (i = NR; i >= 1 && r[i] <= b; i--) at = t[i]; print at }' "$WORK/quiet")
  echo "quiet for 60 s from $(calc "$quiet_start - $ATTACK_START" 1) s after the attack began:"
  awk '$1 % 10 == 0 { printf "  at %2d s: RSS %6d KiB, threads %4d (%d parked), descriptors %d\n", $1, $2, $3, $4, $5 }' \
    "$WORK/quiet"
  BACK_TEXT=never
  [ -z "$BACK_AT" ] || BACK_TEXT="$BACK_AT s"
  echo "  bound: $BOUND KiB (baseline $BASE_RSS KiB, +25% or +8 MiB); back within it from: $BACK_TEXT"
}

# --- the attacks ---------------------------------------------------------------------

run_slowbodies() {
  local count=${CONNECTIONS:-5000} line_before line_during line_after held_at
  local rate_before rate_during rate_after rate_alone
  start_hopgate
  say "attack: normal clients alone for 10 s"
  line_before=$(normal_clients 10 4)
  sleep 3
  measure_rest
  start_sampler 0.5
  say "attack: $count slow bodies (slowhttptest, 80 s)"
  start_slow_bodies "$count" 80
  held_at=""
  if wait_descriptors 30 $((BASE_FDS + count * 99 / 100)); then held_at=$EPOCHREALTIME; fi
  say "attack: normal clients beside them for 10 s"
  # Where the machine's time goes meanwhile: the attacker shares it.
  local cpu_hopgate cpu_slow
  cpu_hopgate=$(cpu_seconds "$HOPGATE_PID")
  cpu_slow=$(cpu_seconds "$SLOW_PID")
  line_during=$(normal_clients 10 4)
  cpu_hopgate=$(calc "$(cpu_seconds "$HOPGATE_PID") - $cpu_hopgate" 1)
  cpu_slow=$(calc "$(cpu_seconds "$SLOW_PID") - $cpu_slow" 1)
  wait "$SLOW_PID" 2>/dev/null
  local attack_end=$EPOCHREALTIME
  # Connections closed at a deadline may linger a little on the server's side.
  local end_fds end_threads end_connections tenths=150
  while [ "$tenths" -gt 0 ] && [ "$(connections)" -gt 0 ]; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  stop_sampler
  end_connections=$(connections)
  end_fds=$(descriptors)
  end_threads=$(threads)
  local settled
  settled=$(calc "$EPOCHREALTIME - $attack_end" 1)
  # The rate alone is taken before and after the attack: the machine is
  # shared, and the two together bracket what it gave meanwhile.
  say "attack: normal clients alone again for 10 s"
  line_after=$(normal_clients 10 4)

  local peak_fds peak_rss peak_threads peak_parked peak_cost held kib kib_rss
  peak_fds=$(peak 5 "$ATTACK_START" "$attack_end")
  peak_rss=$(peak 2 "$ATTACK_START" "$attack_end")
  peak_threads=$(peak 3 "$ATTACK_START" "$attack_end")
  peak_parked=$(peak 4 "$ATTACK_START" "$attack_end")
  peak_cost=$(peak 6 "$ATTACK_START" "$attack_end")
  held=$((peak_fds - BASE_FDS))
  [ "$held" -gt 0 ] || held=1
  kib=$(calc "($peak_cost - ($BASE_RSS + $BASE_THREADS * $STACK_KIB)) / $held")
  kib_rss=$(calc "($peak_rss - $BASE_RSS) / $held")
  rate_before=$(field "$line_before" rate)
  rate_during=$(field "$line_during" rate)
  rate_after=$(field "$line_after" rate)
  rate_alone=$(calc "(${rate_before:-0} + ${rate_after:-0}) / 2" 0)
  local ratio connected closed_early errors exit_status end_second all_closed
  ratio=$(calc "${rate_during:-0} / ($rate_alone + 1e-9)")
  connected=$(slow_csv 4 0 1000)
  closed_early=$(slow_csv 2 0 58)
  errors=$(slow_status error)
  exit_status=$(slow_exit)
  end_second=$(slow_end_second)
  # slowhttptest ends as soon as the server has closed every connection; its
  # last report may be from before those closes.
  all_closed=0
  [ "$exit_status" != "No open connections left" ] || all_closed=1
  # Each is due 60 s after its start (its body gains under 1 KiB): the last
  # close is due 60 s after the last connection was made, and a few seconds
  # more are allowed for a busy machine.
  local ramp_second
  ramp_second=$(awk -F, -v m="$connected" 'NR > 1 && $4 >= m { print $1; exit }' "$WORK/slow.csv")
  local due_by=$((${ramp_second:-0} + 66))

  echo
  echo "== slowbodies: slowhttptest -B -c $count -i 10 -r 1000 -s 8192 -t POST -x 24 -p 3 -l 80 =="
  echo "at rest:          RSS $BASE_RSS KiB, threads $BASE_THREADS ($BASE_PARKED parked), descriptors $BASE_FDS"
  echo "during (peak):    RSS $peak_rss KiB, threads $peak_threads ($peak_parked parked), descriptors $peak_fds"
  echo "after:            RSS $(rss_kib) KiB, threads $end_threads, descriptors $end_fds, connections $end_connections ($settled s after the attack ended)"
  echo "held at once:     $held by hopgate's descriptors (slowhttptest: $connected connected at most)"
  [ -n "$held_at" ] && echo "all held after:   $(calc "$held_at - $ATTACK_START" 1) s"
  echo "KiB per conn:     $kib with a $STACK_KIB KiB kernel stack per added thread ($kib_rss from RSS alone)"
  echo "normal clients:   $rate_alone/s alone ($rate_before before, $rate_after after), $rate_during/s beside the attack, ratio $ratio"
  echo "                  before: ${line_before#steady: total }"
  echo "                  beside: ${line_during#steady: total }"
  echo "                  CPU in those 10 s on $(nproc) cores: hopgate ${cpu_hopgate} s, slowhttptest ${cpu_slow} s"
  echo "                  after:  ${line_after#steady: total }"
  echo "slow connections: all connected by second ${ramp_second:-?}; closed before 59 s: $closed_early, errors: $errors; slowhttptest ended at second ${end_second:-?}: ${exit_status:-?}"
  if [ "$count" -lt 5000 ]; then
    echo "(scaled down to $count connections: the goal is judged at 5000)"
  fi
  check "$([ "$connected" -ge "$count" ] && [ "$held" -ge $((count * 99 / 100)) ] && echo 1 || echo 0)" \
    "$count slow bodies held at once: $held"
  check "$(le "$kib" 4)" "at most 4 KiB of process memory per connection: $kib"
  check "$([ "$peak_threads" -le $((BASE_THREADS + HANDFUL)) ] && echo 1 || echo 0)" \
    "threads at most $BASE_THREADS at rest + $HANDFUL: $peak_threads"
  check "$(le 0.90 "$ratio")" "normal clients keep 90% of their rate: $ratio"
  check "$([ "$closed_early" = 0 ] && [ "$all_closed" = 1 ] && [ "${end_second:-999}" -le "$due_by" ] &&
    [ "$errors" = 0 ] && [ "$end_connections" = 0 ] && echo 1 || echo 0)" \
    "every slow connection closed by the body deadline (none before 59 s, all by second $due_by, none left in hopgate): $closed_early early, last at second ${end_second:-?}, $end_connections left"
  check "$(alive && echo 1 || echo 0)" "hopgate still runs"
  [ "$count" -ge 5000 ] || check 0 "run at full scale (5000)"
  verdict "a. 5,000 slow bodies held at once"
}

run_tasklimit() {
  local count=${CONNECTIONS:-1000} pids_root home rest limit
  pids_root=/sys/fs/cgroup/pids
  [ -f "$pids_root/cgroup.procs" ] ||
    die "no cgroup v1 pids hierarchy at $pids_root: the task limit cannot be set here"
  start_hopgate
  sleep 2
  measure_rest
  rest=$BASE_THREADS
  limit=$((rest + SPARE_PIDS))
  home=$(awk -F: '$2 == "pids" { print $3 }' "/proc/$HOPGATE_PID/cgroup")
  CGROUP_HOME=$pids_root${home%/}
  CGROUP=$CGROUP_HOME/hopgate-attack-$$
  mkdir "$CGROUP" || die "could not make the cgroup $CGROUP"
  echo "$limit" >"$CGROUP/pids.max" || die "could not set $CGROUP/pids.max"
  echo "$HOPGATE_PID" >"$CGROUP/cgroup.procs" || die "could not move hopgate into $CGROUP"
  say "attack: hopgate in $CGROUP with pids.max $limit ($rest threads at rest + $SPARE_PIDS); pids.current $(cat "$CGROUP/pids.current")"

  start_sampler 0.5
  ATTACK_START=$EPOCHREALTIME
  "$STEADY" -p "$PORT" -4 -t 2 -d 300 -i 1000 -T 5000 >"$WORK/steady.out" 2>&1 &
  local steady_pid=$!
  CLIENT_PIDS="$CLIENT_PIDS $steady_pid"
  say "attack: $count slow bodies, then 20 heads in pieces while they wait"
  "$ATTACKER" --port "$PORT" --slow-bodies "$count" --rate 500 --pieces 20 --pieces-at 5 \
    --pieces-spread 5 --hold 15 --duration 80 --pids-current "$CGROUP/pids.current" \
    --pids-max "$limit" >"$WORK/attack.out" 2>&1 &
  local attack_pid=$!
  CLIENT_PIDS="$CLIENT_PIDS $attack_pid"
  wait "$attack_pid"
  kill -TERM "$steady_pid" 2>/dev/null
  wait "$steady_pid" 2>/dev/null
  local attack_end=$EPOCHREALTIME
  stop_sampler

  local result intervals empty_intervals total refused_starts
  result=$(grep '^attack: result' "$WORK/attack.out")
  intervals=$(grep -c '^steady: t=' "$WORK/steady.out")
  empty_intervals=$(grep '^steady: t=' "$WORK/steady.out" | grep -c ' ok=0 ')
  total=$(grep '^steady: total' "$WORK/steady.out")
  refused_starts=$(awk '$1 == "max" { print $2 }' "$CGROUP/pids.events" 2>/dev/null)
  local answered in_time worst waiting
  answered=$(field "$result" answered)
  in_time=$(field "$result" answered_within_1s_of_free)
  worst=$(field "$result" worst_after_free_s)
  waiting=$(field "$result" waiting)

  echo
  echo "== tasklimit: pids.max $limit ($rest threads at rest + $SPARE_PIDS), $count slow bodies, 20 heads in pieces =="
  grep -v '^attack: result' "$WORK/attack.out" | sed 's/^attack: /  /'
  echo "threads (peak):   $(peak 3 "$ATTACK_START" "$attack_end") of pids.max $limit; thread starts the limit refused: ${refused_starts:-?}"
  echo "RSS (peak):       $(peak 2 "$ATTACK_START" "$attack_end") KiB (at rest $BASE_RSS KiB)"
  echo "normal clients:   ${total#steady: total }"
  echo "                  1-second intervals: $intervals, with no answer: $empty_intervals"
  grep '^steady: other' "$WORK/steady.out" | sed 's/^/                  /'
  [ "$count" -ge 1000 ] || echo "(scaled down to $count slow bodies: the goal is judged at 1000)"
  check "$([ "${answered:-0}" = 20 ] && echo 1 || echo 0)" \
    "all 20 heads in pieces answered: ${answered:-0} (${waiting:-0} still waiting at the end)"
  check "$([ "${in_time:-0}" = 20 ] && echo 1 || echo 0)" \
    "each within 1 s of a thread freeing: ${in_time:-0} of 20$([ "${answered:-0}" = 0 ] || echo " (slowest ${worst:-?} s)")"
  check "$([ "$(failures "$total")" = 0 ] && [ "$empty_intervals" = 0 ] && [ "$intervals" -gt 0 ] &&
    echo 1 || echo 0)" \
    "normal clients answered throughout: $(failures "$total") failed, $empty_intervals of $intervals seconds without an answer"
  check "$(alive && echo 1 || echo 0)" "hopgate still runs"
  [ "$count" -ge 1000 ] || check 0 "run at full scale (1000)"
  verdict "b. a task limit that leaves a few threads"
}

run_storm_memory() {
  local count=${CONNECTIONS:-5000}
  start_hopgate
  local cold
  cold=$(rss_kib)
  say "attack: normal clients alone for 10 s, then rest"
  normal_clients 10 4 >/dev/null
  sleep 5
  measure_rest
  start_sampler 0.5
  say "attack: $count slow bodies held for 20 s (slowhttptest)"
  start_slow_bodies "$count" 20
  wait "$SLOW_PID" 2>/dev/null
  local quiet_start=$EPOCHREALTIME
  stop_sampler
  echo
  echo "== storm-memory: $count slow bodies for 20 s, then 60 s of quiet =="
  echo "at start:         RSS $cold KiB"
  echo "at rest:          RSS $BASE_RSS KiB, threads $BASE_THREADS ($BASE_PARKED parked), descriptors $BASE_FDS (after 10 s of normal clients)"
  echo "during (peak):    RSS $(peak 2 0 1e12) KiB, threads $(peak 3 0 1e12), descriptors $(peak 5 0 1e12) (slowhttptest: $(slow_csv 4 0 1000) connected at most)"
  quiet_memory "$quiet_start"
  [ "$count" -ge 5000 ] || echo "(scaled down to $count connections: the goal is judged at 5000)"
  check "$([ -n "$BACK_AT" ] && echo 1 || echo 0)" \
    "RSS within $BOUND KiB within 60 s of quiet: $BACK_TEXT (at 60 s: $RSS_AT_60 KiB)"
  check "$(alive && echo 1 || echo 0)" "hopgate still runs"
  [ "$count" -ge 5000 ] || check 0 "run at full scale (5000)"
  verdict "c. memory back after 5,000 slow bodies"
}

run_soak() {
  local seconds=$((MINUTES * 60)) line_before line_during
  start_hopgate
  say "attack: normal clients alone for 10 s, then rest"
  line_before=$(normal_clients 10 1)
  sleep 5
  measure_rest
  start_sampler 2
  ATTACK_START=$EPOCHREALTIME
  say "attack: soak of $MINUTES min: 60 hostile connections a second of nine kinds, one normal client thread"
  "$STEADY" -p "$PORT" -4 -t 1 -d "$seconds" -i 10000 -T 5000 >"$WORK/steady.out" 2>&1 &
  local steady_pid=$!
  CLIENT_PIDS="$CLIENT_PIDS $steady_pid"
  "$ATTACKER" --port "$PORT" --soak "$seconds" --rate 60 --most 6000 >"$WORK/attack.out" 2>&1 &
  local attack_pid=$!
  CLIENT_PIDS="$CLIENT_PIDS $attack_pid"
  wait "$attack_pid"
  wait "$steady_pid"
  local quiet_start=$EPOCHREALTIME
  stop_sampler
  line_during=$(grep '^steady: total' "$WORK/steady.out")
  local intervals empty_intervals unexpected rate_before rate_during
  intervals=$(grep -c '^steady: t=' "$WORK/steady.out")
  empty_intervals=$(grep '^steady: t=' "$WORK/steady.out" | grep -c ' ok=0 ')
  unexpected=$(field "$(grep '^attack: result' "$WORK/attack.out")" unexpected)
  rate_before=$(field "$line_before" rate)
  rate_during=$(field "$line_during" rate)

  echo
  echo "== soak: $MINUTES min of mixed hostile clients (60 a second) beside a normal client =="
  grep -v '^attack: t=' "$WORK/attack.out" | grep -v '^attack: result' | sed 's/^/  /'
  echo "at rest:          RSS $BASE_RSS KiB, threads $BASE_THREADS ($BASE_PARKED parked), descriptors $BASE_FDS"
  echo "during (peak):    RSS $(peak 2 0 1e12) KiB, threads $(peak 3 0 1e12) ($(peak 4 0 1e12) parked), descriptors $(peak 5 0 1e12)"
  echo "normal clients:   $rate_before/s alone, $rate_during/s during the soak, ratio $(calc "${rate_during:-0} / (${rate_before:-0} + 1e-9)")"
  echo "                  during: ${line_during#steady: total }"
  echo "                  10-second intervals: $intervals, with no answer: $empty_intervals"
  grep '^steady: other' "$WORK/steady.out" | sed 's/^/                  /'
  echo "hostile ends not as expected: ${unexpected:-?}"
  quiet_memory "$quiet_start"
  check "$([ -n "$BACK_AT" ] && echo 1 || echo 0)" \
    "RSS within $BOUND KiB within 60 s of quiet: $BACK_TEXT (at 60 s: $RSS_AT_60 KiB)"
  check "$(alive && echo 1 || echo 0)" "hopgate still runs"
  [ "$MINUTES" -ge 10 ] || check 0 "soak of the full 10 minutes"
  verdict "c. memory back after a $MINUTES-minute soak"
}

echo "hopgate: $HOPGATE; $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg), descriptors allowed $NOFILE"
case $COMMAND in
  slowbodies) run_slowbodies ;;
  tasklimit) run_tasklimit ;;
  storm-memory) run_storm_memory ;;
  soak) run_soak ;;
esac
alive || say "attack: hopgate ended during the run: $(tail -5 "$WORK/supervise.log")"
exit "$OVERALL"
