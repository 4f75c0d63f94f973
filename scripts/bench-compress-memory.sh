#!/usr/bin/env bash
# Peak memory of image compression with many photos at once: a child process recompresses 28
# large images in place with vexilo::CompressImage from 20 threads, beside a child that
# compresses one of the JPEGs alone and one that compresses one of the PNGs alone (the
# baselines). The compressor decodes at most as many images at once as the machine has cores,
# so the 28-image peak should stay near that many times a single image's, not 20 times.
#
# Images (made once per run by bench/tools/compress_memory.cpp, kept in the scratch folder,
# copied afresh before each measurement since compression replaces them): 20 JPEGs of 24 to
# 45 megapixels at quality 88, 8 PNGs of 16 megapixels with 16-bit RGBA, each under the
# folder job's 15 MiB cap. The 28 go in PNG/JPEG turns, then the other JPEGs.
#
# Threads start 1000 ms apart, as the folder job starts its workers. A 16-bit PNG takes tens
# of seconds at deflate's best compression, so all 20 threads are started, and waiting for a
# decode slot, long before the first PNG is done; VEXILO_BENCH_PACES="1000 100" adds a row for
# starts 100 ms apart, which crowds the first seconds more.
#
# Peak = ru_maxrss of the child (wait4), which is its VmHWM. Medians of three runs; ratios
# are medians of the ratios within each run. Release build without sanitizers.
# Needs: scripts/install-deps.sh --bench. Usage: scripts/bench-compress-memory.sh [build-folder]
# VEXILO_BENCH_IMAGES=<folder> keeps the generated images there between runs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
runs=3
threads=20
read -r -a paces <<<"${VEXILO_BENCH_PACES:-1000}"
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools g++ pkg-config python3 sha256sum
build_targets vexilo_core

program="$build/bench-tools/compress_memory"
mkdir -p "$(dirname "$program")"
if [ ! "$program" -nt "$root/bench/tools/compress_memory.cpp" ] || [ ! "$program" -nt "$build/src/libvexilo_core.a" ]; then
  # --as-needed keeps only the libraries the compressor uses, so none inflates the figures.
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -I "$root/src" "$root/bench/tools/compress_memory.cpp" \
    "$build/src/libvexilo_core.a" -Wl,--as-needed \
    $(pkg-config --libs libcurl sqlite3 tomlplusplus libturbojpeg libjpeg libpng libdeflate zlib exiv2 libcrypto) -pthread -o "$program"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-compress-memory.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

images="${VEXILO_BENCH_IMAGES:-$work/images}"
version="$(sha256sum "$root/bench/tools/compress_memory.cpp" | cut -d' ' -f1)"
if [ "$(cat "$images/complete" 2>/dev/null)" != "$version" ]; then
  rm -rf "$images"
  mkdir -p "$images"
  "$program" generate "$images" >"$images/list.txt"
  echo "$version" >"$images/complete"
fi

jpegs=("$images"/photo-*.jpg)
pngs=("$images"/render-*.png)
order=()
for ((i = 0; i < ${#jpegs[@]}; i++)); do
  [ "$i" -lt ${#pngs[@]} ] && order+=("${pngs[$i]}")
  order+=("${jpegs[$i]}")
done
largest_jpeg="${jpegs[-1]}"

# Copies the named images into a fresh folder and compresses them there; prints the child's
# line (peak_kib=... seconds=... failed=... slots=... peak_slots=...).
measure() {
  local pace="$1" count="$2" file copies=()
  shift 2
  rm -rf "$work/run"
  mkdir "$work/run"
  for file in "$@"; do
    cp "$file" "$work/run/"
    copies+=("$work/run/$(basename "$file")")
  done
  "$program" measure --threads "$count" --pace-ms "$pace" "${copies[@]}"
}

# One measurement under a name; a failed compression stops the benchmark.
record() {
  local name="$1" line
  shift
  line="$(measure "$@")"
  echo "$name $line" >>"$work/results.txt"
}

: >"$work/results.txt"
for ((r = 1; r <= runs; r++)); do
  record jpeg 0 1 "$largest_jpeg"
  record png 0 1 "${pngs[0]}"
  for pace in "${paces[@]}"; do
    record "all-$pace" "$pace" "$threads" "${order[@]}"
  done
done

python3 - "$work/results.txt" "$images/list.txt" "$runs" "$threads" "$(basename "$largest_jpeg")" <<'PY'
import re, statistics, sys
results, listing, runs, threads, largest = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
med = statistics.median
rows = {}
for line in open(results):
    name, rest = line.split(" ", 1)
    fields = dict(item.split("=") for item in rest.split())
    rows.setdefault(name, []).append(fields)
peak = lambda name, i: int(rows[name][i]["peak_kib"]) / 1024

images = [line.split() for line in open(listing)]
jpeg_sizes = [int(i[-2]) for i in images if i[0].endswith(".jpg")]
png_sizes = [int(i[-2]) for i in images if i[0].endswith(".png")]
jpeg_mp = [float(i[2]) for i in images if i[0].endswith(".jpg")]
mib = lambda b: b / 1048576
print(f"{len(jpeg_sizes)} JPEGs {min(jpeg_mp):.0f}-{max(jpeg_mp):.0f} MP "
      f"({mib(min(jpeg_sizes)):.1f}-{mib(max(jpeg_sizes)):.1f} MiB), "
      f"{len(png_sizes)} PNGs 16 MP 16-bit RGBA ({mib(min(png_sizes)):.1f}-{mib(max(png_sizes)):.1f} MiB); "
      f"decode slots: {rows['jpeg'][0]['slots']}")
print(f"peak RSS (ru_maxrss) of the compressing child; medians of {runs} runs;")
print("ratios: median over the runs of this / that of the same run")
labels = {
    "jpeg": f"1 JPEG alone ({largest}, {max(jpeg_mp):.0f} MP)",
    "png": "1 PNG alone (16 MP, 16-bit RGBA)",
}
for name in rows:
    if name.startswith("all-"):
        labels[name] = f"{len(jpeg_sizes) + len(png_sizes)} images, {threads} threads {name[4:]} ms apart"
print(f"{'':44}{'MiB':>8}{'/ 1 JPEG':>10}{'/ 1 PNG':>9}{'seconds':>9}{'slots held':>12}")
for name, label in labels.items():
    n = len(rows[name])
    print(f"{label:44}{med(peak(name, i) for i in range(n)):8.1f}"
          f"{med(peak(name, i) / peak('jpeg', i) for i in range(n)):10.2f}"
          f"{med(peak(name, i) / peak('png', i) for i in range(n)):9.2f}"
          f"{med(float(r['seconds']) for r in rows[name]):9.1f}"
          f"{max(int(r['peak_slots']) for r in rows[name]):12d}")
PY
