#!/usr/bin/env bash
# The upload history on a database of 1,000,000 image rows in 1,000 tasks and 100,000 URL rows,
# made as an older client left it (no history index), with names like real ones (camera,
# phone, screenshots, Chinese names, long folder paths):
# - building the index from nothing: the headless client's background build, from its start
#   until the error log says it is complete;
# - GET /api/history over HTTP, medians of 20 calls each: the newest page, searches of 3 or
#   more characters (common and rare), 1 and 2 Chinese characters, a date range, page 500 by
#   cursor; beside each, a plain LIKE '%q%' scan of the same rows, newest first (the median of
#   5 runs, through Python's sqlite3 on the same file);
# - the client's anonymous memory (RssAnon) at its peak during 10 searches at once, over
#   its value before;
# - the database's size, and the part the history's table and index take;
# - the writes of a user and of upload results during the index build, on a copy of the same
#   database (bench/history_bench.cpp): 50 scans, URL adds and saved upload results, the
#   median and longest wait of each kind and the writes refused.
#
# The headless client runs in a temporary working folder on the fixed port 11280, which must
# be free (waits up to a minute). With --writes, only the writes are measured, without the
# client. Needs: scripts/install-deps.sh --bench.
# Usage: scripts/bench-history.sh [--writes] [build-folder]   (default build-bench/)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
writes_only=0
if [ "${1:-}" = "--writes" ]; then writes_only=1; shift; fi
build="$(realpath -m "${1:-$root/build-bench}")"
tasks=1000
rows_per_task=1000
urls=100000
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools curl sqlite3 python3 ss
build_targets vexilo-client vexilo-stage bench_history

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-history.XXXXXX")"
client_pid=""
cleanup() {
  stop_pid "$client_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

run="$work/run"
db="$run/data/db/vexilo.db3"
mkdir -p "$run/data/db" "$run/logs"
cp "$build/stage/data/config.simple.toml" "$run/data/"
cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/"
cp "$build/stage/data/db/vexilo_simple.db3" "$db"
chmod 600 "$db"

# An older client's database: the history's objects are dropped before the rows go in.
now="$(date +%s)"
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
DROP TRIGGER vx_datas_history_insert; DROP TRIGGER vx_datas_history_update; DROP TRIGGER vx_datas_history_delete;
DROP TRIGGER vx_urls_history_insert; DROP TRIGGER vx_urls_history_update; DROP TRIGGER vx_urls_history_delete;
DROP TABLE vx_history_fts; DROP TABLE vx_history;
DROP VIEW vx_history_image_rows; DROP VIEW vx_history_url_rows;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
INSERT INTO vx_tasks (id, path, number, state, created_at, updated_at)
SELECT i, CASE i % 4
    WHEN 0 THEN '/home/user/Pictures/' || (2020 + i % 7) || '/Trips/Hokkaido winter holiday with the family/day-' || i
    WHEN 1 THEN '/home/user/图片/手机相册/' || (2020 + i % 7) || '年/第' || i || '批'
    WHEN 2 THEN '/media/user/NAS/Photos/Camera Roll/DCIM/' || i || '_PANA'
    ELSE '/home/user/Documents/Screenshots/project-' || i END,
  $rows_per_task, 1, $now - 31536000, $now FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((tasks * rows_per_task)))
INSERT INTO vx_datas (id, task_id, relative_path, url, thumbnail_url, image_width, image_height,
    client_name, imgid, "delete", full_path, state, created_at, updated_at, size)
SELECT i, t, printf('%s/%07d.jpg', ym, i), printf('https://img.example.com/i/%s/%07d.jpg', ym, i),
    printf('https://img.example.com/i/%s/%07d.th.jpg', ym, i), 4000, 3000, 'vexilo',
    printf('%012x', i * 2654435761), printf('https://img.example.com/delete/%012x', i * 40503),
    (SELECT path FROM vx_tasks WHERE id = t) || '/' || CASE i % 5
      WHEN 0 THEN printf('IMG_%04d.JPG', i % 10000)
      WHEN 1 THEN printf('PXL_%s_%09d.jpg', strftime('%Y%m%d', at, 'unixepoch'), i)
      WHEN 2 THEN printf('屏幕截图 %s %06d.png', strftime('%Y-%m-%d', at, 'unixepoch'), i % 1000000)
      WHEN 3 THEN CASE (i / 5) % 5 WHEN 0 THEN '猫咪' WHEN 1 THEN '旅行照片' WHEN 2 THEN '家人合影' WHEN 3 THEN '风景'
                                   ELSE '证件照' END || printf(' %d.jpg', i)
      ELSE printf('document-scan-%d.png', i) END,
    2, at, at, 2500000 + i
FROM (SELECT i, (i - 1) / $rows_per_task + 1 AS t, $now - 31536000 + i * 28 AS at,
             strftime('%Y/%m', $now - 31536000 + i * 28, 'unixepoch') AS ym FROM n);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $urls)
INSERT INTO vx_urls (id, relative_path, origin_url, url, thumbnail_url, image_width, image_height,
    client_name, imgid, "delete", state, created_at, updated_at)
SELECT i, printf('%07d.jpg', i), printf('https://photos.example.org/album/%d/photo-%07d.jpg?w=1600', i % 97, i),
    printf('https://img.example.com/i/2026/06/u%07d.jpg', i), printf('https://img.example.com/i/2026/06/u%07d.th.jpg', i),
    1600, 1200, 'vexilo', printf('%012x', i * 2654435761), printf('https://img.example.com/delete/u%012x', i * 40503),
    2, $now - 31536000 + i * 300 + 7, $now - 31536000 + i * 300 + 7
FROM n;
COMMIT;
SQL

# The writes during a build run on copies of the older database, before the client uses it.
"$build/bench/bench_history" "$db" "$work/writes" >"$work/writes.txt"
if [ "$writes_only" = 1 ]; then cat "$work/writes.txt"; exit 0; fi

api="http://127.0.0.1:$VEXILO_API_PORT"
started="$(date +%s.%N)"
# The access log (a line per request) goes to /dev/null; errors go to logs/vexilo.log.
start_headless_client "$run"
serving="$(date +%s.%N)"
# A search while the index is being built answers from the rows.
curl -s "$api/api/history?q=IMG_0001" >"$work/early.json"
for ((i = 0; i < 1200; i++)); do
  grep -q '建立上传历史索引:完成' "$run/logs/vexilo.log" 2>/dev/null && break
  sleep 0.25
done
built="$(date +%s.%N)"
grep -q '建立上传历史索引:完成' "$run/logs/vexilo.log" || { echo "the index was not built within 5 minutes" >&2; exit 1; }

python3 - "$api" "$db" "$client_pid" "$started" "$serving" "$built" "$run/logs/vexilo.log" "$work/early.json" <<'PY'
import json, os, sqlite3, statistics, sys, threading, time, urllib.parse, urllib.request
api, db, pid, started, serving, built, log, early = sys.argv[1:]
started, serving, built = float(started), float(serving), float(built)
med = statistics.median

def get(params):
    with urllib.request.urlopen(api + "/api/history?" + urllib.parse.urlencode(params)) as res:
        body = json.load(res)
    assert body["code"] == 200, body
    return body["data"]

def timed_get(params, runs=20):
    get(params)  # warm
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        data = get(params)
        times.append((time.perf_counter() - t) * 1000)
    return med(times), data

connection = sqlite3.connect(db)
def like_scan(text, low=0, high=1 << 62, runs=5):
    sql = """SELECT * FROM (
               SELECT updated_at, 0, id FROM vx_datas WHERE state = 2 AND updated_at BETWEEN ? AND ?
                 AND (full_path LIKE ? ESCAPE '\\' OR url LIKE ? ESCAPE '\\')
               UNION ALL
               SELECT updated_at, 1, id FROM vx_urls WHERE state = 2 AND updated_at BETWEEN ? AND ?
                 AND (origin_url LIKE ? ESCAPE '\\' OR url LIKE ? ESCAPE '\\'))
             ORDER BY 1 DESC, 2 DESC, 3 DESC LIMIT 60"""
    pattern = "%" + text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        connection.execute(sql, (low, high, pattern, pattern, low, high, pattern, pattern)).fetchall()
        times.append((time.perf_counter() - t) * 1000)
    return med(times)

rows = []
def figure(label, goal, params, like_text=None, low=0, high=1 << 62):
    ms, data = timed_get(params)
    like = like_scan(like_text if like_text is not None else params.get("q", ""), low, high)
    total = f"{data['total']:,}{'+' if data['total_capped'] else ''}"
    rows.append((label, ms, goal, like, total))

figure("newest page", 20, {})
figure("search 'IMG' (3 chars, most rows)", 50, {"q": "IMG"})
figure("search 'img.example.com/i/' (common)", 50, {"q": "img.example.com/i/"})
figure("search 'document-scan-123454' (rare)", 50, {"q": "document-scan-123454"})
figure("search 'hokkaido winter' (folder)", 50, {"q": "hokkaido winter"})
figure("search '截图' (2 Chinese chars)", 250, {"q": "截图"})
figure("search '猫' (1 Chinese char)", 250, {"q": "猫"})
figure("search '鹤' (1 char, no match)", 250, {"q": "鹤"})
now = time.time()
day = time.strftime("%Y-%m-%d", time.localtime(now - 180 * 86400))
week = time.strftime("%Y-%m-%d", time.localtime(now - 174 * 86400))
low = int(time.mktime(time.strptime(day, "%Y-%m-%d")))
high = int(time.mktime(time.strptime(week, "%Y-%m-%d"))) + 86399
figure(f"date range {day}..{week}", 50, {"from": day, "to": week}, "", low, high)
figure(f"date range + 'IMG'", 50, {"from": day, "to": week, "q": "IMG"}, "IMG", low, high)

# Page 500 of the unfiltered list, reached by cursor.
cursor = ""
for _ in range(499):
    cursor = get({"cursor": cursor} if cursor else {})["cursor"]
ms, _ = timed_get({"cursor": cursor})
sql_offset = "SELECT id FROM vx_datas WHERE state = 2 ORDER BY updated_at DESC, id DESC LIMIT 60 OFFSET 29940"
times = []
for _ in range(5):
    t = time.perf_counter(); connection.execute(sql_offset).fetchall(); times.append((time.perf_counter() - t) * 1000)
rows.append(("page 500 by cursor (LIKE column: OFFSET)", ms, 20, med(times), ""))

def rss_anon():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    return 0
base = rss_anon()
peak = base
stop = False
def sample():
    global peak
    while not stop:
        peak = max(peak, rss_anon()); time.sleep(0.005)
sampler = threading.Thread(target=sample); sampler.start()
queries = ["IMG", "截图", "猫", "鹤", "hokkaido", "document-scan-1", "PXL_2026", "旅行", "img.example", "风景"]
workers = [threading.Thread(target=get, args=({"q": q, "limit": 200},)) for q in queries]
for w in workers: w.start()
for w in workers: w.join()
stop = True; sampler.join()

build_line = [l for l in open(log, encoding="utf-8") if "建立上传历史索引:完成" in l][-1].strip()
early_answer = json.load(open(early))
size = os.path.getsize(db)
try:
    index_bytes = connection.execute(
        "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'vx_history%' OR name = 'idx_vx_history_source'").fetchone()[0]
except sqlite3.Error:
    index_bytes = None

print("History on 1,000,000 image rows (1,000 tasks) and 100,000 URL rows; medians of 20 calls over HTTP,")
print("LIKE: a plain LIKE '%q%' scan of the same rows, newest first, median of 5 runs")
print(f"{'figure':44}{'ms':>9}{'goal ms':>9}{'LIKE ms':>10}  matches")
for label, ms, goal, like, total in rows:
    flag = "" if ms <= goal else "  OVER"
    print(f"{label:44}{ms:9.1f}{goal:9}{like:10.1f}  {total}{flag}")
print()
print(f"index build from nothing: {built - serving:.1f} s after the client served (goal 60 s); log: {build_line}")
print(f"search during the build answered code {early_answer['code']} with {len(early_answer['data']['items'])} items")
print(f"anonymous memory during 10 searches at once: +{(peak - base) / 1024:.1f} MiB (goal 64 MiB; {base / 1024:.1f} MiB before)")
print(f"database: {size / 2**20:.0f} MiB with the index" +
      (f", {(size - index_bytes) / 2**20:.0f} MiB without it (history table and index: {index_bytes / 2**20:.0f} MiB)"
       if index_bytes else ""))
PY
echo
cat "$work/writes.txt"
