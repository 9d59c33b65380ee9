#!/usr/bin/env bash
# The stop of scripts/processes.sh against a process that ignores TERM and, by the time KILL
# is due, is no longer one of ours: its id now runs a program whose environment lacks the
# run's mark, as an id freed and taken again would. That process must be left alone.
#
#     tests/scripts/processes_test.sh [scripts/processes.sh]
set -euo pipefail

script="${1:-$(dirname "$0")/../../scripts/processes.sh}"
dir="$(mktemp -d)"
cleanup() {
  if [ -s "$dir/pid" ]; then kill -KILL "$(cat "$dir/pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

(
  # shellcheck source=/dev/null
  source "$script"
  processes_own processes-test
  # Whether the process of the id in the pid file carries the mark (grep reads the whole
  # list: with pipefail, a grep that stopped early could fail the lister).
  marked() { [ -s "$dir/pid" ] && processes_marked | grep -x "$(cat "$dir/pid")" >/dev/null; }
  # Ignores TERM (and so does what it becomes); once told, it becomes another program.
  bash -c 'trap "" TERM; echo $$ >"$1/pid.new"; mv "$1/pid.new" "$1/pid"
           while [ ! -e "$1/leave" ]; do sleep 0.02; done
           exec env -u QUILLMAR_PROCESSES sleep 60' _ "$dir" &
  for _ in $(seq 500); do
    if marked; then break; fi
    command sleep 0.02
  done
  marked || { echo "FAIL: the process never carried the mark"; exit 1; }

  # The stop's pauses take no time; in the last one, before KILL, the id changes hands.
  pauses=0
  sleep() {
    pauses=$((pauses + 1))
    [ "$pauses" -eq 50 ] || return 0
    touch "$dir/leave"
    while marked; do command sleep 0.02; done
  }
)  # the stop runs as the subshell ends (its EXIT trap)

if kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
  echo "ok: a process that no longer carries the mark was left alone"
else
  echo "FAIL: the stop killed a process that no longer carried the mark"
  exit 1
fi
