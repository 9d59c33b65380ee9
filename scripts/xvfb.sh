# shellcheck shell=bash
# A private X server for the scripts that need one (scripts/test.sh, bench/memory.sh); source it.
#
# xvfb_start: starts Xvfb on a display number it picks itself among the free ones, exports
# DISPLAY and sets XVFB_PID (the caller stops it); fails when the server does not say within
# 30 s that it takes clients.
xvfb_start() {
  local number
  number="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$number" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 300); do
    if grep -qx '[0-9][0-9]*' "$number"; then
      DISPLAY=":$(cat "$number")"
      export DISPLAY
      rm -f "$number"
      return 0
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$number"
  return 1
}
