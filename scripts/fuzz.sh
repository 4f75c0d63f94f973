#!/usr/bin/env bash
# Builds the libFuzzer targets of bench/fuzz/ with clang under ASan and UBSan, runs each for a
# fixed time and prints one summary line per target. Not part of CI: run it by hand after
# touching the code a target reaches.
#
#   compress  CompressImage: sniffing, the PNG and JPEG decoders with their caps, EXIF, encoders
#   form      the API's form bodies: cpp-httplib's request reading and multipart parser fed in
#             reads of any size, the handler's form reading, ParseUrlEncoded
#   config    ConfigStore::LoadString, then GetString and GetTable on the keys the client reads
#   answer    ParseUploadAnswer and ReadAnswerEnvelope on the image host's answer
#   download  getFileNameFromUrl: the result is always one safe file name
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...] [-- libFuzzer flags...]
#   e.g. scripts/fuzz.sh 300 form config       scripts/fuzz.sh 60 compress -- -jobs=2
#
# Everything goes to build-fuzz/ (VEXILO_FUZZ_DIR): the build in build/, and per target
# <target>/corpus (inputs that found new code; kept and grown from run to run), <target>/seed
# (rewritten each run: PngSuite and the EXIF set from VEXILO_TESTDATA, hand-made requests,
# configurations and answers), the whole output of the last run in <target>/last-run.log, and
# any input that crashed, leaked, hung or ran out of memory as <target>/crash-<sha1> (leak-,
# timeout-, oom-). Replay one with: build-fuzz/build/<target>_fuzz build-fuzz/<target>/crash-...
# Lines under a target's summary are counts it printed at exit: the form target counts the
# bodies that cpp-httplib 0.11.4's known faults made read differently (see form_fuzz.cpp).
# UBSan findings in toml++ that bench/fuzz/ubsan.supp lists do not stop a run.
#
# The installed cpp-httplib is a compiled library without the fuzzer's coverage hooks, so for
# the form target the single-file httplib.h of the same Debian version (with Debian's patches)
# is fetched once with `apt-get source` into build-fuzz/httplib/ and compiled in; apt's
# configuration is left alone. Without a network the target links the installed library and
# says so. VEXILO_HTTPLIB_SOURCE names a folder with an httplib.h to use instead. toml++
# ships its implementation as headers, which bench/fuzz/CMakeLists.txt compiles in.
#
# Needs: clang and libclang-rt-14-dev (scripts/install-deps.sh --bench), dpkg-dev.
# Builds with VEXILO_BUILD_JOBS parallel jobs (default 2).
# The seed_<target> functions are called by name (SC2317).
# shellcheck disable=SC2317
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${VEXILO_FUZZ_DIR:-$root/build-fuzz}")"
testdata="${VEXILO_TESTDATA:-$root/../shared/testdata}"
all_targets=(compress form config answer download)

seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ -f "$root/bench/fuzz/$1_fuzz.cpp" ] || { echo "no target $1 (bench/fuzz/$1_fuzz.cpp)" >&2; exit 2; }
  targets+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
extra_flags=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

for tool in clang++ cmake ninja pkg-config python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
done

# cpp-httplib's source package of the installed version, reduced to its httplib.h.
fetch_httplib() {
  local dir="$out/httplib" package version codename header
  [ -f "$dir/include/httplib.h" ] && return 0
  package="$(dpkg-query -W -f='${source:Package}' libcpp-httplib-dev 2>/dev/null)" || return 1
  version="$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)"
  # shellcheck source=/dev/null
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || return 1
  rm -rf "$dir"
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/src"
  printf 'deb-src http://deb.debian.org/debian %s main\ndeb-src http://deb.debian.org/debian-security %s-security main\n' \
    "$codename" "$codename" >"$dir/apt/sources.list"
  local apt=(apt-get -qq -o "Dir::Etc::SourceList=$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache")
  "${apt[@]}" update >"$dir/fetch.log" 2>&1 || return 1
  (cd "$dir/src" && "${apt[@]}" source "$package=$version") >>"$dir/fetch.log" 2>&1 || return 1
  header="$(find "$dir/src" -mindepth 2 -maxdepth 2 -name httplib.h | head -n 1)"
  [ -n "$header" ] && grep -q "CPPHTTPLIB_VERSION \"${version%%+*}\"" "$header" || return 1
  mkdir -p "$dir/include"
  cp "$header" "$dir/include/httplib.h"
  echo "$package $version" >"$dir/include/VERSION"
  rm -rf "$dir/apt" "$dir/src"
}

httplib_source="${VEXILO_HTTPLIB_SOURCE:-}"
httplib_note=""
if [[ " ${targets[*]} " == *" form "* ]] && [ -z "$httplib_source" ]; then
  if fetch_httplib; then
    httplib_source="$out/httplib/include"
  else
    httplib_note=" (httplib not instrumented: see $out/httplib/fetch.log)"
    echo "could not fetch cpp-httplib's source: the form target links the installed library," \
      "and the fuzzer does not see the parser's branches" >&2
  fi
fi

# Build output is shown only when the build fails.
quiet() { local log; log="$("$@" 2>&1)" || { printf '%s\n' "$log" >&2; echo "failed: $*" >&2; exit 1; }; }
quiet cmake -S "$root/bench/fuzz" -B "$out/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE= -DVEXILO_HTTPLIB_SOURCE="$httplib_source"
quiet ninja -C "$out/build" -j "${VEXILO_BUILD_JOBS:-2}" "${targets[@]/%/_fuzz}"

# Seeds: valid inputs of each kind, from which the mutations start. Called as seed_<target>.
seed_compress() {
  if [ -d "$testdata" ]; then
    cp -f "$testdata"/pngsuite/*.png "$testdata"/exif-orientation/*.jpg "$1/" 2>/dev/null || true
    chmod -R u+w "$1"
  else
    echo "no test images at $testdata: compress starts from its corpus alone" >&2
  fi
}

# Byte 0 sets the read size (see form_fuzz.cpp), then headers, an empty line, the body.
seed_form() {
  local crlf=$'\r\n' part
  part="--xYz${crlf}Content-Disposition: form-data; name=\"http_proxy\"${crlf}${crlf}http://127.0.0.1:1080${crlf}"
  part+="--xYz${crlf}Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"${crlf}"
  part+="Content-Type: image/png${crlf}${crlf}PNG data${crlf}--xYz--${crlf}"
  printf '\xff%s\r\n\r\n%s' "Content-Type: multipart/form-data; boundary=xYz" "$part" >"$1/multipart"
  printf '\x05%s\r\n\r\n%s' "Content-Type: multipart/form-data; boundary=\"xYz\"" "$part" >"$1/multipart-small-reads"
  printf '\x10%s\r\n%s\r\n\r\n%x\r\n%s\r\n0\r\n\r\n' "Content-Type: multipart/form-data; boundary=xYz" \
    "Transfer-Encoding: chunked" "${#part}" "$part" >"$1/multipart-chunked"
  local urls="urls=https%3A%2F%2Fexample.com%2Fa.png%0Ahttps%3A%2F%2Fexample.com%2Fb.jpg&name=a+b&empty=&flag"
  printf '\x7f%s\r\n\r\n%s' "Content-Type: application/x-www-form-urlencoded" "$urls" >"$1/urlencoded"
  printf '\x20\r\n\r\n%s' "$urls" >"$1/untyped"
  { printf '\xff%s\r\n%s\r\n\r\n' "Content-Type: application/x-www-form-urlencoded" "Content-Encoding: gzip"
    printf '%s' "$urls" | gzip -c; } >"$1/urlencoded-gzip"
}

seed_config() {
  cp -f "$root/data/config.simple.toml" "$1/simple.toml"
  cat >"$1/full.toml" <<'TOML'
http_proxy = "socks5://127.0.0.1:1080"
[API]
api = "https://img.example.com/api/upload"
UID = "1234"
token = 'abc\def'
[compress]
mode = "copy"
[links]
template = """![{name}]({url})"""
[links.extra]
sizes = [1, 2.5, true, 1979-05-27T07:32:00Z, { a = 1 }]
when = 07:32:00
TOML
}

seed_answer() {
  printf '%s' '{"code":200,"msg":"success","data":{"relative_path":"2024/05/a.png","url":"https://img.example.com/i/a.png","thumbnail_url":"https://img.example.com/t/a.png","image_width":1920,"image_height":1080.7,"client_name":"vexilo","imgid":"a1b2","delete":"https://img.example.com/d/a1b2"}}' >"$1/success"
  printf '%s' '{"code":403,"msg":"token invalid","data":""}' >"$1/refused"
}

# Byte 0 is the Content-Type's length, the URL follows it.
seed_download() {
  printf '\x0a%s%s' "image/jpeg" "https://example.com/photos/IMG_0001.JPG?size=large" >"$1/named"
  printf '\x09%s%s' "image/png" "https://example.com/render?id=7" >"$1/unnamed"
  printf '\x18%s%s' "image/webp; charset=utf-8" "https://example.com/%E4%B8%AD/$(printf 'n%.0s' {1..250}).jpeg" >"$1/long"
}

# Inputs as large as the kind needs; the compress cap allows ~100 MP from a mutated header,
# a few hundred megabytes, so its memory limit sits above that.
flags_for() {
  case "$1" in
    compress) echo "-max_len=524288 -rss_limit_mb=4096 -timeout=30" ;;
    form) echo "-max_len=32768 -timeout=10" ;;
    config | answer) echo "-max_len=16384 -timeout=10" ;;
    download) echo "-max_len=4096 -timeout=10" ;;
  esac
}

# One line from the run's log: executions, rate, coverage (edges), features, corpus, crashes;
# then any counts the target printed at exit.
summarize() {
  python3 - "$@" <<'PY'
import re, sys
target, log, artifacts, note = sys.argv[1], sys.argv[2], sys.argv[3:-1], sys.argv[-1]
text = open(log, errors="replace").read()
stat = lambda name: (re.findall(rf"stat::{name}:\s*(\d+)", text) or ["?"])[-1]
status = re.findall(r"#\d+\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/(\S+)", text)
cov, ft, corp, corp_size = status[-1] if status else ("?",) * 4
found = ", ".join(artifacts) if artifacts else "none"
print(f"{target:9} runs {stat('number_of_executed_units'):>9}  exec/s {stat('average_exec_per_sec'):>6}  "
      f"cov {cov:>5}  ft {ft:>6}  corpus {corp} ({corp_size})  new {stat('new_units_added'):>4}  "
      f"peak {stat('peak_rss_mb')} MB  crashes: {found}{note}")
# What a target reports at exit beside crashes (see form_fuzz.cpp).
for line in re.findall(rf"^{target}_fuzz: (\d+ .*)$", text, re.M):
    print(f"{'':10}{line}")
PY
}

failed=0
summaries=()
for target in "${targets[@]}"; do
  dir="$out/$target"
  mkdir -p "$dir/corpus" "$dir/seed"
  "seed_$target" "$dir/seed"
  stamp="$dir/.started"
  : >"$stamp"
  dict=()
  [ -f "$root/bench/fuzz/$target.dict" ] && dict=(-dict="$root/bench/fuzz/$target.dict")
  echo "== $target: ${seconds}s" >&2
  status=0
  # shellcheck disable=SC2046
  (cd "$dir" && "$out/build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/" "${dict[@]}" $(flags_for "$target") "${extra_flags[@]}" corpus seed) \
    >"$dir/last-run.log" 2>&1 || status=$?
  artifacts=()
  while IFS= read -r file; do artifacts+=("$(basename "$file")"); done < <(
    find "$dir" -maxdepth 1 -newer "$stamp" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  note=""
  [ "$target" = form ] && note="$httplib_note"
  if [ "$status" -ne 0 ]; then
    failed=1
    [ ${#artifacts[@]} -gt 0 ] || note+=" (exit status $status, see $dir/last-run.log)"
  fi
  summaries+=("$(summarize "$target" "$dir/last-run.log" "${artifacts[@]}" "$note")")
  echo "${summaries[-1]}" >&2
done

echo
echo "libFuzzer, ${seconds}s per target (logs and findings in $out/<target>/):"
printf '%s\n' "${summaries[@]}"
exit "$failed"
