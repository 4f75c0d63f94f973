#!/usr/bin/env bash
# Checks what the Debian package holds and declares: tests/package/contents.test.sh DEB
# The files and their modes, the control fields (the computed library dependencies and the CJK
# font among them), no maintainer script but CPack's ldconfig call, and the launcher and
# metadata under their validators.
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=${1:?usage: contents.test.sh DEB}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n 's/.*kVersion = "\([0-9.]*\)".*/\1/p' src/base/version.h)
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "vexilo-client_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

# "mode owner path[ -> target]" per entry.
listing=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }')
expect_entry() {
  grep -qxF -- "$1" <<<"$listing" || fail "missing entry: $1"
}
expect_entry "lrwxrwxrwx root/root ./usr/bin/vexilo-client -> ../lib/vexilo-client/vexilo-client"
expect_entry "-rwxr-xr-x root/root ./usr/lib/vexilo-client/vexilo-client"
expect_entry "-rw-r--r-- root/root ./usr/lib/vexilo-client/libvexilo-window.so"
for file in share/vexilo-client/config.simple.toml share/vexilo-client/vexilo_simple.db3 \
  share/applications/vexilo-client.desktop share/metainfo/vexilo-client.metainfo.xml \
  share/doc/vexilo-client/copyright share/icons/hicolor/scalable/apps/vexilo-client.svg; do
  expect_entry "-rw-r--r-- root/root ./usr/$file"
done
for size in 16 24 32 48 64 128 256; do
  expect_entry "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/vexilo-client.png"
done
# Everything lies under /usr: nothing in /etc, nothing in a home folder.
outside=$(awk '{ print $3 }' <<<"$listing" | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] || fail "entries outside /usr: $outside"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vexilo-client ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
for name in Maintainer Section Priority Description; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
depends=$(field Depends)
for wanted in libgtk-3-0 libwebkit2gtk-4.1 libsqlite3 libcurl fonts-wqy-microhei; do
  grep -q "$wanted" <<<"$depends" || fail "Depends lacks $wanted: $depends"
done
# Removing the package must leave the users' data alone: no script runs at install or removal
# but the ldconfig call CPack adds for the window module under /usr/lib (harmless: it reads
# the library folders and touches no home).
controls=$(mktemp -d)
dpkg-deb -e "$deb" "$controls"
for script in preinst prerm; do
  [ ! -e "$controls/$script" ] || fail "maintainer script $script"
done
for script in postinst postrm; do
  [ -e "$controls/$script" ] || continue
  commands=$(grep -vE '^\s*(#|$|set -e$|if \[ "\$1" = "(configure|remove)" \]; then$|fi$)' "$controls/$script" | tr -d '\t ')
  [ "$commands" = ldconfig ] || fail "maintainer script $script does more than ldconfig: $commands"
done
rm -rf "$controls"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
desktop-file-validate "$tree/usr/share/applications/vexilo-client.desktop" || fail "desktop-file-validate"
grep -qx 'Name=Vexilo Client' "$tree/usr/share/applications/vexilo-client.desktop" || fail "launcher name"
grep -qx 'Name\[zh_CN\]=Vexilo客户端' "$tree/usr/share/applications/vexilo-client.desktop" || fail "Chinese launcher name"
# The launcher's name is vexilo-client.desktop, and AppStream wants the component id to match
# it; its wish for a reverse-DNS id is therefore shown as a note rather than a warning.
appstreamcli validate --no-net --override=cid-desktopapp-is-not-rdns=info \
  "$tree/usr/share/metainfo/vexilo-client.metainfo.xml" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$tree/usr/share/metainfo/vexilo-client.metainfo.xml" ||
  fail "metainfo release is not $version"
for size in 16 24 32 48 64 128 256; do
  file "$tree/usr/share/icons/hicolor/${size}x${size}/apps/vexilo-client.png" |
    grep -q "PNG image data, $size x $size" || fail "icon ${size}x${size} has the wrong size"
done
head -1 "$tree/usr/share/doc/vexilo-client/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' || fail "copyright format"
# Every npm package whose code lands in the interface's bundle has its licence in the copyright
# file: the bundle's source map names them.
if [ -d frontend/node_modules ]; then
  (cd frontend && npx vite build --sourcemap --outDir "$tree/bundle" --emptyOutDir >/dev/null 2>&1) ||
    fail "the interface does not build with a source map"
  bundled=$(node -e '
    const fs = require("fs"), names = new Set();
    for (const f of fs.readdirSync(process.argv[1]).filter((f) => f.endsWith(".map"))) {
      for (const source of JSON.parse(fs.readFileSync(process.argv[1] + "/" + f)).sources) {
        const m = source.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
        if (m) names.add(m[1]);
      }
    }
    console.log([...names].join("\n"));' "$tree/bundle/assets")
  [ -n "$bundled" ] || fail "no npm package found in the bundle's source map"
  for name in $bundled; do
    scope=${name%%/*}
    grep -qE "^Files:.* frontend/node_modules/($name|$scope)/\*" <(sed 's/^Files:/Files: /' "$tree/usr/share/doc/vexilo-client/copyright") ||
      fail "the copyright file does not cover $name, which is in the bundle"
  done
fi
cmp -s "$tree/usr/share/vexilo-client/config.simple.toml" data/config.simple.toml || fail "settings template differs"
[ "$(head -c 15 "$tree/usr/share/vexilo-client/vexilo_simple.db3")" = "SQLite format 3" ] || fail "database template"

if [ $failures -gt 0 ]; then
  echo "package contents: $failures failure(s)" >&2
  exit 1
fi
echo "package contents: ok"
