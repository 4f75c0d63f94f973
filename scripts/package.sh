#!/usr/bin/env bash
# Builds the Debian package: a release build with the interface, without tests, packed by CPack
# into build/vexilo-client_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DVEXILO_SANITIZE=OFF -DVEXILO_BUILD_TESTS=OFF \
  -DVEXILO_BUILD_FRONTEND=ON -DVEXILO_PACKAGE=ON
rm -f build/vexilo-client_*.deb
(cd build && cpack -G DEB)
ls build/vexilo-client_*.deb
