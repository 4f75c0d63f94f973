#!/usr/bin/env bash
# Builds the page and prints the bytes of its scripts and stylesheet as served (raw) and
# gzipped (gzip -9): npm run size. Each script, the main one (index-*.js) being the largest,
# should stay at or below 600 kB raw.
set -euo pipefail
cd "$(dirname "$0")/.."
nice -n 10 npx vite build --logLevel warn
status=0
for file in dist/assets/*.js dist/assets/*.css; do
  raw=$(wc -c <"$file")
  gz=$(gzip -9c "$file" | wc -c)
  printf '%-40s raw %7d B  gzip %7d B\n' "$(basename "$file")" "$raw" "$gz"
  if [[ $file == *.js ]] && ((raw > 600000)); then
    echo "the script is over 600000 B" >&2
    status=1
  fi
done
exit $status
