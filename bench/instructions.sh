#!/usr/bin/env bash
# Counts the user-side instructions hopgate spends per request: runs the built
# hopgate under callgrind (handed its listening sockets by the supervisor, so
# it answers at once), sends it N requests over new connections, one at a
# time, and compares the program's total with that of a run that served none.
# Instructions do not depend on the machine's load, so two runs of the same
# build give the same figure.
#
#   bench/instructions.sh [--build-dir DIR] [--requests N] [--annotate] [--keep DIR]
#
# --annotate prints callgrind_annotate's table for the run with requests
# (where the instructions went); --keep DIR keeps both runs' callgrind files
# there for callgrind_annotate --tree=caller and the like. Needs valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
requests=2000
annotate=no
keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --annotate) annotate=yes; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--requests N] [--annotate] [--keep DIR]" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "instructions: valgrind is not installed" >&2; exit 1; }
for program in hopgate supervise loadclient; do
  [ -x "$build/$program" ] || [ -x "$build/bench/$program" ] ||
    { echo "instructions: $build has no $program; build it first" >&2; exit 1; }
done
loadclient=$build/bench/loadclient
[ -x "$loadclient" ] || loadclient=$build/loadclient

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The script runs through a FIFO: wait for running, then the test sends the
# requests, then stop.
measure() {
  local count=$1
  local out=$work/run-$count
  mkdir -p "$out"
  local port
  port=$("$loadclient" --free-port)
  printf '[Settings]\nforwardport=8080\ndefaultport=%s\n' "$port" >"$out/hopgate.ini"
  mkfifo "$out/script"
  "$build/supervise" -l "$port" -t 300000 -C "$out" -i -- \
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    "$(pwd)/$build/hopgate" <"$out/script" >"$out/supervise.log" 2>&1 &
  local supervisor=$!
  exec 9>"$out/script"
  echo "wait running" >&9
  # Under valgrind the answers come slowly: wait for the first.
  local tries=0
  until curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 120 ] || { echo "instructions: hopgate did not answer" >&2; cat "$out/supervise.log" >&2; exit 1; }
    sleep 0.5
  done
  if [ "$count" -gt 1 ]; then
    "$loadclient" --port "$port" --concurrency 1 --threads 1 --requests $((count - 1)) \
      --duration 600 --warmup 0 --timeout-ms 20000 >"$out/load.txt"
  fi
  echo "stop" >&9
  exec 9>&-
  wait "$supervisor" || true
  grep -m1 '^summary:\|^totals:' "$out/callgrind.out" | awk '{print $2}'
}

base=$(measure 1)
with=$(measure $((requests + 1)))
per=$(((with - base) / requests))
echo "instructions: $requests requests over new connections, one at a time"
echo "instructions: total without them $base, with them $with"
echo "instructions: $per per request"
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work/run-1/callgrind.out" "$keep/callgrind.none.out"
  cp "$work/run-$((requests + 1))/callgrind.out" "$keep/callgrind.requests.out"
fi
if [ "$annotate" = yes ]; then
  # Where the requests' instructions went: each function's count in the run
  # with requests less its count in the run without, per request.
  for run in 1 $((requests + 1)); do
    callgrind_annotate --inclusive=no --threshold=100 "$work/run-$run/callgrind.out" \
      >"$work/annotate-$run.txt"
  done
  python3 - "$work/annotate-1.txt" "$work/annotate-$((requests + 1)).txt" "$requests" <<'PY'
import re, sys
def table(path):
    counts = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S.*)$", line)
        if m and "PROGRAM TOTALS" not in line:
            name = re.sub(r" \[[^]]*\]$", "", m.group(2))
            counts[name] = counts.get(name, 0) + int(m.group(1).replace(",", ""))
    return counts
base, with_, n = table(sys.argv[1]), table(sys.argv[2]), int(sys.argv[3])
rows = sorted(((with_.get(k, 0) - base.get(k, 0)) / n, k) for k in set(base) | set(with_))
for per, name in reversed(rows[-45:]):
    print("%8.0f  %s" % (per, name[:150]))
PY
fi
