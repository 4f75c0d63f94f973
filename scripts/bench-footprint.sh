#!/usr/bin/env bash
# The headless client's footprint, from outside (/proc), on a Release build:
# - idle, empty database, 5 s after it first answers: threads, proportional memory (PSS)
#   and the mapped files of the window's libraries (GTK, WebKit), beside the development
#   image host (a cpp-httplib server of its own, no database) idle the same way;
# - after browsing a database of 1,000,000 image rows in 1,000 tasks and 1,000,000 URL rows
#   (deep URL pages, every task list page, the progress of every task, 8 clients at once):
#   private memory (anonymous, and private dirty) right after and 10 s later, and threads.
# Medians of five runs (idle) and three runs (browsing).
#
# The client uses the fixed port 11280, which must be free (waits up to a minute).
# Needs: scripts/install-deps.sh --bench. Usage: scripts/bench-footprint.sh [build-folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
idle_runs=5
browse_runs=3
settle=5
tasks=1000
rows_per_task=1000
urls=1000000
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools curl sqlite3 python3 ss xargs
build_targets vexilo-client vexilo-stage vexilo-devhost

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-footprint.XXXXXX")"
pid=""
cleanup() {
  stop_pid "$pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

api="http://127.0.0.1:$VEXILO_API_PORT"

# One line of figures of a process: threads, PSS, anonymous and private dirty memory (KiB),
# and how many of the window's libraries it maps.
figures() {
  local p="$1" threads
  threads="$(awk '/^Threads:/ { print $2 }' "/proc/$p/status")"
  awk -v threads="$threads" -v window="$(grep -cE 'libgtk-3|libwebkit2gtk|libjavascriptcoregtk' "/proc/$p/maps" || true)" '
    /^Pss:/ { pss = $2 } /^Anonymous:/ { anon = $2 } /^Private_Dirty:/ { dirty = $2 }
    END { print threads, pss, anon, dirty, window }' "/proc/$p/smaps_rollup"
}

# A fresh working folder from the staged templates; the database is filled by the caller.
working_folder() {
  local run="$1"
  rm -rf "$run"
  mkdir -p "$run/data/db" "$run/logs"
  cp "$build/stage/data/config.simple.toml" "$run/data/"
  cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/"
}

start_client() {
  local run="$1" i
  wait_port_free "$VEXILO_API_PORT"
  (cd "$run" && exec env -u DISPLAY -u WAYLAND_DISPLAY VEXILO_INSTANCE_NAME=vexilo-bench-footprint \
    "$build/stage/vexilo-client" --headless >/dev/null 2>"$work/client.err") &
  pid=$!
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || { cat "$work/client.err" >&2; echo "the client stopped at start-up" >&2; exit 1; }
    if listens_on "$pid" "$VEXILO_API_PORT" &&
      [ "$(curl -s -o /dev/null -w '%{http_code}' "$api/api/get/config")" = 200 ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "the client did not start serving within 30 s" >&2
  exit 1
}

start_devhost() {
  local i
  "$build/stage/vexilo-devhost" --listen 127.0.0.1:0 --storage "$work/store" --uid bench --token "bench-$RANDOM" \
    >"$work/devhost.out" 2>&1 &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q 'upload URL' "$work/devhost.out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/devhost.out" >&2
  echo "vexilo-devhost did not start" >&2
  exit 1
}

# ---- Idle --------------------------------------------------------------------------------
: >"$work/idle.txt"
for ((r = 1; r <= idle_runs; r++)); do
  working_folder "$work/idle"
  start_client "$work/idle"
  sleep "$settle"
  echo "client $r $(figures "$pid")" >>"$work/idle.txt"
  stop_pid "$pid"; pid=""
  start_devhost
  sleep "$settle"
  echo "devhost $r $(figures "$pid")" >>"$work/idle.txt"
  stop_pid "$pid"; pid=""
done

# ---- After browsing ----------------------------------------------------------------------
run="$work/browse"
working_folder "$run"
cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/vexilo.db3"
chmod 600 "$run/data/db/vexilo.db3"
fill_task_rows "$run/data/db/vexilo.db3" "$tasks" "$rows_per_task"
fill_url_rows "$run/data/db/vexilo.db3" "$urls"
cp "$run/data/db/vexilo.db3" "$work/filled.db3"

# The requests a user's browsing makes, many times over: URL pages from the first to the
# last, every task list, the progress and the first details page of every task.
python3 - "$api" "$urls" "$tasks" >"$work/requests.txt" <<'PY'
import sys
api, urls, tasks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pages = urls // 10
for page in list(range(1, 200)) + list(range(pages - 200, pages + 1)) + list(range(1, pages, pages // 400)):
    print(f"{api}/api/url/list?page={page}")
for task in range(1, tasks + 1):
    print(f"{api}/api/task/progress?task_id={task}")
    print(f"{api}/api/task/images?task_id={task}&page=1")
for _ in range(50):
    print(f"{api}/api/task/list")
PY

: >"$work/browse.txt"
for ((r = 1; r <= browse_runs; r++)); do
  cp "$work/filled.db3" "$run/data/db/vexilo.db3"
  rm -f "$run/data/db/vexilo.db3-wal" "$run/data/db/vexilo.db3-shm"
  start_client "$run"
  before="$(figures "$pid")"
  xargs -P 8 -n 50 curl -s <"$work/requests.txt" >/dev/null
  echo "after $r $(figures "$pid")" >>"$work/browse.txt"
  sleep 10
  echo "later $r $(figures "$pid")" >>"$work/browse.txt"
  echo "before $r $before" >>"$work/browse.txt"
  stop_pid "$pid"; pid=""
done

python3 - "$work/idle.txt" "$work/browse.txt" "$idle_runs" "$browse_runs" <<'PY'
import statistics, sys
idle_file, browse_file, idle_runs, browse_runs = sys.argv[1:5]
def load(path):
    rows = {}
    for line in open(path):
        name, run, *values = line.split()
        rows.setdefault(name, {})[int(run)] = [int(v) for v in values]
    return rows
med = statistics.median
idle = load(idle_file)
client, host = idle["client"], idle["devhost"]
def col(rows, i): return med(v[i] for v in rows.values())
def ratio(i): return med(client[r][i] / host[r][i] for r in client)
print(f"idle, headless, empty database, {5} s after the first answer; medians of {idle_runs} runs")
print(f"{'':34}{'client':>10}{'devhost':>10}{'ratio':>8}")
print(f"{'threads':34}{col(client, 0):10.0f}{col(host, 0):10.0f}{ratio(0):8.2f}")
print(f"{'PSS (MiB)':34}{col(client, 1) / 1024:10.1f}{col(host, 1) / 1024:10.1f}{ratio(1):8.2f}")
print(f"{'anonymous (MiB)':34}{col(client, 2) / 1024:10.1f}{col(host, 2) / 1024:10.1f}{ratio(2):8.2f}")
print(f"{'window libraries mapped (lines)':34}{col(client, 4):10.0f}{col(host, 4):10.0f}")
browse = load(browse_file)
print()
print(f"after browsing 1,000,000 image rows and 1,000,000 URL rows, 8 clients; medians of {browse_runs} runs")
print(f"{'':34}{'threads':>10}{'anon MiB':>10}{'dirty MiB':>10}{'PSS MiB':>10}")
for name, label in (("before", "started, before browsing"), ("after", "right after browsing"), ("later", "10 s later")):
    rows = browse[name]
    print(f"{label:34}{col(rows, 0):10.0f}{col(rows, 2) / 1024:10.1f}{col(rows, 3) / 1024:10.1f}{col(rows, 1) / 1024:10.1f}")
PY
