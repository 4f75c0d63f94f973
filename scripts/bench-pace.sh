#!/usr/bin/env bash
# A big folder at the fast pace: about 200 camera-size JPEGs (12 MP, quality 92, each of its
# own content) scanned by the client at pace "fast" against the development image host, from
# the scan to every row in state 2, beside `djpeg | cjpeg -quality 75` over the same files
# with as many processes as cores (the work the client cannot avoid). Each run prints the
# ratio of the two times; the summary gives medians over the runs and the client's peak
# memory (VmHWM). The standard pace's time for the same folder follows from its own rules.
#
# Needs: scripts/install-deps.sh --bench. Uses port 11280 (waits for it to be free).
# Usage: scripts/bench-pace.sh [build-folder]   (PACE_FILES, PACE_RUNS to change the sizes)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
files="${PACE_FILES:-200}"
runs="${PACE_RUNS:-3}"
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools curl sqlite3 cjpeg djpeg convert python3 ss nproc
build_targets vexilo-client vexilo-devhost vexilo-stage

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-pace.XXXXXX")"
client_pid=""
devhost_pid=""
cleanup() {
  stop_pid "$client_pid"
  stop_pid "$devhost_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One 4000x3000 picture of fractal plasma (smooth areas and fine detail, as a photo has), then each file
# with a block of its own stamped into it, so that no two files share content.
echo "making $files photos of 12 MP at quality 92..."
convert -seed 7 -size 4000x3000 plasma:fractal -depth 8 "ppm:$work/base.ppm"
mkdir -p "$work/photos"
python3 - "$work/base.ppm" "$work/photos" "$files" <<'PY'
import os, subprocess, sys
base, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray(open(base, "rb").read())
header = data.index(b"255\n") + 4
width = 4000
for n in range(count):
    stamped = bytearray(data)
    # A 64x64 block whose colour and place depend on the file's number.
    top, left = (n * 37) % 2900, (n * 53) % 3900
    for y in range(top, top + 64):
        start = header + (y * width + left) * 3
        stamped[start:start + 192] = bytes([n % 256, (n * 7) % 256, (n * 13) % 256]) * 64
    with open(os.path.join(folder, f"IMG_{n:04d}.jpg"), "wb") as out:
        subprocess.run(["cjpeg", "-quality", "92"], input=bytes(stamped), stdout=out, check=True)
PY
size_mib="$(du -sm "$work/photos" | cut -f1)"

uid=bench
token="bench-$RANDOM$RANDOM"
start_devhost_for "$uid" "$token"
upload="$devhost_upload"

api="http://127.0.0.1:$VEXILO_API_PORT"
cores="$(nproc)"
now() { date +%s.%N; }

# One run of the client: a fresh working folder and copy of the photos (the default mode
# rewrites them), the scan, then every row in state 2. Prints "seconds peak_kib".
client_run() {
  local run="$work/run" started peak done_rows
  rm -rf "$run" "$work/store"/* && mkdir -p "$run/data/db" "$run/logs"
  cp -r "$work/photos" "$run/photos"
  cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/"
  cp "$build/stage/data/config.simple.toml" "$run/data/"
  printf '[api]\napi = "%s"\nuid = "%s"\ntoken = "%s"\n[upload]\npace = "fast"\nconcurrency = 4\n' \
    "$upload" "$uid" "$token" >"$run/data/config.toml"
  chmod 600 "$run/data/config.toml"
  wait_port_free "$VEXILO_API_PORT"
  (cd "$run" && exec env -u DISPLAY -u WAYLAND_DISPLAY VEXILO_INSTANCE_NAME=vexilo-bench-pace \
    "$build/stage/vexilo-client" --headless >/dev/null 2>"$work/client.err") &
  client_pid=$!
  for ((i = 0; i < 300; i++)); do
    listens_on "$client_pid" "$VEXILO_API_PORT" && break
    sleep 0.1
  done
  started="$(now)"
  curl -s -o /dev/null -X POST --data-urlencode "full_path=$run/photos" "$api/api/scan"
  while :; do
    done_rows="$(sqlite3 "$run/data/db/vexilo.db3" 'SELECT count(*) FROM vx_datas WHERE state = 2' 2>/dev/null || echo 0)"
    [ "$done_rows" = "$files" ] && break
    [ "$(sqlite3 "$run/data/db/vexilo.db3" 'SELECT count(*) FROM vx_datas WHERE state = 1' 2>/dev/null || echo 0)" = 0 ] ||
      { echo "a row failed:" >&2; cat "$run/logs/vexilo.log" >&2; exit 1; }
    kill -0 "$client_pid" 2>/dev/null || { cat "$work/client.err" >&2; echo "the client stopped" >&2; exit 1; }
    sleep 0.05
  done
  local ended
  ended="$(now)"
  peak="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$client_pid/status")"
  stop_pid "$client_pid"
  client_pid=""
  python3 -c "print(f'{$ended - $started:.2f} $peak')"
}

# The reference: every photo decoded and encoded at quality 75, as many at once as cores.
reference_run() {
  local started ended
  rm -rf "$work/out" && mkdir -p "$work/out"
  started="$(now)"
  find "$work/photos" -name '*.jpg' -print0 |
    xargs -0 -P "$cores" -I{} sh -c 'djpeg "$1" | cjpeg -quality 75 >"$2/$(basename "$1")"' _ {} "$work/out"
  ended="$(now)"
  python3 -c "print(f'{$ended - $started:.2f}')"
}

: >"$work/results.txt"
for ((r = 1; r <= runs; r++)); do
  ref="$(reference_run)"
  read -r client peak <<<"$(client_run)"
  echo "run $r: client ${client} s, djpeg|cjpeg ${ref} s, ratio $(python3 -c "print(f'{$client / $ref:.2f}')"), peak $((peak / 1024)) MiB"
  echo "$client $ref $peak" >>"$work/results.txt"
done

python3 - "$work/results.txt" "$files" "$size_mib" "$cores" <<'PY'
import math, statistics, sys
rows = [tuple(float(x) for x in line.split()) for line in open(sys.argv[1])]
files, size, cores = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
med = statistics.median
print(f"\n{files} photos of 12 MP ({size} MiB), {cores} cores; medians of {len(rows)} runs")
print(f"client, fast pace, scan to all uploaded: {med(r[0] for r in rows):8.1f} s")
print(f"djpeg | cjpeg -quality 75, {cores} at once:  {med(r[1] for r in rows):8.1f} s")
print(f"ratio (median of the per-run ratios):     {med(r[0] / r[1] for r in rows):8.2f} x   (goal: at most 1.0)")
print(f"client's peak memory (VmHWM):             {med(r[2] for r in rows) / 1024:8.0f} MiB (goal: at most 256)")
ticks = math.ceil(files / 20)
# The first tick comes up to 30 s after the scan; each later tick takes 20 more rows, the
# last of which starts 19 s after its tick.
least = (ticks - 1) * 30 + 19
print(f"standard pace, by its rules: {ticks} ticks of 20 rows, one started a second: at least "
      f"{least // 60} min {least % 60} s after the first tick, plus up to 30 s before it")
PY
