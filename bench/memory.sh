#!/usr/bin/env bash
# Memory and idle wake-ups of the running program.
#
# Starts the program on a private X server and session bus twice: once as it runs (the four
# web views share one web process) and once with QUILLMAR_SEPARATE_WEB_PROCESSES=1 (one web
# process per view). Each time it waits until the program is idle, then prints the
# proportional set size (PSS) of every process of the program and their sum. For the shared
# run it also counts the wake-ups (voluntary context switches) of the main process over 10 s
# with the overlay hidden. Ends with the ratio of the two sums; fails when the ratio is above
# 0.6 or the main process wakes more than 5 times a second. Run as root, each run also gets
# a figure that does not depend on what else runs: its anonymous memory plus its file pages
# counted once ("alone").
#
#   bench/memory.sh [path/to/quillmar]      default: the release build (cmake --preset release)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARY="${1:-$ROOT/build/release/apps/desktop/native/quillmar}"
[ -x "$BINARY" ] || { echo "memory: no program at $BINARY (build it: cmake --preset release && cmake --build --preset release --target quillmar)" >&2; exit 2; }
MAX_RATIO=0.6
MAX_WAKEUPS_PER_S=5
PAGE="$(getconf PAGESIZE)"
OWN_KB=""
WAKE_SECONDS=10

# The X server, the session bus and the program are the bench's own, and end with it (also
# on a failure or Ctrl+C), with all they started.
# shellcheck source=scripts/processes.sh
source "$ROOT/scripts/processes.sh"
processes_own memory
WORK="$(mktemp -d /tmp/quillmar-memory.XXXXXX)"
# shellcheck disable=SC2317 # run by the traps
remove_work() { rm -rf "$WORK"; }
PROCESSES_THEN=remove_work
APP_PID=""

export NO_AT_BRIDGE=1 OMP_THREAD_LIMIT=1
# shellcheck source=scripts/xvfb.sh
source "$ROOT/scripts/xvfb.sh"
xvfb_start || { echo "memory: Xvfb did not start" >&2; exit 2; }
session_bus_start || { echo "memory: the session bus did not start" >&2; exit 2; }
unset QUILLMAR_AUTOSTART QUILLMAR_DEMO QUILLMAR_TOKEN QUILLMAR_PROVIDER QUILLMAR_SEPARATE_WEB_PROCESSES

# The program's process and all its descendants.
tree_pids() {
  local all=("$1") frontier=("$1") next p
  while [ "${#frontier[@]}" -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      while read -r c; do [ -n "$c" ] && next+=("$c"); done < <(cat /proc/"$p"/task/*/children 2>/dev/null | tr ' ' '\n')
    done
    all+=("${next[@]}")
    frontier=("${next[@]}")
  done
  printf '%s\n' "${all[@]}"
}

# CPU ticks used so far by the whole tree.
tree_ticks() {
  local sum=0 p
  for p in $(tree_pids "$1"); do
    # utime and stime are fields 14 and 15; the name in parentheses may hold spaces.
    sum=$((sum + $(sed 's/^.*) //' /proc/"$p"/stat 2>/dev/null | awk '{print $12 + $13}' || echo 0)))
  done
  echo "$sum"
}

# Waits until the tree uses (almost) no CPU for 3 s in a row, at most 90 s.
wait_idle() {
  local before after calm=0
  before="$(tree_ticks "$1")"
  for _ in $(seq 90); do
    sleep 1
    after="$(tree_ticks "$1")"
    if [ $((after - before)) -le 1 ]; then calm=$((calm + 1)); else calm=0; fi
    before="$after"
    [ "$calm" -ge 3 ] && return 0
  done
  echo "memory: the program did not become idle within 90 s" >&2
}

# "thread-id wake-ups" for every thread of a process.
wakeups() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t"/status 2>/dev/null)"
  done
}

# The physical frames of the file-backed pages that process $1 has in memory (its libraries,
# fonts and data files), one a line; read from /proc/<pid>/pagemap, which names frames to root
# only. A frame is listed when the page is present (bit 63) and file-backed (bit 61); its number
# is bits 0-54.
file_frames() {
  local start end s e
  while read -r start end; do
    s=$((16#$start / PAGE)); e=$((16#$end / PAGE))
    dd if=/proc/"$1"/pagemap bs=65536 iflag=skip_bytes,count_bytes skip=$((s * 8)) \
      count=$(((e - s) * 8)) 2>/dev/null | od -An -v -t x8 -w8
  done < <(awk '$6 ~ /^\// && $6 !~ /^\/(memfd:|dev\/)/ {split($1, r, "-"); print r[1], r[2]}' /proc/"$1"/maps 2>/dev/null) |
    awk '{ d = index("0123456789abcdef", substr($1, 1, 1)) - 1
           if (d >= 8 && int(d / 2) % 2 == 1) {
             f = index("0123456789abcdef", substr($1, 3, 1)) - 1
             print (f % 8) substr($1, 4)
           } }'
}

# Wake-ups between two snapshots: the growth of each thread (a thread that ended between them
# is not counted, one that began counts whole).
wakeups_between() {
  awk 'NR == FNR {before[$1] = $2; next} {s += $2 - ($1 in before ? before[$1] : 0)} END {print s + 0}' "$1" "$2"
}

# Runs the program in mode $1 (shared or separate); prints its processes and their PSS and
# leaves the sum in SUM_KB (and the wake-ups per second in WAKEUPS for the shared mode).
measure() {
  local mode="$1" home="$WORK/$1" p name pss anon
  mkdir -p "$home"
  if [ "$mode" = separate ]; then
    QUILLMAR_HOME="$home" QUILLMAR_SEPARATE_WEB_PROCESSES=1 "$BINARY" >"$home/out" 2>&1 &
  else
    QUILLMAR_HOME="$home" "$BINARY" >"$home/out" 2>&1 &
  fi
  APP_PID=$!
  for _ in $(seq 300); do
    [ "$(tree_pids "$APP_PID" | wc -l)" -ge 3 ] && break
    sleep 0.1
  done
  # The web process frees what loading the pages took only some seconds after they loaded.
  sleep 20
  wait_idle "$APP_PID"
  SUM_KB=0
  ANON_KB=0
  echo "== $mode web process$([ "$mode" = separate ] && echo "es, one per view" || echo " for the four views")"
  for p in $(tree_pids "$APP_PID"); do
    name="$(cat /proc/"$p"/comm 2>/dev/null || true)"
    read -r pss anon < <(awk '/^Pss:/ {p = $2} /^Pss_(Anon|Shmem):/ {a += $2} END {print p + 0, a + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0 0)
    printf '  %-8s %-24s %8d kB PSS  %8d kB of it anonymous\n' "$p" "$name" "$pss" "$anon"
    SUM_KB=$((SUM_KB + pss))
    ANON_KB=$((ANON_KB + anon))
  done
  printf '  %-33s %8d kB PSS  %8d kB of it anonymous\n' "sum" "$SUM_KB" "$ANON_KB"
  # PSS splits a library page among every process on the machine that maps it, so the sum
  # moves with what else runs. The program alone: its anonymous memory plus each file page
  # that any of its processes holds, counted once.
  if [ "$(id -u)" = 0 ]; then
    local frames
    frames="$(for p in $(tree_pids "$APP_PID"); do file_frames "$p"; done | sort -u | wc -l)"
    OWN_KB=$((ANON_KB + frames * PAGE / 1024))
    printf '  %-33s %8d kB (file pages %d kB)\n' "alone, file pages counted once" "$OWN_KB" "$((frames * PAGE / 1024))"
  fi
  if [ "$mode" = shared ]; then
    local w0 m0 m1
    m0="$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$APP_PID"/status)"
    wakeups "$APP_PID" >"$WORK/wake0"
    sleep "$WAKE_SECONDS"
    m1="$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$APP_PID"/status)"
    wakeups "$APP_PID" >"$WORK/wake1"
    w0="$(wakeups_between "$WORK/wake0" "$WORK/wake1")"
    WAKEUPS="$(awk -v d="$w0" -v s="$WAKE_SECONDS" 'BEGIN {printf "%.1f", d / s}')"
    echo "  idle wake-ups over ${WAKE_SECONDS} s (overlay hidden): main thread $((m1 - m0)), all threads of the main process $w0 (${WAKEUPS}/s)"
  fi
  kill "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}

measure shared
SHARED_KB="$SUM_KB" SHARED_ANON_KB="$ANON_KB" SHARED_OWN_KB="$OWN_KB"
measure separate
SEPARATE_KB="$SUM_KB" SEPARATE_ANON_KB="$ANON_KB" SEPARATE_OWN_KB="$OWN_KB"

RATIO="$(awk -v a="$SHARED_KB" -v b="$SEPARATE_KB" 'BEGIN {printf "%.2f", a / b}')"
ANON_RATIO="$(awk -v a="$SHARED_ANON_KB" -v b="$SEPARATE_ANON_KB" 'BEGIN {printf "%.2f", a / b}')"
echo "shared / separate, PSS: $SHARED_KB kB / $SEPARATE_KB kB = $RATIO (bound $MAX_RATIO)"
echo "shared / separate, anonymous part: $SHARED_ANON_KB kB / $SEPARATE_ANON_KB kB = $ANON_RATIO"
if [ -n "$SHARED_OWN_KB" ]; then
  echo "shared / separate, alone: $SHARED_OWN_KB kB / $SEPARATE_OWN_KB kB = $(awk -v a="$SHARED_OWN_KB" -v b="$SEPARATE_OWN_KB" 'BEGIN {printf "%.2f", a / b}')"
fi
# The file-backed part of PSS (the libraries) is split among every process on the machine
# that maps the same pages, so it moves with what else runs; the anonymous part is the
# program's own.
status=0
awk -v r="$RATIO" -v m="$MAX_RATIO" 'BEGIN {exit !(r <= m)}' || { echo "memory: ratio above $MAX_RATIO"; status=1; }
awk -v w="$WAKEUPS" -v m="$MAX_WAKEUPS_PER_S" 'BEGIN {exit !(w <= m)}' || { echo "memory: more than $MAX_WAKEUPS_PER_S idle wake-ups per second"; status=1; }
exit "$status"
