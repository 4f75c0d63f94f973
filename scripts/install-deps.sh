#!/usr/bin/env bash
# Installs the Debian packages the client needs to build, run and test.
# Only packages that are missing are installed, so a prepared machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 libtomlplusplus-dev nlohmann-json3-dev libcpp-httplib-dev
  libcurl4-openssl-dev libssl-dev libturbojpeg0-dev libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev libdeflate-dev
  libexiv2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-wqy-microhei
  librsvg2-bin file dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)
if [ "${1:-}" = "--test" ]; then
  packages+=(xvfb x11-utils xdotool openbox wmctrl chromium tinyproxy imagemagick
    desktop-file-utils appstream curl dbus-daemon dbus-bin
    libimage-exiftool-perl acl)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk imagemagick libjpeg-turbo-progs clang libclang-rt-14-dev hyperfine xvfb curl iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  # node and npm may come from elsewhere on a prepared machine; a working binary is enough.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
