#!/usr/bin/env bash
# The local API under many callers that each open a connection per request, as pages and
# scripts do: wrk with 48 connections and "Connection: close" (2 threads, 5 s a run), against
# GET /api/get/config of the client and, in the same run, a path of the development image host
# (the same HTTP library, no owner check) as the baseline. Prints the medians of three runs:
# requests per second of each and their ratio (goal: the client at least half the host's
# rate), the client's peak resident memory above its idle figure (goal: at most +64 MiB) and
# its most threads seen.
#
# The headless client runs in a temporary working folder on the fixed port 11280, which must
# be free (waits up to a minute). Needs: scripts/install-deps.sh --bench.
# Usage: scripts/bench-callers.sh [build-folder]   (default build-bench/)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
runs=3
callers=48
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools wrk curl python3 ss
build_targets vexilo-client vexilo-stage vexilo-devhost

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-callers.XXXXXX")"
client_pid=""
devhost_pid=""
sampler_pid=""
cleanup() {
  stop_pid "$sampler_pid"
  stop_pid "$client_pid"
  stop_pid "$devhost_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_devhost_for bench-uid bench-token
host_base="${devhost_upload%/api/v1/upload}"

run="$work/run"
mkdir -p "$run/data/db" "$run/logs"
cp "$build/stage/data/config.simple.toml" "$run/data/"
cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/"

api="http://127.0.0.1:$VEXILO_API_PORT"
# The access log (a line per request) goes to /dev/null; errors go to logs/vexilo.log.
start_headless_client "$run"
sleep 1
idle_kib="$(awk '/^VmRSS:/ { print $2 }' "/proc/$client_pid/status")"

# The client's thread count, sampled while the callers run.
( while kill -0 "$client_pid" 2>/dev/null; do
    awk '/^Threads:/ { print $2 }' "/proc/$client_pid/status" 2>/dev/null || true
    sleep 0.2
  done >"$work/threads.txt" ) &
sampler_pid=$!

cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("result %.1f %d\n", summary.requests / (summary.duration / 1e6),
    e.connect + e.read + e.write + e.timeout))
end
LUA

: >"$work/wrk.txt"
for ((r = 1; r <= runs; r++)); do
  for target in "host=$host_base/i/none" "client=$api/api/get/config"; do
    line="$(wrk -t2 -c"$callers" -d5s -H 'Connection: close' -s "$work/report.lua" "${target#*=}" | grep '^result ')"
    echo "${target%%=*} ${line#result }" >>"$work/wrk.txt"
  done
done
peak_kib="$(awk '/^VmHWM:/ { print $2 }' "/proc/$client_pid/status")"
stop_pid "$sampler_pid"
sampler_pid=""

python3 - "$work/wrk.txt" "$work/threads.txt" "$idle_kib" "$peak_kib" "$callers" <<'PY'
import statistics, sys
rates = {"host": [], "client": []}
errors = 0
for line in open(sys.argv[1]):
    who, rate, errs = line.split()
    rates[who].append(float(rate))
    errors += int(errs)
threads = [int(t) for t in open(sys.argv[2]).read().split() if t.isdigit()]
idle, peak, callers = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
host, client = statistics.median(rates["host"]), statistics.median(rates["client"])
print(f"{callers} callers, a connection per request, medians of {len(rates['client'])} runs of 5 s")
print(f"  development host   {host:10.0f} requests/s")
print(f"  client             {client:10.0f} requests/s   {client / host:.2f} x the host's rate (goal >= 0.50)")
print(f"  client memory      idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB: +{(peak - idle) / 1024:.1f} MiB (goal <= +64 MiB)")
print(f"  client threads     at most {max(threads, default=0)}")
if errors:
    print(f"  socket errors      {errors}")
PY
