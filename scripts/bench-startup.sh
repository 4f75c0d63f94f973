#!/usr/bin/env bash
# Start-up of the client on a private Xvfb display, beside an empty WebKitGTK window (a GTK
# window holding a WebKitWebView on about:blank, bench/tools/empty_webview.c) as the floor:
# - window shown: from exec until the screen is no longer plain black (the window is mapped
#   and its background drawn); first paint: until the screen holds more than 16 distinct
#   colours (the page's text is drawn). bench/tools/first_paint.c reads the whole screen
#   whenever the X server reports a change (DAMAGE), so its resolution is a few ms. Beside
#   them, the first paint of the simplest page with text in the same engine settings as the
#   client's: what any page costs before its text is drawn;
# - API first answer: from exec until GET /api/task/list first answers 200
#   (bench/tools/first_answer.c tries to connect every millisecond, and a connection waits in
#   the listen queue once the server listens), with the window and headless, beside the
#   development image host's first answer (a cpp-httplib server without a window or
#   database, from the same build) as the floor;
# - resident memory 5 s after start: VmRSS summed over the process and its descendants
#   (WebKit's web and network processes), with the window and headless.
# Medians of five runs; ratios per run to the floor (the headless start for the API answer).
#
# The client uses the fixed port 11280, which must be free (waits up to a minute).
# Needs: scripts/install-deps.sh --bench. Usage: scripts/bench-startup.sh [build-folder]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-bench}")"
runs=5
settle=5
paint_colours=16
# shellcheck source=bench/tools/bench-lib.sh source-path=SCRIPTDIR/..
. "$root/bench/tools/bench-lib.sh"

need_tools Xvfb gcc pkg-config python3 ss
build_targets vexilo-client vexilo-window vexilo-stage vexilo-devhost

tools="$build/bench-tools"
mkdir -p "$tools"
compile() {
  local name="$1"; shift
  if [ ! "$tools/$name" -nt "$root/bench/tools/$name.c" ]; then
    local flags=()
    [ $# -eq 0 ] || read -r -a flags <<<"$(pkg-config --cflags --libs "$@")"
    gcc -O2 -Wall -Wextra -o "$tools/$name" "$root/bench/tools/$name.c" "${flags[@]}"
  fi
}
compile first_paint x11 xdamage
compile first_answer
compile empty_webview gtk+-3.0 webkit2gtk-4.1

work="$(mktemp -d "${TMPDIR:-/tmp}/vexilo-bench-startup.XXXXXX")"
xvfb_pid="" program_pid=""
cleanup() {
  stop_program
  stop_pid "$xvfb_pid"
  rm -rf "$work"
}

# Stops the program started last and whatever it started (WebKit's processes end with it,
# but are not left behind if they don't).
stop_program() {
  local pids pid
  [ -n "$program_pid" ] || return 0
  pids="$(process_tree "$program_pid")"
  stop_pid "$program_pid"
  for pid in $pids; do
    [ "$pid" = "$program_pid" ] || stop_pid "$pid"
  done
  program_pid=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display of our own (Xvfb picks a free number); a plain black root (-br) for the watcher.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -br -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < 100; i++)); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"
# Both programs alike: no accessibility bus (none runs here), no session bus to find.
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

run="$work/run"
mkdir -p "$run/data/db" "$run/logs"
cp "$build/stage/data/config.simple.toml" "$run/data/"
cp "$build/stage/data/db/vexilo_simple.db3" "$run/data/db/"

now_ns() { date +%s%N; }
ms_since() { python3 -c 'import sys; print(f"{(int(sys.argv[2]) - int(sys.argv[1])) / 1e6:.1f}")' "$1" "$2"; }

# Starts the client (with "window" on the display, else headless) and sets program_pid and
# started (the moment of the exec, in ns).
start_client() {
  wait_port_free "$VEXILO_API_PORT"
  local args=()
  [ "$1" = window ] || args=(--headless)
  started="$(now_ns)"
  if [ "$1" = window ]; then
    (cd "$run" && DISPLAY="$display" VEXILO_INSTANCE_NAME=vexilo-bench exec "$build/stage/vexilo-client" \
      >/dev/null 2>>"$work/client.err") &
  else
    # --headless: no window even with the display named, and no extra program in between.
    (cd "$run" && VEXILO_INSTANCE_NAME=vexilo-bench exec "$build/stage/vexilo-client" "${args[@]}" \
      >/dev/null 2>>"$work/client.err") &
  fi
  program_pid=$!
}

# The development host on a free port of its own; sets program_pid, started and host_port.
start_devhost() {
  local port
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  host_port="$port"
  started="$(now_ns)"
  "$build/stage/vexilo-devhost" --listen "127.0.0.1:$port" --storage "$work/store" --uid bench --token "bench-$RANDOM" \
    >/dev/null 2>>"$work/devhost.err" &
  program_pid=$!
}

# Milliseconds from the start to the development host's first answer, whatever its status.
devhost_first_answer() {
  local ms
  ms="$("$tools/first_answer" "$started" "$host_port" /i/none.jpg 30000)" ||
    { tail -5 "$work/devhost.err" >&2; echo "vexilo-devhost did not answer within 30 s" >&2; exit 1; }
  echo "$ms"
}

# With an argument, the floor window shows that HTML text instead of about:blank.
start_floor() {
  started="$(now_ns)"
  DISPLAY="$display" "$tools/empty_webview" "$@" >/dev/null 2>>"$work/floor.err" &
  program_pid=$!
}
# The simplest page with text: what any page's first paint costs in this engine.
text_page='<html><body style="font-family: sans-serif"><h1>Vexilo客户端</h1><p>上传 · 设置 · Upload</p></body></html>'

# Milliseconds from the start to the first 200 of the task list, which must come from our client.
api_first_answer() {
  local ms
  ms="$("$tools/first_answer" "$started" "$VEXILO_API_PORT" /api/task/list 30000 200)" ||
    { tail -5 "$work/client.err" >&2; echo "the API did not answer 200 within 30 s" >&2; exit 1; }
  listens_on "$program_pid" "$VEXILO_API_PORT" ||
    { echo "another program answered on port $VEXILO_API_PORT: benchmark aborted" >&2; exit 1; }
  echo "$ms"
}

# "SHOWN PAINT" in ms after the start (COLOURS 0: the window shown only).
screen_times() {
  local times
  times="$(DISPLAY="$display" "$tools/first_paint" "$started" 30000 "$1")"
  case "$times" in
    -1.0*) echo "no window appeared within 30 s" >&2; exit 1 ;;
    *" -1.0") [ "$1" = 0 ] || { echo "the window showed no content within 30 s" >&2; exit 1; } ;;
  esac
  echo "$times"
}

# Resident memory once start-up has settled, in KiB.
settled_rss() {
  local waited=$(( ($(now_ns) - started) / 1000000 ))
  [ "$waited" -lt $((settle * 1000)) ] && sleep "$(python3 -c "print(($settle * 1000 - $waited) / 1000)")"
  local rss names
  read -r rss names <<<"$(tree_rss_kib "$program_pid")"
  echo "rss $rss processes $names" >>"$work/processes.txt"
  echo "$rss"
}

# Warm-up, not counted: creates the client's settings and database from the templates and
# brings both programs' libraries into the page cache.
start_floor; screen_times 0 >/dev/null; stop_program
start_client window; screen_times "$paint_colours" >/dev/null; stop_program

: >"$work/results.txt"
for ((r = 1; r <= runs; r++)); do
  start_floor
  floor_shown="$(screen_times 0)"; floor_shown="${floor_shown%% *}"
  floor_rss="$(settled_rss)"
  stop_program

  start_floor "$text_page"
  read -r _ text_paint <<<"$(screen_times "$paint_colours")"
  stop_program

  start_devhost
  devhost_api="$(devhost_first_answer)"
  stop_program

  start_client headless
  headless_api="$(api_first_answer)"
  headless_rss="$(settled_rss)"
  stop_program

  start_client window
  window_api="$(api_first_answer)"
  window_rss="$(settled_rss)"
  stop_program

  # Watching the screen and polling the API are kept to separate starts, so neither slows
  # the other's figure.
  start_client window
  read -r window_shown window_paint <<<"$(screen_times "$paint_colours")"
  listens_on "$program_pid" "$VEXILO_API_PORT" ||
    { echo "the windowed client did not serve port $VEXILO_API_PORT: benchmark aborted" >&2; exit 1; }
  stop_program

  echo "$floor_shown $floor_rss $headless_api $headless_rss $window_api $window_rss $window_shown $window_paint $devhost_api $text_paint" \
    >>"$work/results.txt"
done

python3 - "$work/results.txt" "$runs" "$(sort "$work/processes.txt" | awk '{print $4}' | sort -u | paste -sd' ')" <<'PY'
import statistics, sys
rows = [[float(x) for x in line.split()] for line in open(sys.argv[1])]
runs, processes = sys.argv[2], sys.argv[3]
FLOOR_SHOWN, FLOOR_RSS, HL_API, HL_RSS, WIN_API, WIN_RSS, WIN_SHOWN, WIN_PAINT, HOST_API, TEXT_PAINT = range(10)
med = statistics.median
value = lambda i: med(r[i] for r in rows)
ratio = lambda i, base: med(r[i] / r[base] for r in rows)
print(f"medians of {runs} runs; ratios: median over the runs of this / its baseline of the same run")
print(f"{'':48}{'ms':>9}{'ratio':>8}   baseline")
print(f"{'empty WebKitGTK window (floor): window shown':48}{value(FLOOR_SHOWN):9.0f}{1:8.2f}")
print(f"{'simplest text page: first paint':48}{value(TEXT_PAINT):9.0f}{ratio(TEXT_PAINT, FLOOR_SHOWN):8.2f}   floor shown")
print(f"{'client: window shown':48}{value(WIN_SHOWN):9.0f}{ratio(WIN_SHOWN, FLOOR_SHOWN):8.2f}   floor shown")
print(f"{'client: first paint (page text drawn)':48}{value(WIN_PAINT):9.0f}{ratio(WIN_PAINT, FLOOR_SHOWN):8.2f}   floor shown")
print(f"{'development host: first answer (floor)':48}{value(HOST_API):9.0f}{1:8.2f}")
print(f"{'client headless: API first answer':48}{value(HL_API):9.0f}{ratio(HL_API, HOST_API):8.2f}   development host")
print(f"{'client with window: API first answer':48}{value(WIN_API):9.0f}{ratio(WIN_API, HL_API):8.2f}   headless")
print()
print(f"{'resident memory 5 s after start':48}{'MiB':>9}{'ratio':>8}")
print(f"{'empty WebKitGTK window (floor), all processes':48}{value(FLOOR_RSS) / 1024:9.1f}{1:8.2f}")
print(f"{'client with window, all processes':48}{value(WIN_RSS) / 1024:9.1f}{ratio(WIN_RSS, FLOOR_RSS):8.2f}   floor")
print(f"{'client headless (back end idle)':48}{value(HL_RSS) / 1024:9.1f}{ratio(HL_RSS, FLOOR_RSS):8.2f}   floor")
print(f"processes counted: {processes}")
PY
