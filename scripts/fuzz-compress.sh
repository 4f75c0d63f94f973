#!/usr/bin/env bash
# Fuzzes CompressImage's decode path: the compress target of scripts/fuzz.sh, kept under its
# old name. Its corpus and findings are in build-fuzz/compress/.
# Usage: scripts/fuzz-compress.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail
seconds="${1:-60}"
shift || true
exec bash "$(dirname "$0")/fuzz.sh" "$seconds" compress -- "$@"
