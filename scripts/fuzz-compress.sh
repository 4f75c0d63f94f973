#!/usr/bin/env bash
# Fuzzes CompressImage's decode path with libFuzzer under ASan and UBSan, seeded with the
# public PNG and EXIF test images. Not part of CI: run it by hand after touching the image
# code. Needs clang and libclang-rt-14-dev (scripts/install-deps.sh --bench).
# Usage: scripts/fuzz-compress.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
out="${VEXILO_FUZZ_DIR:-$root/build-fuzz-compress}"
testdata="${VEXILO_TESTDATA:-$root/../shared/testdata}"

mkdir -p "$out/corpus" "$out/seed"
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$root/bench/fuzz/compress_fuzz.cpp" "$root"/src/image/*.cpp \
  "$root/src/base/error_log.cpp" "$root/src/base/files.cpp" "$root/src/base/time_format.cpp" \
  $(pkg-config --cflags --libs libturbojpeg libpng) -lz \
  -o "$out/compress_fuzz"

if [ -d "$testdata" ]; then
  cp -f "$testdata"/pngsuite/*.png "$out/seed/" 2>/dev/null || true
  cp -f "$testdata"/exif-orientation/*.jpg "$out/seed/" 2>/dev/null || true
  chmod u+w "$out"/seed/*
else
  echo "no test images at $testdata: starting from an empty corpus" >&2
fi

# New inputs go to corpus/, which persists between runs; crashes land in $out.
# The pixel cap allows ~100 MP, so a mutated header may legitimately ask for a few hundred
# megabytes: the memory limit sits above that.
cd "$out"
exec ./compress_fuzz -max_total_time="$seconds" -max_len=524288 -rss_limit_mb=4096 -timeout=30 \
  -print_final_stats=1 "$@" corpus seed
