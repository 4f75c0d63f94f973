#!/usr/bin/env bash
# Installs the Debian package, starts the client as a fresh unprivileged user on a private X
# display, and removes the package again: tests/package/install.test.sh DEB
# The window must appear, the API answer on 127.0.0.1:11280, the data land in the user's
# ~/.local/share/vexilo-client with owner-only live files, and removal leave that folder alone.
# Needs root and apt; skips with a message elsewhere.
set -euo pipefail
deb=$(realpath "${1:?usage: install.test.sh DEB}")

skip() {
  echo "SKIP package install test: $*"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "it installs a package and adds a user, so it runs as root only"
command -v apt-get >/dev/null 2>&1 || skip "apt-get is not available"
for tool in Xvfb xdotool curl useradd runuser; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not available"
done
if dpkg-query -W -f='${Status}' vexilo-client 2>/dev/null | grep -q "install ok installed"; then
  skip "vexilo-client is already installed here, and this test would replace and then remove it"
fi
if ss -ltn 2>/dev/null | grep -q '127.0.0.1:11280 \|\*:11280 \|0.0.0.0:11280 '; then
  echo "FAIL: port 11280 is already in use" >&2
  exit 1
fi

work=$(mktemp -d /tmp/vexilo-package-test.XXXXXX)
chmod 755 "$work"
user="vxpkg$$"
home="$work/home"
display=""
xvfb=""
client=""
installed=""
cleanup() {
  [ -n "$client" ] && kill -KILL "$client" 2>/dev/null || true
  # What the test user still runs after a failure (the browser engine's helpers): all started here.
  if id "$user" >/dev/null 2>&1; then
    for pid in $(pgrep -u "$user" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  if [ -n "$installed" ]; then
    apt-get -o DPkg::Lock::Timeout=600 remove -y -qq vexilo-client >/dev/null 2>&1 || true
  fi
  id "$user" >/dev/null 2>&1 && userdel "$user" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/client.log" ] && sed 's/^/  client: /' "$work/client.log" >&2
  exit 1
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}

# Another developer may hold the package manager's lock: wait for it rather than fail.
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$deb" >"$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log" >&2; fail "apt-get install"; }
installed=yes
[ -x /usr/bin/vexilo-client ] || fail "/usr/bin/vexilo-client is missing after installation"

useradd --create-home --home-dir "$home" --shell /bin/sh "$user"
before=$(find "$home" -printf '%P %m\n' | sort)

for n in $(seq 91 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    display=":$n"
    break
  fi
done
[ -n "$display" ] || fail "no free X display number"
# Access control is off so the test user may use the display; it listens on a local socket only.
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
xvfb=$!
wait_for 10 test -e "/tmp/.X11-unix/X${display#:}" || fail "Xvfb did not start"

# Started as the user would from the menu: a clean environment with their HOME and a UTF-8
# locale, as a desktop session has. The locale is not Chinese, so the window is in English.
(cd "$home" && runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 \
  PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$display" vexilo-client >"$work/client.log" 2>&1) &
wait_for 20 pgrep -u "$user" -x vexilo-client || fail "the client did not start"
client=$(pgrep -u "$user" -x vexilo-client)

# xdotool reads window names through the locale.
window_names() {
  local id
  for id in $(env DISPLAY="$display" xdotool search --name . 2>/dev/null); do
    env LC_ALL=C.UTF-8 DISPLAY="$display" xdotool getwindowname "$id"
  done
}
wait_for 60 env LC_ALL=C.UTF-8 DISPLAY="$display" xdotool search --name "Vexilo Client - " ||
  fail "no window named Vexilo Client; the windows: $(window_names | tr '\n' ';')"
answer() { curl -sf --max-time 5 http://127.0.0.1:11280/api/get/config | grep -q '"code":200'; }
wait_for 30 answer || fail "the API does not answer on 127.0.0.1:11280"

data="$home/.local/share/vexilo-client"
for file in data/config.toml data/db/vexilo.db3; do
  [ -f "$data/$file" ] || fail "$data/$file is missing"
  [ "$(stat -c '%a %U' "$data/$file")" = "600 $user" ] || fail "$file: $(stat -c '%a %U' "$data/$file")"
done
for folder in . data data/db logs; do
  [ "$(stat -c '%a %U' "$data/$folder")" = "700 $user" ] || fail "$folder: $(stat -c '%a %U' "$data/$folder")"
done

kill -TERM "$client"
wait_for 10 sh -c "! kill -0 $client" || fail "the client did not end on SIGTERM"
client=""
# The browser engine's helper processes end with it; the home folder is still until they have.
wait_for 10 sh -c "! pgrep -u $user >/dev/null" || fail "processes of $user outlive the client"

after_run=$(find "$home" -printf '%P %m %s %T@\n' | sort)
apt-get -o DPkg::Lock::Timeout=600 remove -y -qq vexilo-client >"$work/apt-remove.log" 2>&1 ||
  { cat "$work/apt-remove.log" >&2; fail "apt-get remove"; }
installed=""
[ ! -e /usr/bin/vexilo-client ] || fail "/usr/bin/vexilo-client is still there after removal"
after_remove=$(find "$home" -printf '%P %m %s %T@\n' | sort)
[ "$after_remove" = "$after_run" ] ||
  fail "removal changed the home folder: $(diff <(echo "$after_run") <(echo "$after_remove") || true)"
[ "$before" != "$after_run" ] || fail "the home folder was never written"
echo "package install: ok"
