#!/usr/bin/env bash
# Where hopgate's time goes under load: starts the built hopgate on a free
# port, drives it with the load client (one new connection per request) and
# records the server with `perf record -g` while the load runs, then prints
# `perf report --no-children` (the functions that themselves took the time)
# and the server's CPU per request.
#
#   bench/profile.sh [--build-dir DIR] [--concurrency 128] [--seconds 8]
#                    [--hopgate PROGRAM] [--report-lines 60] [--out DIR]
#
# Needs perf (apt-get install -y linux-perf). hopgate listens 30 s after it
# starts, so a run takes about 45 s. The perf data stays in --out (default: a
# temporary folder, removed) for `perf report -i DIR/perf.data`.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD_DIR=$ROOT/build
CONCURRENCY=128
SECONDS_RECORDED=8
HOPGATE=""
LINES=60
OUT=""
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) BUILD_DIR=$(realpath -m "$2") && shift ;;
    --concurrency) CONCURRENCY=$2 && shift ;;
    --seconds) SECONDS_RECORDED=$2 && shift ;;
    --hopgate) HOPGATE=$(realpath -m "$2") && shift ;;
    --report-lines) LINES=$2 && shift ;;
    --out) OUT=$(realpath -m "$2") && shift ;;
    -h | --help)
      sed -n '2,/^set -u/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
      exit 0
      ;;
    *) echo "profile: unknown option $1" >&2 && exit 2 ;;
  esac
  shift
done
[ -n "$HOPGATE" ] || HOPGATE=$BUILD_DIR/hopgate
CLIENT=$BUILD_DIR/bench/loadclient
command -v perf >/dev/null || { echo "profile: perf is not installed (apt-get install -y linux-perf)" >&2; exit 2; }
[ -x "$HOPGATE" ] && [ -x "$CLIENT" ] && [ -x "$BUILD_DIR/supervise" ] || { echo "profile: build hopgate, supervise and loadclient first" >&2; exit 2; }

WORK=$(mktemp -d /tmp/hopgate-profile.XXXXXX)
[ -n "$OUT" ] || OUT=$WORK
mkdir -p "$OUT"
PID=""
cleanup() {
  [ -z "$PID" ] || kill -TERM "$PID" 2>/dev/null
  [ -z "$PID" ] || wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true

PORT=$("$CLIENT" --free-port)
# Started as the service manager would start it, through the development
# supervisor; the hopgate process itself is the one recorded.
start_supervised "$BUILD_DIR/supervise" "$HOPGATE" "$WORK" "$PORT" 8080 "$WORK/hopgate.log"
PID=$LAUNCHER_PID
[ -n "$HOPGATE_PID" ] || { echo "profile: hopgate did not start" >&2; cat "$WORK/hopgate.log" >&2; exit 1; }
echo "profile: hopgate pid $HOPGATE_PID on port $PORT; waiting for it to listen" >&2
"$CLIENT" --port "$PORT" --wait-port 45 || { echo "profile: hopgate does not listen" >&2; exit 1; }

"$CLIENT" --port "$PORT" --concurrency "$CONCURRENCY" --threads 2 --warmup 1 \
  --duration $((SECONDS_RECORDED + 1)) --server-pid "$HOPGATE_PID" >"$WORK/load.txt" 2>&1 &
LOAD=$!
sleep 1
perf record -q -g -p "$HOPGATE_PID" -o "$OUT/perf.data" -- sleep "$SECONDS_RECORDED" >/dev/null 2>&1
wait "$LOAD"
cat "$WORK/load.txt"
echo
perf report -i "$OUT/perf.data" --no-children --percent-limit 0.7 --stdio -g none 2>/dev/null |
  grep -v '^#' | grep -v '^$' | head -n "$LINES"
