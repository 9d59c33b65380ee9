#!/usr/bin/env bash
# Checks the include pairs, sets up, builds and runs every test (unit, integration, x11, ocr)
# and the fuzz targets.
# Starts Xvfb and a private D-Bus session for the tests; everything it starts (those, what the
# bus launches, test programs and what they leave) ends with it, also on a failure or Ctrl+C.
# It leaves the release build configured as scripts/run.sh builds it (without the tests).
#   QUILLMAR_FUZZ_SECONDS   seconds each fuzz target runs (default 10; 0 skips fuzzing)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=scripts/processes.sh
source "$ROOT/scripts/processes.sh"
processes_own test
# No accessibility bus for the programs under test: it only adds start-up noise, and its
# launcher would outlive them.
export NO_AT_BRIDGE=1

# Dependencies run one way: no two modules, nor two subsystem folders of the application,
# include each other. A second, so it comes before the hour of building.
bash scripts/include_pairs.sh

bash scripts/setup.sh

JOBS="$(nproc)"
# Compiler cache keyed on paths relative to the tree, so a fresh clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
cmake --preset dev >/dev/null
processes_run cmake --build --preset dev -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Tesseract's OpenMP pool takes its size from here when it is loaded; the program sets it
# itself, tests and benchmarks get it from here.
export OMP_THREAD_LIMIT=1

# Fuzz targets are the executables named fuzz_* that a clang build with QUILLMAR_FUZZ=ON
# defines; each runs for the given number of seconds on its own corpus in build/fuzz/corpus/,
# seeded from tests/fixtures/fuzz/<target>/ when that folder exists; crashing inputs are kept
# as build/fuzz/<target>-crash-*. The targets run side by side, one per core, so the
# step takes about targets x seconds / cores after the build. Without any fuzz_*.cpp in
# the tree nothing is configured or built. Clang 16 is the first clang whose concepts support
# is enough for libstdc++ 12's std::expected; it still reports the older feature level, which
# hides <expected>, so the macro is raised by hand.
FUZZ_BUILD="$ROOT/build/fuzz"
run_fuzzers() {
  local seconds="$1" targets=() target binary log status=0
  [ "$seconds" -gt 0 ] || return 0
  find "$ROOT" \( -path "$ROOT/build" -o -path "$ROOT/.deps" -o -path "$ROOT/.git" \
    -o -name node_modules \) -prune -o -name 'fuzz_*.cpp' -print -quit | grep -q . || return 0
  cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_SANITIZE=ON \
    -DQUILLMAR_FUZZ=ON -DQUILLMAR_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
  mapfile -t targets < <(ninja -C "$FUZZ_BUILD" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
  [ "${#targets[@]}" -gt 0 ] || return 0
  processes_run cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${targets[@]}"
  local pids=() running
  for target in "${targets[@]}"; do
    binary="$(find "$FUZZ_BUILD" -type f -name "$target" -perm -u+x -print -quit)"
    log="$FUZZ_BUILD/$target.log"
    mkdir -p "$FUZZ_BUILD/corpus/$target"
    local seeds=()
    [ -d "$ROOT/tests/fixtures/fuzz/$target" ] && seeds=("$ROOT/tests/fixtures/fuzz/$target")
    "$binary" -max_total_time="$seconds" -artifact_prefix="$FUZZ_BUILD/$target-" \
      "$FUZZ_BUILD/corpus/$target" "${seeds[@]}" >"$log" 2>&1 &
    pids+=("$!")
    running="$(jobs -rp | wc -l)"
    while [ "$running" -ge "$JOBS" ]; do
      wait -n || true
      running="$(jobs -rp | wc -l)"
    done
  done
  local i
  for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    log="$FUZZ_BUILD/$target.log"
    if wait "${pids[$i]}"; then
      echo "fuzz: $target ran ${seconds}s without a finding"
    else
      tail -n 40 "$log"
      echo "fuzz: $target FAILED (${log#"$ROOT"/})"
      status=1
    fi
  done
  return "$status"
}

FUZZ_STATUS=0
run_fuzzers "${QUILLMAR_FUZZ_SECONDS:-10}" || FUZZ_STATUS=$?

# A private X server for window, capture, input and web-view tests, and a private session
# bus (Secret Service, single instance); both end with the script.
# shellcheck source=scripts/xvfb.sh
source "$ROOT/scripts/xvfb.sh"
if [ -z "${QUILLMAR_TEST_DISPLAY:-}" ]; then
  xvfb_start || echo "test: Xvfb did not start" >&2
fi
session_bus_start || echo "test: the session bus did not start" >&2

# Each test program writes its report (with the reason of every skipped test) into REPORTS.
CTEST_STATUS=0
REPORTS="$ROOT/build/dev/test-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
GTEST_OUTPUT="xml:$REPORTS/" processes_run \
  ctest --test-dir build/dev --output-on-failure -j "$JOBS" || CTEST_STATUS=$?

# The shell's page-call answers once more, built for release: the web engine's own allocator
# there turns a misuse of its script contexts into a crash that the AddressSanitizer build
# does not show (that build routes the engine's allocations elsewhere). The release build is
# configured with the tests for this and back without them afterwards (also when the script
# is stopped meanwhile), so that scripts/run.sh finds it as it left it; switching the tests
# on and off changes no compiled file.
RELEASE_STATUS=0
release_without_tests() { cmake --preset release >/dev/null || true; }
PROCESSES_THEN=release_without_tests
cmake --preset release -DQUILLMAR_BUILD_TESTS=ON >/dev/null
processes_run cmake --build --preset release -j "$JOBS" --target desktop_shell_replies_test
GTEST_OUTPUT="xml:$REPORTS/desktop_shell_replies_test.release.xml" \
  processes_run build/release/tests/desktop_shell_replies_test || RELEASE_STATUS=$?
release_without_tests
PROCESSES_THEN=
[ "$CTEST_STATUS" -ne 0 ] || CTEST_STATUS="$RELEASE_STATUS"

# A test skips when it finds no display or no session bus; under CI that means the X server
# or the bus of this script is broken, which would otherwise pass every window test unseen.
if [ -n "${CI:-}" ]; then
  if skipped="$(grep -ohiE '<skipped message="[^"]*(display|session bus|d-bus|dbus)[^"]*"' \
    "$REPORTS"/*.xml 2>/dev/null)"; then
    echo "tests skipped for want of a display or session bus (not allowed under CI):"
    echo "$skipped"
    CTEST_STATUS=1
  fi
fi

# ThreadSanitizer (which does not mix with AddressSanitizer) on the core library and the
# tests of its threaded parts (label tsan): a separate build in build/tsan.
TSAN_STATUS=0
cmake --preset tsan >/dev/null
processes_run cmake --build --preset tsan -j "$JOBS"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  processes_run ctest --preset tsan -j "$JOBS" || TSAN_STATUS=$?
[ "$CTEST_STATUS" -ne 0 ] || CTEST_STATUS="$TSAN_STATUS"
if [ "$FUZZ_STATUS" -ne 0 ]; then
  echo "fuzz: at least one fuzz target failed (see above)"
  exit 1
fi
exit "$CTEST_STATUS"
