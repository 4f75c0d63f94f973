#!/usr/bin/env bash
# The local API under load, on a database of 1,000,000 image rows in 1,000 tasks and
# 1,000,000 URL rows:
# - requests per second and 99th-percentile latency of GET /api/task/list,
#   GET /api/task/progress and GET /api/url/list (the first page), from wrk on loopback with keep-alive (2 threads, 16 connections,
#   10 s), beside GET /api/get/config of the same server as the baseline (no database);
# - POST /api/scan of a folder of 10,000 small files, beside `ls -f` of the same folder.
# Each figure is the median of five runs; the ratios are to the baseline of the same run.
#
# The headless client runs in a temporary working folder on the fixed port 11280, which must
# be free (waits up to a minute). Needs: scripts/install-deps.sh --bench.
# Usage: scripts/bench-api.sh [build-folder]   (default build-bench/)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
runs=5
tasks=1000
rows_per_task=1000
scan_files=10000
urls=1000000
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools wrk curl sqlite3 hyperfine python3 ss
build_targets vexilo-client vexilo-stage

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-api.XXXXXX")"
client_pid=""
cleanup() {
  stop_pid "$client_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The client's working folder: the templates, and the live database filled beforehand.
run="$work/run"
mkdir -p "$run/data/db" "$run/logs"
cp "$build/stage/data/config.simple.toml" "$run/data/"
cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/"
cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/vexilo.db3"
chmod 600 "$run/data/db/vexilo.db3"

fill_task_rows "$run/data/db/vexilo.db3" "$tasks" "$rows_per_task"
[ "$(sqlite3 "$run/data/db/vexilo.db3" 'SELECT count(*) FROM vx_datas')" = $((tasks * rows_per_task)) ] ||
  { echo "filling the database failed" >&2; exit 1; }
fill_url_rows "$run/data/db/vexilo.db3" "$urls"

api="http://127.0.0.1:$VEXILO_API_PORT"
# The access log (a line per request) goes to /dev/null; errors go to logs/vexilo.log.
start_headless_client "$run"

# wrk prints one line from this hook: requests, requests per second, p99 in microseconds,
# non-2xx answers and socket errors.
cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("result %d %.1f %.1f %d %d\n", summary.requests,
    summary.requests / (summary.duration / 1e6), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout))
end
LUA

routes=(baseline=/api/get/config list=/api/task/list progress="/api/task/progress?task_id=$((tasks / 2))"
  urls="/api/url/list?page=1")
for route in "${routes[@]}"; do
  code="$(curl -s -o "$work/answer" -w '%{http_code}' "$api${route#*=}")"
  { [ "$code" = 200 ] && grep -q '"code":200' "$work/answer"; } || { echo "GET ${route#*=} answered $code: $(head -c 300 "$work/answer")" >&2; exit 1; }
done

# The routes take turns within each run, so a busy moment of the machine touches all of them.
: >"$work/wrk.txt"
for ((r = 1; r <= runs; r++)); do
  for route in "${routes[@]}"; do
    line="$(wrk -t2 -c16 -d10s --latency -s "$work/report.lua" "$api${route#*=}" | grep '^result ')"
    echo "${route%%=*} $r ${line#result }" >>"$work/wrk.txt"
  done
done

# Scan: each run renames the folder, since a path is refused after two scans.
folder="$work/scan-0"
mkdir "$folder"
head -c 1024 /dev/urandom >"$work/one.jpg"
python3 - "$folder" "$work/one.jpg" "$scan_files" <<'PY'
import os, shutil, sys
folder, sample, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    shutil.copyfile(sample, os.path.join(folder, f"IMG_{i:05d}.jpg"))
PY
: >"$work/scan.txt"
for ((r = 1; r <= runs; r++)); do
  next="$work/scan-$r"
  mv "$folder" "$next"
  folder="$next"
  seconds="$(curl -s -o "$work/answer" -w '%{time_total}' -X POST --data-urlencode "full_path=$folder" "$api/api/scan")"
  grep -q '"code":200' "$work/answer" || { echo "scan answered: $(head -c 300 "$work/answer")" >&2; exit 1; }
  echo "$seconds" >>"$work/scan.txt"
done
added="$(sqlite3 "$run/data/db/vexilo.db3" "SELECT count(*) FROM vx_datas WHERE full_path LIKE '$work/scan-%'")"
[ "$added" = $((runs * scan_files)) ] || { echo "the scans stored $added rows, not $((runs * scan_files))" >&2; exit 1; }
hyperfine --style none -N --runs "$runs" --warmup 1 --export-json "$work/ls.json" "ls -f $folder" >/dev/null

stop_pid "$client_pid"
client_pid=""

python3 - "$work/wrk.txt" "$work/scan.txt" "$work/ls.json" "$runs" "$scan_files" <<'PY'
import json, statistics, sys
wrk_file, scan_file, ls_file, runs, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
runs_of = {}
for line in open(wrk_file):
    name, run, requests, rps, p99, status, sockets = line.split()
    runs_of.setdefault(name, {})[int(run)] = (float(rps), float(p99) / 1000, int(status), int(sockets))
med = statistics.median
print(f"wrk -t2 -c16 -d10s, keep-alive, 1,000,000 image rows and 1,000,000 URL rows; medians of {runs} runs;")
print("ratios: median over the runs of route / baseline of the same run")
print(f"{'route':34}{'req/s':>10}{'p99 ms':>9}{'req/s ratio':>13}{'p99 ratio':>11}{'errors':>8}")
base = runs_of["baseline"]
labels = {"baseline": "GET /api/get/config (baseline)", "list": "GET /api/task/list",
          "progress": "GET /api/task/progress", "urls": "GET /api/url/list (page 1)"}
for name, results in runs_of.items():
    rps = med(v[0] for v in results.values())
    p99 = med(v[1] for v in results.values())
    rps_ratio = med(results[r][0] / base[r][0] for r in results)
    p99_ratio = med(results[r][1] / base[r][1] for r in results)
    errors = sum(v[2] + v[3] for v in results.values())
    print(f"{labels[name]:34}{rps:10.0f}{p99:9.2f}{rps_ratio:13.2f}{p99_ratio:11.2f}{errors:8d}")
scan = med(float(x) for x in open(scan_file)) * 1000
ls = json.load(open(ls_file))["results"][0]["median"] * 1000
print()
print(f"folder of {files:,} files of 1 KiB; medians of {runs} runs")
print(f"{'POST /api/scan (answered, rows stored)':42}{scan:9.1f} ms   {scan / ls:.1f} x ls -f")
print(f"{'ls -f of the same folder':42}{ls:9.1f} ms")
PY
