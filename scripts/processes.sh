# shellcheck shell=bash
# Everything a script starts ends with it, on success, failure and interrupt; source it.
#
# processes_own NAME: from here on every program the script runs carries a mark of this run
# in its environment, and so does everything those programs start in turn: servers, session
# buses and the services a bus launches, test programs and their children, also those that
# left the script's process group or went to the background. When the script ends (EXIT) or
# is told to end (INT, TERM, HUP), every process that carries the mark is ended by its process
# id (TERM, then KILL for what is left after 5 s); a signal then ends the script as it would
# have without the trap. Call it once, before starting anything. When PROCESSES_THEN names a
# function then, it runs once the processes have ended (to put back what a step changed).
#
# processes_run COMMAND...: runs the command and returns its status. Bash runs a trap only
# once the command in the foreground has ended, so a long step (a build, a test run) runs in
# the background while the script waits for it: a signal to the script ends it at once.

processes_own() {
  local nonce
  nonce="$(od -An -N8 -tx8 /dev/urandom | tr -d ' \n')"
  QUILLMAR_PROCESSES="$1-$$-$nonce"
  export QUILLMAR_PROCESSES
  trap processes_end EXIT
  local signal
  for signal in INT TERM HUP; do
    # shellcheck disable=SC2064 # the signal's name is meant to be fixed now
    trap "processes_end; trap - $signal EXIT; kill -$signal \$\$" "$signal"
  done
}

# The process ids of the processes that carry this run's mark. The script's own environment
# block is the one it was started with, so neither the script nor the subshells it forks
# carry the mark; the grep that looks for it is run without it.
processes_marked() {
  local files file
  mapfile -t files < <(
    export -n QUILLMAR_PROCESSES
    grep -lzxF "QUILLMAR_PROCESSES=$QUILLMAR_PROCESSES" /proc/[0-9]*/environ 2>/dev/null
  )
  for file in "${files[@]}"; do
    file="${file#/proc/}"
    echo "${file%/environ}"
  done
}

# shellcheck disable=SC2317 # called by the traps
processes_end() {
  [ -n "${QUILLMAR_PROCESSES:-}" ] || return 0
  processes_stop
  if [ -n "${PROCESSES_THEN:-}" ]; then
    local step="$PROCESSES_THEN"
    PROCESSES_THEN=""
    "$step"
    processes_stop
  fi
}

# Ends every process that carries the mark.
# shellcheck disable=SC2317 # called by the traps
processes_stop() {
  local pids tick
  mapfile -t pids < <(processes_marked)
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for tick in $(seq 50); do
    mapfile -t pids < <(processes_marked)
    [ "${#pids[@]}" -gt 0 ] || return 0
    # What was started while the others ended (a bus launching a service, say) ends too.
    [ $((tick % 10)) -ne 0 ] || kill -TERM "${pids[@]}" 2>/dev/null || true
    sleep 0.1
  done
  # Listed again just before: an id listed before the last pause may have been freed and
  # taken by a process that is not ours.
  mapfile -t pids < <(processes_marked)
  [ "${#pids[@]}" -gt 0 ] || return 0
  echo "processes: killing what did not end: $(ps -o pid=,comm= -p "${pids[*]}" | tr '\n' ' ')" >&2
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

processes_run() {
  "$@" &
  wait "$!"
}

