#!/usr/bin/env bash
# Times CompressImage on a 12-megapixel JPEG (plain, and with a phone's EXIF, XMP and ICC
# profile, which CompressImage keeps and the tools drop) and a 4-megapixel PNG beside the reference
# tools on the same files: `djpeg | cjpeg -quality 75` and ImageMagick `-quality 75` for
# JPEG, ImageMagick PNG at zlib level 9 (`-quality 95`: level 9, adaptive filters).
# CompressImage (bench/compress_bench.cpp) and the tools run in turns, five rounds after a
# warm-up round that also makes the samples. Prints the medians of wall and CPU time, the
# output sizes, and the ratios CompressImage / tool, each against a baseline of the same run:
#   JPEG: CPU against the djpeg | cjpeg pipeline's CPU (goal <= 1.00), bytes identical;
#   JPEG with metadata: CPU against the pipeline's on the same file, pixels' bytes identical;
#   PNG:  wall time against ImageMagick's zlib 9 (goal <= 0.50), bytes no more than it.
# The machine is shared, so wall time stretches with other work; CPU time stretches less.
# Needs: scripts/install-deps.sh --bench. Usage: scripts/bench-compress.sh [build-folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench-compress}"
runs=5

for tool in djpeg cjpeg convert compare python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXILO_BUILD_BENCH=ON \
  -DVEXILO_BUILD_TESTS=OFF -DVEXILO_BUILD_FRONTEND=OFF -DVEXILO_SANITIZE=OFF >/dev/null
nice -n 10 ninja -C "$build" -j1 bench_compress >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$runs" "$build/bench/bench_compress" <<'EOF'
import json, os, resource, statistics, subprocess, sys, time
work, runs, bench = sys.argv[1], int(sys.argv[2]), sys.argv[3]
path = lambda name: os.path.join(work, name)

def run_ours():
    # One run of the benchmark program: its own mean over the iterations it makes.
    out = path("ours.json")
    subprocess.run([bench, "--benchmark_format=json", "--benchmark_out=" + out, "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, VEXILO_COMPRESS_SAMPLES=work))
    return {b["run_name"].split("/")[0]: b for b in json.load(open(out))["benchmarks"]}

# CompressImage (in the benchmark program) and each tool run in turn, one round after another,
# so that a burst of other work on the machine hits all of them alike. Each tool reads the kept
# sample and writes its own output; its CPU time is that of all its processes (the pipe's two
# sides added up).
tools = {
    "djpeg-cjpeg": ["sh", "-c", 'djpeg "$0" | cjpeg -quality 75 > "$1"', path("photo.jpg"), path("cjpeg.jpg")],
    "djpeg-cjpeg-phone": ["sh", "-c", 'djpeg "$0" | cjpeg -quality 75 > "$1"', path("phone.jpg"), path("cjpeg-phone.jpg")],
    "magick-jpeg": ["convert", path("photo.jpg"), "-quality", "75", path("magick.jpg")],
    "magick-png": ["convert", path("photo.png"), "-quality", "95", path("magick.png")],
}
samples = {name: ([], []) for name in tools}
ours_samples = {}
for round_ in range(runs + 1):  # the first round only warms the caches
    for name, b in run_ours().items():
        if round_ > 0:
            s = ours_samples.setdefault(name, {"wall": [], "cpu": [], "bytes": b["output_bytes"], "input": b["input_bytes"]})
            s["wall"].append(b["real_time"])
            s["cpu"].append(b["cpu_time"])
    for name, command in tools.items():
        start_wall, start = time.perf_counter(), resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, check=True)
        wall, end = time.perf_counter() - start_wall, resource.getrusage(resource.RUSAGE_CHILDREN)
        if round_ > 0:
            samples[name][0].append(wall * 1000)
            samples[name][1].append((end.ru_utime - start.ru_utime + end.ru_stime - start.ru_stime) * 1000)
theirs = {name: {"wall": statistics.median(w), "cpu": statistics.median(c)} for name, (w, c) in samples.items()}
ours = {name: dict(s, wall=statistics.median(s["wall"]), cpu=statistics.median(s["cpu"])) for name, s in ours_samples.items()}
theirs["djpeg-cjpeg"]["bytes"] = os.path.getsize(path("cjpeg.jpg"))
theirs["djpeg-cjpeg-phone"]["bytes"] = os.path.getsize(path("cjpeg-phone.jpg"))
theirs["magick-jpeg"]["bytes"] = os.path.getsize(path("magick.jpg"))
theirs["magick-png"]["bytes"] = os.path.getsize(path("magick.png"))

def same_bytes(a, b):
    return open(path(a), "rb").read() == open(path(b), "rb").read()

def same_pixels(a, b):
    # ImageMagick reads both files back; an absolute-error count of 0 means identical pixels.
    result = subprocess.run(["compare", "-metric", "AE", path(a), path(b), "null:"], capture_output=True, text=True)
    return result.returncode == 0

jpeg, png = ours["BM_CompressJpeg12Mp"], ours["BM_CompressPng4Mp"]
phone = ours["BM_CompressPhoneJpeg12Mp"]

def scan(name):
    # From the first scan on: the coded pixels, without the segments in front of them.
    data = open(path(name), "rb").read()
    return data[data.find(b"\xff\xda"):]
print(f"inputs: 12 MP JPEG {jpeg['input'] / 1e6:.2f} MB, 4 MP PNG {png['input'] / 1e6:.2f} MB; medians of {runs} runs")
print(f"{'':30}{'wall ms':>9}{'cpu ms':>9}{'bytes':>10}   CompressImage / this: wall, cpu, bytes")
def row(label, figures, ours=None):
    ratios = ""
    if ours:
        ratios = f"{ours['wall'] / figures['wall']:8.2f}{ours['cpu'] / figures['cpu']:6.2f}{ours['bytes'] / figures['bytes']:7.3f}"
    print(f"{label:30}{figures['wall']:9.1f}{figures['cpu']:9.1f}{figures['bytes']:10.0f}   {ratios}")
row("CompressImage JPEG", jpeg)
row("djpeg | cjpeg -quality 75", theirs["djpeg-cjpeg"], jpeg)
row("convert -quality 75", theirs["magick-jpeg"], jpeg)
row("CompressImage JPEG + metadata", phone)
row("djpeg | cjpeg, same file", theirs["djpeg-cjpeg-phone"], phone)
row("CompressImage PNG", png)
row("convert PNG zlib level 9", theirs["magick-png"], png)
jpeg_same = same_bytes("compressed-photo.jpg", "cjpeg.jpg")
png_same = same_pixels("compressed-photo.png", "photo.png")
print(f"JPEG: CPU {jpeg['cpu'] / theirs['djpeg-cjpeg']['cpu']:.2f}x the pipeline's (goal <= 1.00); "
      f"bytes {'identical to' if jpeg_same else 'DIFFERENT from'} cjpeg's")
print(f"JPEG with metadata: CPU {phone['cpu'] / theirs['djpeg-cjpeg-phone']['cpu']:.2f}x the pipeline's (goal <= 1.00); "
      f"pixels' bytes {'identical to' if scan('compressed-phone.jpg') == scan('cjpeg-phone.jpg') else 'DIFFERENT from'} cjpeg's; "
      f"{phone['bytes'] - theirs['djpeg-cjpeg-phone']['bytes']:.0f} bytes of metadata kept")
print(f"PNG:  wall {png['wall'] / theirs['magick-png']['wall']:.2f}x, CPU {png['cpu'] / theirs['magick-png']['cpu']:.2f}x "
      f"ImageMagick zlib 9's (goal <= 0.50); {png['bytes']:.0f} bytes against its {theirs['magick-png']['bytes']} "
      f"({png['bytes'] / theirs['magick-png']['bytes']:.3f}); pixels {'identical' if png_same else 'DIFFERENT'}")
EOF
