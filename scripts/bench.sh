#!/usr/bin/env bash
# Builds the release preset, runs every benchmark in bench/ once, computes the performance
# budgets (ratios of two figures of this one run, so that a slow or busy machine does not
# change them much), writes them with the figures they come from into README.md (between the
# "bench:begin" and "bench:end" marks) and fails when a budget is missed or a figure is
# missing.
#   scripts/bench.sh                 everything
#   QUILLMAR_BENCH_FILTER=regex      only the bench_* programs whose name matches, their
#                                    results replacing those of the last run (the README is
#                                    then not written)
#   QUILLMAR_BENCH_REPORT=1          no build and no run: the budgets of the results in
#                                    build/release/bench-results, written into the README
# Everything it starts (the benchmarks' servers and buses, what they launch) ends with it, also
# on a failure or Ctrl+C, and it leaves the release build configured as scripts/run.sh builds
# it (without the tests).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build/release"
RESULTS="$BUILD/bench-results"
status=0
# shellcheck source=scripts/processes.sh
source "$ROOT/scripts/processes.sh"
processes_own bench
# No accessibility bus for the programs measured: its launcher would outlive them.
export OMP_THREAD_LIMIT=1 NO_AT_BRIDGE=1

if [ -z "${QUILLMAR_BENCH_REPORT:-}" ]; then
  bash scripts/setup.sh

  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
  # The idle and capture benchmarks use the tests' helpers (private X server and session bus,
  # game window, child process), which are only defined when the tests are; the release build
  # goes back to no tests afterwards (switching them changes no compiled file).
  release_without_tests() { cmake --preset release >/dev/null || true; }
  PROCESSES_THEN=release_without_tests
  cmake --preset release -DQUILLMAR_BUILD_TESTS=ON >/dev/null
  mapfile -t BENCHES < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): phony$/\1/p' | sort)
  [ "${#BENCHES[@]}" -gt 0 ] || { echo "bench: no benchmark programs" >&2; exit 2; }
  processes_run cmake --build --preset release -j "$(nproc)" --target "${BENCHES[@]}" quillmar
  release_without_tests
  PROCESSES_THEN=

  # A session bus for the benchmarks that need one and do not start their own.
  # shellcheck source=scripts/xvfb.sh
  source "$ROOT/scripts/xvfb.sh"
  session_bus_start || echo "bench: the session bus did not start" >&2
  # A filtered run replaces only the results of the programs it runs.
  [ -n "${QUILLMAR_BENCH_FILTER:-}" ] || rm -rf "$RESULTS"
  mkdir -p "$RESULTS"
  for bench in "${BENCHES[@]}"; do
    if [ -n "${QUILLMAR_BENCH_FILTER:-}" ] && ! [[ "$bench" =~ $QUILLMAR_BENCH_FILTER ]]; then continue; fi
    binary="$(find "$BUILD/bench" -maxdepth 1 -type f -name "$bench" -perm -u+x -print -quit)"
    echo "== $bench"
    if ! processes_run "$binary" --benchmark_out="$RESULTS/$bench.json" \
      --benchmark_out_format=json 2>"$RESULTS/$bench.err"; then
      tail -n 20 "$RESULTS/$bench.err"
      echo "bench: $bench failed"
      status=1
    fi
  done
fi

# The budgets: name, numerator, denominator (empty: the numerator is compared alone), bound.
# A figure is program/benchmark name[:counter]; without a counter it is the benchmark's real
# time. A sum of figures is written a+b, alternatives (the first present counts) a|b.
BUDGETS='[
 ["PP-OCR full read (threads 2) / bare models at the same shapes (the model runs of the read replayed)",
  "bench_paddle/BM_PaddleFullRead/threads:2", "bench_paddle/BM_PaddleBareModels/threads:2", 1.3],
 ["PP-OCR chat scrolled by one line pitch with one new line: read / full read (CPU, median of pitches 23, 27, 30, 34 px)",
  "bench_paddle/BM_PaddleScrolledRead:ratio_median", "", 0.45],
 ["PP-OCR chat scrolled by one line pitch: rows recognised (only the new line)",
  "bench_paddle/BM_PaddleScrolledRead:rows_read", "", 1],
 ["PP-OCR rendered check: lines not read exactly (of 360)",
  "bench_paddle/BM_PaddleRenderedCheck:missed_lines", "", 15],
 ["PP-OCR cached read / full read",
  "bench_paddle/BM_PaddleCachedRead/threads:2", "bench_paddle/BM_PaddleFullRead/threads:2", 0.5],
 ["unchanged frame (chat-region capture + brightness grid + change test) / full read",
  "bench_capture/BM_CaptureContinuous/chat_crop:1/process_time/real_time:cpu_time+bench_ocr_frame/BM_UnchangedFrameSkip",
  "bench_ocr_frame/BM_ChangedFrameFullRead", 0.03],
 ["one frame of text work (tracker of 10 lines, language, glossary, phrases) / full read",
  "bench_ocr_frame/BM_FrameTextWork", "bench_ocr_frame/BM_ChangedFrameFullRead", 0.02],
 ["provider first byte to delta event / bare chunk read",
  "bench_incoming/BM_FirstByteToDeltaEvent", "bench_incoming/BM_BareChunkRead", 3],
 ["stream page p95 delivery, 50 clients / 1 client (1000 events/s)",
  "bench_stream/BM_StreamDelivery/clients:50/iterations:1:p95_ms|bench_stream/BM_StreamDelivery/50/iterations:1:p95_ms",
  "bench_stream/BM_StreamDelivery/clients:1/iterations:1:p95_ms|bench_stream/BM_StreamDelivery/1/iterations:1:p95_ms", 10],
 ["stream page clients lagging (50 and 1 clients)",
  "bench_stream/BM_StreamDelivery/clients:50/iterations:1:lagging_clients+bench_stream/BM_StreamDelivery/clients:1/iterations:1:lagging_clients|bench_stream/BM_StreamDelivery/50/iterations:1:lagging_clients+bench_stream/BM_StreamDelivery/1/iterations:1:lagging_clients",
  "", 0],
 ["idle CPU with a pipeline on a static textured game window, PP-OCR, % of one core (60 s)",
  "bench_idle/BM_IdleCpu/pipeline_paddle/iterations:1/real_time:cpu_percent", "", 1],
 ["idle CPU with a pipeline on a static textured game window, system engine, % of one core (60 s)",
  "bench_idle/BM_IdleCpu/pipeline_system_ocr/iterations:1/real_time:cpu_percent", "", 1],
 ["idle CPU without a pipeline, % of one core (60 s)",
  "bench_idle/BM_IdleCpu/no_pipeline/iterations:1/real_time:cpu_percent", "", 1],
 ["CPU per new chat line, screen road with PP-OCR: web processes / the OCR thread",
  "bench_line_cost/BM_LineCost/screen_paddle:web_ms", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", 0.75],
 ["CPU per new chat line, screen road with PP-OCR: the whole process tree / the OCR thread",
  "bench_line_cost/BM_LineCost/screen_paddle:tree_ms", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", 2.5],
 ["CPU per new chat line, console-log road: web processes / the OCR thread on the screen road with PP-OCR",
  "bench_line_cost/BM_LineCost/console_log:web_ms", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", 0.75],
 ["CPU per new chat line, console-log road: the whole process tree / the OCR thread on the screen road with PP-OCR",
  "bench_line_cost/BM_LineCost/console_log:tree_ms", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", 2.5],
 ["CPU per new chat line, screen road with PP-OCR, the overlay cut to its lines over the feed of the main window: web processes / the OCR thread on the screen road with PP-OCR",
  "bench_line_cost/BM_LineCost/screen_paddle_overlay_on_feed:web_ms", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", 0.75],
 ["CPU per new chat line, screen road with PP-OCR, the overlay cut to its lines over the feed of the main window: the whole process tree / the OCR thread on the screen road with PP-OCR",
  "bench_line_cost/BM_LineCost/screen_paddle_overlay_on_feed:tree_ms", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", 2.5],
 ["resident memory after 1000 reads of changing frames / after the first 10",
  "bench_ocr_frame/BM_ResidentMemory/iterations:1:rss_all_mib",
  "bench_ocr_frame/BM_ResidentMemory/iterations:1:rss_10_mib", 1.05]
]'
# Absolute figures shown beside the budgets: label, figure, unit.
FIGURES='[
 ["PP-OCR full read, threads 2", "bench_paddle/BM_PaddleFullRead/threads:2", "ms"],
 ["PP-OCR full read, threads 2, process CPU time (all threads)", "bench_paddle/BM_PaddleFullRead/threads:2:cpu_time", "ms"],
 ["PP-OCR full read, threads 1", "bench_paddle/BM_PaddleFullRead/threads:1", "ms"],
 ["bare models: detection and recognition runs of the full read replayed, threads 2", "bench_paddle/BM_PaddleBareModels/threads:2", "ms"],
 ["recognition runs of the full read", "bench_paddle/BM_PaddleBareModels/threads:2:recognition_runs", ""],
 ["recognition columns of the full read (lines × width)", "bench_paddle/BM_PaddleBareModels/threads:2:recognition_columns", ""],
 ["PP-OCR rendered check: lines read exactly (of 360)", "bench_paddle/BM_PaddleRenderedCheck:exact_lines", ""],
 ["PP-OCR cached read", "bench_paddle/BM_PaddleCachedRead/threads:2", "ms"],
 ["full read of the chat region in a window frame", "bench_ocr_frame/BM_ChangedFrameFullRead", "ms"],
 ["chat-region capture, process CPU time per frame", "bench_capture/BM_CaptureContinuous/chat_crop:1/process_time/real_time:cpu_time", "ms"],
 ["unchanged-frame skip (crop, grid, change test)", "bench_ocr_frame/BM_UnchangedFrameSkip", "ms"],
 ["one frame of text work", "bench_ocr_frame/BM_FrameTextWork", "ms"],
 ["provider first byte to delta event", "bench_incoming/BM_FirstByteToDeltaEvent", "ms"],
 ["bare chunk read", "bench_incoming/BM_BareChunkRead", "ms"],
 ["stream p95, 1 client", "bench_stream/BM_StreamDelivery/clients:1/iterations:1:p95_ms|bench_stream/BM_StreamDelivery/1/iterations:1:p95_ms", "ms"],
 ["stream p95, 50 clients", "bench_stream/BM_StreamDelivery/clients:50/iterations:1:p95_ms|bench_stream/BM_StreamDelivery/50/iterations:1:p95_ms", "ms"],
 ["idle CPU, no pipeline", "bench_idle/BM_IdleCpu/no_pipeline/iterations:1/real_time:cpu_percent", "%"],
 ["idle CPU, pipeline with PP-OCR on a static textured window", "bench_idle/BM_IdleCpu/pipeline_paddle/iterations:1/real_time:cpu_percent", "%"],
 ["idle CPU, pipeline with the system engine on a static textured window", "bench_idle/BM_IdleCpu/pipeline_system_ocr/iterations:1/real_time:cpu_percent", "%"],
 ["CPU per new chat line, screen road with PP-OCR: process tree", "bench_line_cost/BM_LineCost/screen_paddle:tree_ms", "ms"],
 ["CPU per new chat line, screen road with PP-OCR: web processes", "bench_line_cost/BM_LineCost/screen_paddle:web_ms", "ms"],
 ["CPU per new chat line, screen road with PP-OCR: OCR thread", "bench_line_cost/BM_LineCost/screen_paddle:ocr_ms", "ms"],
 ["CPU per new chat line, screen road with PP-OCR: main thread", "bench_line_cost/BM_LineCost/screen_paddle:main_thread_ms", "ms"],
 ["CPU per new chat line, screen road with the system engine: process tree", "bench_line_cost/BM_LineCost/screen_system_ocr:tree_ms", "ms"],
 ["CPU per new chat line, console-log road: process tree", "bench_line_cost/BM_LineCost/console_log:tree_ms", "ms"],
 ["CPU per new chat line, screen road with PP-OCR, the overlay over the feed of the main window: web processes", "bench_line_cost/BM_LineCost/screen_paddle_overlay_on_feed:web_ms", "ms"],
 ["resident memory of the benchmark process with the OCR models loaded", "bench_ocr_frame/BM_ResidentMemory/iterations:1:rss_loaded_mib", "MiB"],
 ["resident memory after 10 reads", "bench_ocr_frame/BM_ResidentMemory/iterations:1:rss_10_mib", "MiB"],
 ["resident memory after 1000 reads", "bench_ocr_frame/BM_ResidentMemory/iterations:1:rss_all_mib", "MiB"]
]'

WRITE_README=1
[ -z "${QUILLMAR_BENCH_FILTER:-}" ] || WRITE_README=0
budget_status=0
RESULTS="$RESULTS" BUDGETS="$BUDGETS" FIGURES="$FIGURES" README="$ROOT/README.md" \
  WRITE_README="$WRITE_README" node - <<'EOF' || budget_status=$?
const fs = require("fs");
const path = require("path");
const dir = process.env.RESULTS;
// program -> benchmark name -> entry
const runs = {};
let context = null;
for (const file of fs.readdirSync(dir).filter((f) => f.endsWith(".json"))) {
  let doc;
  try { doc = JSON.parse(fs.readFileSync(path.join(dir, file), "utf8")); } catch { continue; }
  context = context || doc.context;
  const byName = (runs[path.basename(file, ".json")] = {});
  for (const b of doc.benchmarks || []) {
    if (b.run_type === "aggregate" || b.error_occurred) continue;
    byName[b.name] = b;
  }
}
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
// One figure "program/benchmark[:counter]", or a sum joined by "+", or the first present of
// alternatives joined by "|" (a benchmark renamed); null when missing.
function figure(spec) {
  for (const alternative of spec.split("|")) {
    const v = sum_of(alternative);
    if (v !== null) return v;
  }
  return null;
}
function sum_of(spec) {
  let sum = 0;
  for (const part of spec.split("+")) {
    const slash = part.indexOf("/");
    const program = part.slice(0, slash);
    let name = part.slice(slash + 1);
    let counter = null;
    const colon = name.lastIndexOf(":");
    if (colon >= 0 && !/^\d/.test(name.slice(colon + 1))) {
      counter = name.slice(colon + 1);
      name = name.slice(0, colon);
    }
    const byName = runs[program] || {};
    // The exact name, else the one benchmark whose name continues it ("/manual_time", ...).
    let b = byName[name];
    if (!b) {
      const longer = Object.keys(byName).filter((n) => n.startsWith(name + "/"));
      if (longer.length === 1) b = byName[longer[0]];
    }
    if (!b) return null;
    if (counter) {
      if (typeof b[counter] !== "number") return null;
      sum += b[counter];
    } else {
      sum += b.real_time * toMs[b.time_unit || "ns"];
    }
  }
  return sum;
}
const fmt = (v) => (v === null ? "missing" : Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(3));
let failed = 0;
const rows = [];
console.log("\nbudgets:");
for (const [label, num, den, bound] of JSON.parse(process.env.BUDGETS)) {
  const a = figure(num);
  const b = den ? figure(den) : 1;
  let value = null, verdict;
  if (a === null || b === null) verdict = "missing";
  else if (den && b === 0) verdict = "missing";
  else {
    value = den ? a / b : a;
    verdict = value <= bound ? "ok" : "over";
  }
  if (verdict !== "ok") failed++;
  const shown = den ? `${fmt(a)} / ${fmt(b)}` : fmt(a);
  rows.push(`| ${label} | ${shown} | ${fmt(value)} | ≤ ${bound} | ${verdict} |`);
  console.log(`  ${verdict.padEnd(7)} ${fmt(value).padStart(8)}  (bound ${bound})  ${label}: ${shown}`);
}
const figures = [];
for (const [label, spec, unit] of JSON.parse(process.env.FIGURES)) {
  const v = figure(spec);
  figures.push(`| ${label} | ${v === null ? "missing" : fmt(v) + (unit ? " " + unit : "")} |`);
}
if (process.env.WRITE_README === "1") {
  const readme = process.env.README;
  const text = fs.readFileSync(readme, "utf8");
  const begin = "<!-- bench:begin -->", end = "<!-- bench:end -->";
  const b = text.indexOf(begin), e = text.indexOf(end);
  if (b < 0 || e < b) {
    console.error("bench: README.md has no bench:begin/bench:end section");
    process.exit(2);
  }
  const when = String(context?.date || new Date().toISOString()).slice(0, 16).replace("T", " ");
  const machine = context ? `${context.num_cpus} CPUs at ${context.mhz_per_cpu} MHz, load ${(context.load_avg || []).map((l) => l.toFixed(1)).join(" ")}` : "";
  const section = [
    begin,
    `Last \`scripts/bench.sh\` run: ${when}, release build${machine ? ", " + machine : ""}.`,
    "",
    "| budget | figures | ratio | bound | |",
    "|---|---|---|---|---|",
    ...rows,
    "",
    "| figure | value |",
    "|---|---|",
    ...figures,
    end,
  ].join("\n");
  fs.writeFileSync(readme, text.slice(0, b) + section + text.slice(e + end.length));
  console.log("README.md: budgets written");
}
process.exit(failed ? 1 : 0);
EOF
if [ "$budget_status" -ne 0 ]; then
  echo "bench: a budget is missed or a figure is missing (see above)"
  status=1
fi
exit "$status"
