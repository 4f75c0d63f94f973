# shellcheck shell=bash disable=SC2034,SC2154
# Shared by scripts/bench-api.sh, bench-footprint.sh, bench-upload.sh and bench-startup.sh:
# the build, the guard on the client's fixed port, starting and stopping programs, memory of a
# process tree, a database filled as a long-used client's, and the median. Sourced, never
# run; the caller sets `root` and `build` and uses `set -euo pipefail`.

VEXILO_API_PORT=11280

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
  done
}

# Release without sanitizers (they double the memory figures), with the real interface
# embedded (the start-up figures are of the page users see), and the same options as
# scripts/bench.sh so that both share one build folder without reconfiguring it.
# Builds with VEXILO_BUILD_JOBS parallel jobs (default 2). Output is shown only on failure.
build_targets() {
  local out
  out="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXILO_BUILD_BENCH=ON \
    -DVEXILO_BUILD_TESTS=OFF -DVEXILO_SANITIZE=OFF -DVEXILO_BUILD_FRONTEND=ON 2>&1 &&
    ninja -C "$build" -j "${VEXILO_BUILD_JOBS:-2}" "$@" 2>&1)" || { printf '%s\n' "$out" >&2; echo "build failed: $*" >&2; exit 1; }
}

port_taken() { ss -Hltn "sport = :$1" | grep -q .; }

# Other developers' tests use the same port: wait up to a minute for it, then give up.
wait_port_free() {
  local port="$1" waited
  for ((waited = 0; waited < 60; waited++)); do
    port_taken "$port" || return 0
    [ "$waited" -eq 0 ] && echo "port $port is in use by another program; waiting up to a minute" >&2
    sleep 1
  done
  echo "port $port is still in use after a minute: benchmark aborted (stop that program or try later)" >&2
  exit 1
}

# True once the process listens on the port, so an answer there is known to come from it.
listens_on() { ss -Hltnp "sport = :$2" | grep -q "pid=$1,"; }

# Starts the headless client in the working folder RUN on the fixed port (free, or waited for),
# its access log to /dev/null and its standard error to $work/client.err, and returns once it
# answers there; sets client_pid.
start_headless_client() {
  local run="$1" i
  wait_port_free "$VEXILO_API_PORT"
  (cd "$run" && exec env -u DISPLAY -u WAYLAND_DISPLAY VEXILO_INSTANCE_NAME=vexilo-bench \
    "$build/stage/vexilo-client" --headless >/dev/null 2>"$work/client.err") &
  client_pid=$!
  for ((i = 0; i < 300; i++)); do
    kill -0 "$client_pid" 2>/dev/null || { cat "$work/client.err" >&2; echo "the client stopped at start-up" >&2; exit 1; }
    if listens_on "$client_pid" "$VEXILO_API_PORT" &&
      [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$VEXILO_API_PORT/api/get/config")" = 200 ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "the client did not start serving within 30 s" >&2
  exit 1
}

# SIGTERM, then SIGKILL after five seconds; waits for the process so none is left behind.
stop_pid() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The process and its descendants (WebKit's web and network processes), from the parent ids
# in /proc/*/stat.
process_tree() {
  python3 - "$1" <<'PY'
import os, sys
parent = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces: the fields follow the last ")".
        parent[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
tree, grown = {int(sys.argv[1])}, True
while grown:
    more = {pid for pid, ppid in parent.items() if ppid in tree} - tree
    tree |= more
    grown = bool(more)
print(" ".join(str(pid) for pid in sorted(tree) if pid in parent))
PY
}

# Sum of VmRSS over the process tree, in KiB, and the names of the processes counted.
tree_rss_kib() {
  local total=0 pid rss names=""
  for pid in $(process_tree "$1"); do
    rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
    [ -n "$rss" ] || continue
    total=$((total + rss))
    names+="$(cat "/proc/$pid/comm" 2>/dev/null || true),"
  done
  echo "$total ${names%,}"
}

# Fills the database DB with TASKS tasks of ROWS_PER_TASK image rows each: the rows a
# long-used client holds, 5% failed, the rest uploaded, none pending, so that the
# upload job finds nothing to do while the API is measured. Tasks are a day old at most, so
# nothing is old enough to be pruned.
fill_task_rows() {
  local db="$1" tasks="$2" rows_per_task="$3" now
  now="$(date +%s)"
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
INSERT INTO vx_tasks (id, path, number, state, created_at, updated_at)
SELECT i, '/home/user/Pictures/album-' || i, $rows_per_task, 1, $now - 86400 + i, $now FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((tasks * rows_per_task)))
INSERT INTO vx_datas (id, task_id, relative_path, url, thumbnail_url, image_width, image_height,
    client_name, imgid, "delete", full_path, state, created_at, updated_at, size)
SELECT i, (i - 1) / $rows_per_task + 1, printf('2023/trip/IMG_%07d.jpg', i),
    CASE s WHEN 2 THEN printf('https://img.example.com/i/2024/05/%07d.jpg', i) ELSE '' END,
    CASE s WHEN 2 THEN printf('https://img.example.com/i/2024/05/%07d.th.jpg', i) ELSE '' END,
    CASE s WHEN 2 THEN 4000 ELSE 0 END, CASE s WHEN 2 THEN 3000 ELSE 0 END, 'vexilo',
    CASE s WHEN 2 THEN printf('%012x', i * 2654435761) ELSE '' END,
    CASE s WHEN 2 THEN printf('https://img.example.com/delete/%012x', i * 40503) ELSE '' END,
    printf('/home/user/Pictures/album-%d/2023/trip/IMG_%07d.jpg', (i - 1) / $rows_per_task + 1, i),
    s, $now - 86400 + i / 20, $now, 2500000 + i
FROM (SELECT i, CASE WHEN i % 100 < 5 THEN 1 ELSE 2 END AS s FROM n);
COMMIT;
SQL
}

# fill_url_rows DB URLS: URL rows as a long-used client holds them: 5% failed, the rest uploaded.
fill_url_rows() {
  local db="$1" urls="$2" now
  now="$(date +%s)"
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $urls)
INSERT INTO vx_urls (id, relative_path, origin_url, url, thumbnail_url, image_width, image_height,
    client_name, imgid, "delete", state, created_at, updated_at)
SELECT i, printf('%07d.jpg', i), printf('https://photos.example.org/album/%07d.jpg', i),
    printf('https://img.example.com/i/2024/06/%07d.jpg', i), printf('https://img.example.com/i/2024/06/%07d.th.jpg', i),
    1600, 1200, 'vexilo', printf('%012x', i * 2654435761), printf('https://img.example.com/delete/%012x', i * 40503),
    CASE WHEN i % 100 < 5 THEN 1 ELSE 2 END, $now - 86400 + i / 20, $now
FROM n;
COMMIT;
SQL
}

median() { python3 -c 'import statistics, sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# Starts the development image host on a free loopback port with its files in $work/store, for
# the given UID and token; sets devhost_pid and devhost_upload (its upload address).
start_devhost_for() {
  local i
  "$build/stage/vexilo-devhost" --listen 127.0.0.1:0 --storage "$work/store" --uid "$1" --token "$2" \
    >"$work/devhost.out" 2>&1 &
  devhost_pid=$!
  devhost_upload=""
  for ((i = 0; i < 100; i++)); do
    devhost_upload="$(sed -n 's/.*(upload URL \(http[^)]*\)).*/\1/p' "$work/devhost.out")"
    [ -n "$devhost_upload" ] && return 0
    kill -0 "$devhost_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/devhost.out" >&2
  echo "vexilo-devhost did not start" >&2
  exit 1
}
