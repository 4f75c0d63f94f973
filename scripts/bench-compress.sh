#!/usr/bin/env bash
# Times CompressImage on a 12-megapixel JPEG and a 4-megapixel PNG beside the reference
# tools on the same files: `djpeg | cjpeg -quality 75` and ImageMagick `-quality 75` for
# JPEG, ImageMagick PNG at zlib level 9 (`-quality 95`: level 9, adaptive filters).
# Prints medians of five runs, the ratios (CompressImage / tool) and the output sizes.
# Needs: scripts/install-deps.sh --bench. Usage: scripts/bench-compress.sh [build-folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench-compress}"
runs=5

for tool in djpeg cjpeg convert hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXILO_BUILD_BENCH=ON \
  -DVEXILO_BUILD_TESTS=OFF -DVEXILO_BUILD_FRONTEND=OFF -DVEXILO_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 bench_compress >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

VEXILO_COMPRESS_SAMPLES="$work" "$build/bench/bench_compress" \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null

# Each tool reads the kept sample and writes its own output; the shell's quoting is fixed
# and every path is inside our own temporary folder.
hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$work/tools.json" \
  -n djpeg-cjpeg "djpeg '$work/photo.jpg' | cjpeg -quality 75 > '$work/cjpeg.jpg'" \
  -n magick-jpeg "convert '$work/photo.jpg' -quality 75 '$work/magick.jpg'" \
  -n magick-png "convert '$work/photo.png' -quality 95 '$work/magick.png'" >/dev/null

python3 - "$work" "$runs" <<'EOF'
import json, os, sys
work, runs = sys.argv[1], sys.argv[2]
ours = {}
for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].split("/")[0]] = (b["real_time"], b["output_bytes"], b["input_bytes"], b["cpu_time"])
# Wall-clock medians, plus CPU time (hyperfine reports its mean) because other work on a
# shared machine stretches wall time; the pipe also lets djpeg and cjpeg use two cores.
tools = {r["command"]: (r["median"] * 1000, (r["user"] + r["system"]) * 1000)
         for r in json.load(open(os.path.join(work, "tools.json")))["results"]}
size = lambda name: os.path.getsize(os.path.join(work, name))

jpeg = ours["BM_CompressJpeg12Mp"]
png = ours["BM_CompressPng4Mp"]
print(f"inputs: 12 MP JPEG {jpeg[2] / 1e6:.2f} MB, 4 MP PNG {png[2] / 1e6:.2f} MB; medians of {runs} runs")
print(f"{'':28}{'wall ms':>9}{'cpu ms':>9}{'bytes':>10}   CompressImage / this: wall, cpu, size")
def row(label, times, out, ours=None):
    ratios = f"{ours[0] / times[0]:8.2f}{ours[3] / times[1]:6.2f}{ours[1] / out:7.3f}" if ours else ""
    print(f"{label:28}{times[0]:9.1f}{times[1]:9.1f}{out:10.0f}   {ratios}")
row("CompressImage JPEG", (jpeg[0], jpeg[3]), jpeg[1])
row("djpeg | cjpeg -quality 75", tools["djpeg-cjpeg"], size("cjpeg.jpg"), jpeg)
row("convert -quality 75", tools["magick-jpeg"], size("magick.jpg"), jpeg)
row("CompressImage PNG", (png[0], png[3]), png[1])
row("convert PNG zlib level 9", tools["magick-png"], size("magick.png"), png)
EOF
