#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it from the working folder run/.
# A development image host starts alongside on 127.0.0.1:11281, and the first run points the
# client's settings at it, so a scanned folder goes all the way to uploaded links.
# Without a display the client serves its interface at http://localhost:11280/ instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DVEXILO_SANITIZE=OFF -DVEXILO_BUILD_TESTS=OFF -DVEXILO_PACKAGE=OFF

work="$root/run"
mkdir -p "$work/data/db" "$work/logs" "$work/devhost-storage"
cp build/stage/data/config.simple.toml "$work/data/config.simple.toml"
cp build/stage/data/db/vexilo_simple.db3 "$work/data/db/vexilo_simple.db3"

# The development host's credentials: made once, kept in run/devhost.env.
random_id() {
  # head closes the pipe after 32 characters; tr's broken pipe is expected there.
  LC_ALL=C tr -dc 'a-zA-Z0-9' </dev/urandom 2>/dev/null | head -c 32 || true
}
if [ ! -f "$work/devhost.env" ]; then
  uid=$(random_id)
  token=$(random_id)
  umask 077
  printf 'DEVHOST_UID=%s\nDEVHOST_TOKEN=%s\n' "$uid" "$token" >"$work/devhost.env"
fi
# shellcheck disable=SC1091
. "$work/devhost.env"
if [ ! -f "$work/data/config.toml" ]; then
  umask 077
  cat >"$work/data/config.toml" <<TOML
http_proxy = ""

[api]
api = "http://127.0.0.1:11281/api/v1/upload"
uid = "$DEVHOST_UID"
token = "$DEVHOST_TOKEN"
TOML
fi

"$root/build/stage/vexilo-devhost" --listen 127.0.0.1:11281 --storage "$work/devhost-storage" \
  --uid "$DEVHOST_UID" --token "$DEVHOST_TOKEN" &
devhost=$!
trap 'kill "$devhost" 2>/dev/null || true' EXIT

cd "$work"
"$root/build/stage/vexilo-client" "$@"
