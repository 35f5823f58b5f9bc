# Shell functions shared by the bench scripts; sourced, not run.

# write_hopgate_ini FOLDER PORT FORWARD_PORT
# The hopgate.ini in FOLDER that makes hopgate listen on PORT and redirect to
# FORWARD_PORT.
write_hopgate_ini() {
  printf '[Settings]\nforwardport=%s\ndefaultport=%s\n' "$3" "$2" >"$1/hopgate.ini"
}

# start_supervised SUPERVISE HOPGATE FOLDER PORT FORWARD_PORT LOG [OPTION...]
# Writes FOLDER's hopgate.ini and starts HOPGATE in FOLDER as the service
# manager would, under `SUPERVISE -C FOLDER [OPTION...]`, in the background
# with its output in LOG. With the options `-l PORT` the supervisor opens the
# listening sockets and hands them over at the start, as after a restart, so
# hopgate answers at once instead of 30 s later. Sets LAUNCHER_PID to the
# supervisor and HOPGATE_PID to the hopgate process itself as the supervisor
# reports it: empty when that report did not come within 5 s or the
# supervisor ended first.
start_supervised() {
  local supervise=$1 hopgate=$2 folder=$3 port=$4 forward=$5 log=$6
  shift 6
  write_hopgate_ini "$folder" "$port" "$forward"
  : >"$log" # read below before the supervisor's first line
  "$supervise" -C "$folder" "$@" -- "$hopgate" >"$log" 2>&1 &
  LAUNCHER_PID=$!
  HOPGATE_PID=""
  for _ in $(seq 50); do
    HOPGATE_PID=$(sed -n 's/^supervise: started .* as pid \([0-9]*\).*/\1/p' "$log")
    [ -z "$HOPGATE_PID" ] || break
    kill -0 "$LAUNCHER_PID" 2>/dev/null || break
    sleep 0.1
  done
}
