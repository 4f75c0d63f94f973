#!/usr/bin/env bash
# Peak memory of the client's uploads: 20 concurrent vexilo::SendUpload calls, each sending
# its own 15 MiB file to the development image host (vexilo-devhost, a separate process on a
# free loopback port), beside the same program with its threads set up and nothing sent (the
# baseline) and beside one upload alone. Peak = ru_maxrss of the uploading process; medians
# of five runs, ratios per run to the baseline of the same run.
#
# bench/tools/upload_memory.cpp is compiled here against the build's libvexilo_core.a.
# Needs: scripts/install-deps.sh --bench. Usage: scripts/bench-upload.sh [build-folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
runs=5
uploads=20
file_mib=15
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools g++ pkg-config cjpeg python3
build_targets vexilo-devhost vexilo_core

program="$build/bench-tools/upload_memory"
mkdir -p "$(dirname "$program")"
if [ ! "$program" -nt "$root/bench/tools/upload_memory.cpp" ] || [ ! "$program" -nt "$build/src/libvexilo_core.a" ]; then
  # --as-needed keeps only the libraries the upload code uses, so none inflates the figures.
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -I "$root/src" "$root/bench/tools/upload_memory.cpp" \
    "$build/src/libvexilo_core.a" -Wl,--as-needed \
    $(pkg-config --libs libcurl sqlite3 tomlplusplus libturbojpeg libjpeg libpng libdeflate zlib exiv2 libcrypto) -pthread -o "$program"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-upload.XXXXXX")"
devhost_pid=""
cleanup() {
  stop_pid "$devhost_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Real JPEGs (the host probes the header and makes a thumbnail), each padded after its end
# marker with random bytes to exactly 15 MiB, so that no two files share content.
python3 - "$work/noise.ppm" <<'PY'
import os, sys
width, height = 1600, 1200
with open(sys.argv[1], "wb") as out:
    out.write(b"P6 %d %d 255\n" % (width, height))
    out.write(os.urandom(width * height * 3))
PY
cjpeg -quality 90 "$work/noise.ppm" >"$work/noise.jpg"
files=()
for ((i = 1; i <= uploads; i++)); do
  file="$work/image-$i.jpg"
  cp "$work/noise.jpg" "$file"
  head -c $((file_mib * 1048576 - $(stat -c %s "$work/noise.jpg"))) /dev/urandom >>"$file"
  files+=("$file")
done

uid=bench
token="bench-$RANDOM$RANDOM"
start_devhost_for "$uid" "$token"
api="$devhost_upload"

# A measurement counts only when the host accepted every upload. A connection the host
# resets before serving it is sent again by the program (see upload_memory.cpp); a whole
# measurement is taken again, at most twice, when an upload still failed. Both are reported.
measure() {
  local line peak retried
  for _ in 1 2 3; do
    if line="$("$program" "$@" "$api" "$uid" "$token" "${files[@]:0:$count}" 2>"$work/failures")"; then
      rm -rf "$work/store"/*
      peak="${line#peak_kib=}"
      retried="${line##*retried=}"
      echo "$retried" >>"$work/retried.txt"
      echo "${peak%% *}"
      return 0
    fi
    rm -rf "$work/store"/*
    printf '%s\n' "attempt failed: $(head -n 1 "$work/failures")" >>"$work/repeated.txt"
  done
  cat "$work/failures" >&2
  echo "upload_memory failed three times in a row" >&2
  exit 1
}
: >"$work/repeated.txt"
: >"$work/retried.txt"
: >"$work/peaks.txt"
for ((r = 1; r <= runs; r++)); do
  count=$uploads; dry="$(measure --dry)"
  count=1; one="$(measure)"
  count=$uploads; all="$(measure)"
  echo "$dry $one $all" >>"$work/peaks.txt"
done

python3 - "$work/peaks.txt" "$runs" "$uploads" "$file_mib" "$work/repeated.txt" "$work/retried.txt" <<'PY'
import statistics, sys
rows = [tuple(int(x) / 1024 for x in line.split()) for line in open(sys.argv[1])]
runs, uploads, size = sys.argv[2], int(sys.argv[3]), sys.argv[4]
med = statistics.median
dry, one, all_ = (med(r[i] for r in rows) for i in range(3))
print(f"peak RSS (ru_maxrss) of the uploading process, {size} MiB files; medians of {runs} runs;")
print("ratios: median over the runs of this / that of the same run")
print(f"{'':42}{'MiB':>8}{'/ baseline':>12}{'/ one':>8}")
print(f"{'baseline: {} threads set up, nothing sent'.format(uploads):42}{dry:8.1f}{1:12.2f}")
print(f"{'1 upload alone':42}{one:8.1f}{med(r[1] / r[0] for r in rows):12.2f}")
print(f"{'{} concurrent uploads'.format(uploads):42}{all_:8.1f}{med(r[2] / r[0] for r in rows):12.2f}"
      f"{med(r[2] / r[1] for r in rows):8.2f}")
print(f"above the baseline per concurrent upload: {med((r[2] - r[0]) / uploads for r in rows) * 1024:.0f} KiB")
repeated = [line.strip() for line in open(sys.argv[5]) if line.strip()]
retried = sum(int(line) for line in open(sys.argv[6]) if line.strip())
print(f"uploads sent again after the host reset their connection: {retried} of {uploads * int(runs) + int(runs)}")
if repeated:
    print(f"measurements taken again after a failed upload: {len(repeated)} (first: {repeated[0]})")
PY
