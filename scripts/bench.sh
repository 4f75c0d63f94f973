#!/usr/bin/env bash
# Runs the benchmarks: every bench/<name>_bench.cpp program (bench_<name>), then every
# scripts/bench-<name>.sh. A program that has a script of its own is left to that script,
# which runs it beside its reference tools.
#
# Each program runs with repetitions; the table shows the medians and, for a benchmark whose
# label names a baseline ("baseline=BM_..."), the ratio to that baseline from the same run:
# time / baseline time, and for rates (items per second) rate / baseline rate.
#
# Usage: scripts/bench.sh [name...]   e.g. scripts/bench.sh storage compress-memory  (default: everything)
# Needs: scripts/install-deps.sh --bench (run here). Builds in build-bench/ with
# VEXILO_BUILD_JOBS parallel jobs (default 2).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
runs=5

bash "$root/scripts/install-deps.sh" --bench
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }

wanted() {
  [ $# -gt 1 ] || return 0
  local name="$1"; shift
  for w in "$@"; do [ "$w" = "$name" ] && return 0; done
  return 1
}

programs=()
for source in "$root"/bench/*_bench.cpp; do
  name="$(basename "$source" _bench.cpp)"
  [ -e "$root/scripts/bench-$name.sh" ] && continue
  wanted "$name" "$@" && programs+=("$name")
done
scripts=()
for script in "$root"/scripts/bench-*.sh; do
  [ -e "$script" ] || continue
  name="$(basename "$script" .sh)"; name="${name#bench-}"
  wanted "$name" "$@" && scripts+=("$name")
done

# Build output is shown only when the build fails.
quiet() { local out; out="$("$@" 2>&1)" || { printf '%s\n' "$out" >&2; echo "failed: $*" >&2; exit 1; }; }
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXILO_BUILD_BENCH=ON \
  -DVEXILO_BUILD_TESTS=OFF -DVEXILO_SANITIZE=OFF -DVEXILO_BUILD_FRONTEND=ON
if [ ${#programs[@]} -gt 0 ]; then
  # vexilo-stage generates the template database the storage benchmark copies.
  quiet ninja -C "$build" -j "${VEXILO_BUILD_JOBS:-2}" vexilo-stage "${programs[@]/#/bench_}"
fi

# Benchmark data (a filled database can take a gigabyte) goes to a folder removed on exit,
# even when a program is killed halfway.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for name in "${programs[@]}"; do
  echo "== bench_$name (medians of $runs runs)"
  TMPDIR="$work" VEXILO_TEMPLATE_DB="$build/stage/data/db/vexilo_simple.db3" "$build/bench/bench_$name" \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/$name.json" --benchmark_out_format=json >/dev/null
  python3 - "$work/$name.json" <<'EOF'
import json, sys
# "BM_FetchUrls/10000/iterations:1/real_time" is shown and looked up as "BM_FetchUrls/10000".
short = lambda run: "/".join(p for p in run.split("/") if ":" not in p and not p.endswith("_time"))
medians, labels, spread = {}, {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        medians[short(b["run_name"])] = b
        labels[short(b["run_name"])] = b.get("label", "")
    if b.get("aggregate_name") == "cv":
        spread[short(b["run_name"])] = b["real_time"]
width = max(map(len, medians), default=0) + 2
# cv: standard deviation over mean of the runs, a measure of how noisy the machine was.
print(f"{'benchmark':{width}}{'median':>14}{'cv':>6}{'rows/s':>10}   ratio to its baseline")
for name, b in medians.items():
    rate = b.get("items_per_second")
    base = labels[name].partition("baseline=")[2].split(" ")[0]
    ratio = ""
    if base in medians:
        other = medians[base]
        if rate and other.get("items_per_second"):
            ratio = f"{rate / other['items_per_second']:.2f} x the rate of {base}"
        else:
            ratio = f"{b['real_time'] / other['real_time']:.1f} x the time of {base}"
    rows = f"{rate:10.0f}" if rate else f"{'':10}"
    cv = f"{spread[name]:6.0%}" if name in spread else f"{'':6}"
    print(f"{name:{width}}{b['real_time']:11.2f} {b['time_unit']:2}{cv}{rows}   {ratio}")
EOF
  echo
done

for name in "${scripts[@]}"; do
  echo "== scripts/bench-$name.sh"
  TMPDIR="$work" bash "$root/scripts/bench-$name.sh" "$build"
  echo
done
