#!/usr/bin/env bash
# The real window under Xvfb: starts the client without --headless, waits until its window
# shows the interface, saves a screenshot of the screen and closes the window, which must end
# the client with status 0.
# Usage: window.sh STAGE_DIR RESULTS_DIR   (port 11280 and display :95 must be free)
set -euo pipefail

stage="$(cd "$1" && pwd)"
results="$2"
display=":95"
shot="$results/window-upload.png"

for tool in Xvfb xdotool wmctrl import convert; do
  command -v "$tool" >/dev/null || { echo "not ok - window: $tool is missing (scripts/install-deps.sh --test)"; exit 1; }
done
if [ -e "/tmp/.X11-unix/X${display#:}" ] || [ -e "/tmp/.X${display#:}-lock" ]; then
  echo "not ok - window: display $display is in use"
  exit 1
fi

if (exec 3<>/dev/tcp/127.0.0.1/11280) 2>/dev/null; then
  echo "not ok - window: port 11280 is taken by another program"
  exit 1
fi

work="$(mktemp -d /tmp/vexilo-e2e-window.XXXXXX)"
xvfb_pid="" wm_pid="" client_pid=""
cleanup() {
  local status=$?
  for pid in $client_pid $wm_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $client_pid $wm_pid $xvfb_pid; do wait "$pid" 2>/dev/null || true; done
  if [ $status -ne 0 ]; then
    echo "--- window client output (tail) ---"
    tail -n 30 "$work/client.log" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "not ok - window: $*"
  exit 1
}

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.2; done
xdotool getmouselocation >/dev/null 2>&1 || fail "Xvfb did not start"
# A window manager answers wmctrl's polite close request.
if command -v openbox >/dev/null; then
  openbox >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  sleep 1
fi

app="$work/app"
mkdir -p "$app/data/db" "$app/logs"
cp "$stage/data/config.simple.toml" "$app/data/"
cp "$stage/data/db/vexilo_simple.db3" "$app/data/db/"
# The window follows the locale: English here, whatever the machine's, so its title is known.
title="Vexilo Client"
(cd "$app" && LANGUAGE=en VEXILO_INSTANCE_NAME="vexilo-e2e-window-$$" exec "$stage/vexilo-client" >"$work/client.log" 2>&1) &
client_pid=$!

window=""
for _ in $(seq 120); do
  window="$(xdotool search --name "$title" 2>/dev/null | head -n 1 || true)"
  [ -n "$window" ] && break
  kill -0 "$client_pid" 2>/dev/null || fail "the client ended before its window opened"
  sleep 0.5
done
[ -n "$window" ] || fail "no window named $title appeared"

# The page is drawn once the menu's background (#545c64) is on the screen, and it has loaded
# its task list from the API server once the access log shows the request answered.
has_menu() {
  local histogram
  histogram="$(convert "$1" -format %c histogram:info:-)"
  [[ "${histogram^^}" == *"#545C64"* ]]
}
colours=0
for _ in $(seq 60); do
  if grep -q '| 200 |.*GET .*"/api/task/list"' "$work/client.log" && import -window root "$work/screen.png" 2>/dev/null; then
    colours="$(convert "$work/screen.png" -format %k info:)"
    [ "$colours" -gt 50 ] && has_menu "$work/screen.png" && break
  fi
  sleep 1
done
# Let the table's loading overlay fade out before the picture that is kept.
sleep 2
import -window root "$work/screen.png" 2>/dev/null || true
mkdir -p "$results"
cp "$work/screen.png" "$shot" 2>/dev/null || true
grep -q '| 200 |.*GET .*"/api/task/list"' "$work/client.log" || fail "the page in the window did not load its task list"
colours="$(convert "$shot" -format %k info:)"
[ "$colours" -gt 50 ] || fail "the screen stays blank ($colours colours), see $shot"
has_menu "$shot" || fail "the window shows no menu, see $shot"
echo "ok - window: the interface is shown ($colours colours), screenshot $shot"

wmctrl -c "$title" || fail "wmctrl could not close the window"
for _ in $(seq 100); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$client_pid" 2>/dev/null && fail "the client still runs 20 s after its window was closed"
status=0
wait "$client_pid" || status=$?
client_pid=""
[ "$status" -eq 0 ] || fail "closing the window ended the client with status $status"
echo "ok - window: closing the window ended the client with status 0"
