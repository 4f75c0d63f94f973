#!/usr/bin/env bash
# Installs what is missing, builds the client with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test: the C++ suites (ctest), the interface's unit tests (Vitest) and the
# end-to-end tests in Chromium against the real program; then builds the Debian package and checks
# its contents and (as root) its installation, start as a fresh user and removal.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXILO_SANITIZE=ON -DVEXILO_BUILD_TESTS=ON

status=0
# The tests that start the whole program share port 11280, so ctest runs one test at a time.
TZ=Europe/Berlin ctest --test-dir build-test --output-on-failure || status=1

(cd frontend && npm test) || status=1

if [ -f frontend/e2e/run.sh ]; then
  VEXILO_BUILD_DIR="$(pwd)/build-test" bash frontend/e2e/run.sh || status=1
fi
# A separate release build (about 8 to 10 minutes on two cores), shared by both package tests.
if bash scripts/package.sh; then
  debs=(build/vexilo-client_*.deb)
  bash tests/package/contents.test.sh "${debs[0]}" || status=1
  bash tests/package/install.test.sh "${debs[0]}" || status=1
else
  status=1
fi
exit $status
