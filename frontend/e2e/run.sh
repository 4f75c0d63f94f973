#!/usr/bin/env bash
# End-to-end tests of the interface in Chromium against the real client in headless mode,
# the development image host and a loopback image source, then the real window under Xvfb.
#   VEXILO_BUILD_DIR   build folder with stage/ (default: build-test of the repository;
#                      when missing, build-e2e is built)
#   E2E_SKIP_WINDOW=1  leave out the window check
# Arguments, when given, are the test files to run instead of all of them.
# Screenshots go to frontend/test-results/. The client serves on port 11280: one run at a time.
set -euo pipefail

e2e_dir="$(cd "$(dirname "$0")" && pwd)"
frontend_dir="$(dirname "$e2e_dir")"
repo_dir="$(dirname "$frontend_dir")"
build_dir="${VEXILO_BUILD_DIR:-$repo_dir/build-test}"
if [ ! -x "$build_dir/stage/vexilo-client" ]; then
  build_dir="$repo_dir/build-e2e"
  if [ ! -x "$build_dir/stage/vexilo-client" ]; then
    echo "Building the client into $build_dir"
    bash "$repo_dir/scripts/build.sh" "$build_dir" -DVEXILO_SANITIZE=ON -DVEXILO_BUILD_TESTS=OFF
  fi
fi
stage="$build_dir/stage"
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=("$e2e_dir"/*.e2e.test.mjs)
results="$frontend_dir/test-results"
mkdir -p "$results"
rm -f "$results"/*.png

if [ ! -d "$frontend_dir/node_modules/playwright-core" ]; then
  (cd "$frontend_dir" && npm ci --no-audit --no-fund)
fi

# Local times on the page and in the client must agree.
export TZ="${TZ:-Europe/Berlin}"

work="$(mktemp -d /tmp/vexilo-e2e.XXXXXX)"
pids=()
client_pid=""
cleanup() {
  local status=$?
  for pid in $client_pid "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $client_pid "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ]; then
    echo "--- client output (tail) ---"
    tail -n 40 "$work/client.log" 2>/dev/null || true
    echo "--- error log (tail) ---"
    tail -n 20 "$work/app/logs/"* 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # wait_for SECONDS CMD...: polls CMD every 0.2 s
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/11280) 2>/dev/null; }
if ! port_free; then
  echo "port 11280 is taken: is another client or end-to-end run going?" >&2
  exit 1
fi

uid="e2eUid0123456789abcdefABCDEF4567"
token="e2eToken0123456789abcdefABCDEF45"

# Development image host.
devhost_port="$(free_port)"
"$stage/vexilo-devhost" --listen "127.0.0.1:$devhost_port" --storage "$work/devhost" \
  --uid "$uid" --token "$token" >"$work/devhost.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "listening" "$work/devhost.log" || { cat "$work/devhost.log"; exit 1; }
upload_url="http://127.0.0.1:$devhost_port/api/v1/upload"

# Loopback image source for the URL uploads.
node "$e2e_dir/image-server.mjs" "$work/image-port" >"$work/image-server.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/image-port" || { cat "$work/image-server.log"; exit 1; }
image_base="http://127.0.0.1:$(cat "$work/image-port")"

# The client's working folder: templates, settings pointing at the image host, and a database
# holding the tasks the upload view acts on.
app="$work/app"
mkdir -p "$app/data/db" "$app/logs"
cp "$stage/data/config.simple.toml" "$app/data/"
cp "$stage/data/db/vexilo_simple.db3" "$app/data/db/"
cp "$stage/data/db/vexilo_simple.db3" "$app/data/db/vexilo.db3"
cat >"$app/data/config.toml" <<EOF
http_proxy = ""

[api]
api = "$upload_url"
uid = "$uid"
token = "$token"
note = "kept"
EOF

pictures="$work/pictures"
node "$e2e_dir/images.mjs" "$pictures/holiday" 25 1
node "$e2e_dir/images.mjs" "$pictures/failed-once" 2 40
mkdir -p "$pictures/empty-folder"
now=$(date +%s)
old=$((now - 70 * 86400))
recent=$((now - 3600))
sqlite3 "$app/data/db/vexilo.db3" <<EOF
INSERT INTO vx_tasks (id, path, number, state, created_at, updated_at)
  VALUES (1, '$pictures/last-winter', 0, 0, $old, $old);
INSERT INTO vx_datas (task_id, full_path, state, size, created_at, updated_at)
  VALUES (1, '$pictures/last-winter/a.png', 2, 100, $old, $old);
INSERT INTO vx_tasks (id, path, number, state, created_at, updated_at)
  VALUES (2, '$pictures/failed-once', 0, 0, $recent, $recent);
INSERT INTO vx_datas (task_id, full_path, state, size, created_at, updated_at) VALUES
  (2, '$pictures/failed-once/img-01.png', 1, 100, $recent, $recent),
  (2, '$pictures/failed-once/img-02.png', 1, 100, $recent, $recent);
INSERT INTO vx_options (key, value, note, created_at, updated_at)
  VALUES ('api_info', '{"api":"$upload_url","uid":"$uid","token":"$token"}', '', $now, $now);
EOF

export VEXILO_INSTANCE_NAME="vexilo-e2e-$$"
(cd "$app" && exec "$stage/vexilo-client" --headless >"$work/client.log" 2>&1) &
client_pid=$!
wait_for 30 curl -sf -o /dev/null http://localhost:11280/ || { echo "the client did not serve its page"; exit 1; }
if ! curl -sf http://localhost:11280/ | grep -q 'src="/assets/index-'; then
  echo "the client in $build_dir serves no interface: build frontend/ and the client again" >&2
  exit 1
fi

status=0
E2E_RESULTS="$results" E2E_WORK="$work" E2E_APP="$app" E2E_PICTURES="$pictures" \
  E2E_IMAGE_BASE="$image_base" E2E_UPLOAD_URL="$upload_url" E2E_UID="$uid" E2E_TOKEN="$token" \
  E2E_TASK_OLD_CREATED="$old" E2E_TASK_RECENT_CREATED="$recent" \
  node --test --test-concurrency=1 "${tests[@]}" || status=1

# The client ends with status 0 on SIGTERM.
kill -TERM "$client_pid"
client_status=0
wait "$client_pid" || client_status=$?
client_pid=""
if [ "$client_status" -ne 0 ]; then
  echo "not ok - the headless client ended with status $client_status on SIGTERM"
  status=1
else
  echo "ok - the headless client ended with status 0 on SIGTERM"
fi

if [ "${E2E_SKIP_WINDOW:-0}" != 1 ]; then
  bash "$e2e_dir/window.sh" "$stage" "$results" || status=1
fi

echo "screenshots in $results:"
ls "$results"
exit $status
