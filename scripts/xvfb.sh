# shellcheck shell=bash
# A private X server and session bus for the scripts that need them (scripts/test.sh,
# scripts/bench.sh, bench/memory.sh); source it. With scripts/processes.sh owning the
# script's processes, both end with the script, with everything they started.
#
# xvfb_start: starts Xvfb on a display number it picks itself among the free ones and exports
# DISPLAY.
# session_bus_start: starts a session bus (dbus-daemon) and exports DBUS_SESSION_BUS_ADDRESS.
# Each sets SERVER_PID to its server's process id, and fails when the server does not say
# within 30 s that it takes clients.

# Starts the server COMMAND... in the background; it writes where it takes clients as one line
# on descriptor 3. Sets SERVER_PID and SERVER_SAYS (that line, without its line end).
private_server_start() {
  local said
  said="$(mktemp)"
  "$@" 3>"$said" >/dev/null 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 300); do
    # A whole line: something, and a line end at the end.
    if [ -s "$said" ] && [ -z "$(tail -c 1 "$said")" ]; then
      SERVER_SAYS="$(head -n 1 "$said")"
      rm -f "$said"
      return 0
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$said"
  return 1
}

xvfb_start() {
  private_server_start Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset || return 1
  DISPLAY=":$SERVER_SAYS"
  export DISPLAY
}

session_bus_start() {
  private_server_start dbus-daemon --session --nofork --print-address=3 || return 1
  DBUS_SESSION_BUS_ADDRESS="$SERVER_SAYS"
  export DBUS_SESSION_BUS_ADDRESS
}
