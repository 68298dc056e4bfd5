#!/usr/bin/env bash
# Checks that each layer of the application includes only what lies below it: the core's runtime
# reaches neither the window (app/ui, app/window) nor the local link (app/link), and the platform
# only through platform/platform.h; the window reaches the core only through its handle and the
# View, never into app/runtime. Prints each include that goes the wrong way and fails when there
# is one.
set -uo pipefail
cd "$(dirname "$0")/.."

found=0
# check FOLDERS... -- PATTERN WHY: the includes of files below FOLDERS that match PATTERN.
check() {
  local folders=() pattern why
  while [ "$1" != -- ]; do
    folders+=("$1")
    shift
  done
  pattern=$2 why=$3
  local hits
  hits=$(grep -rnE --include='*.cpp' --include='*.h' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)" "${folders[@]}")
  if [ -n "$hits" ]; then
    while IFS= read -r hit; do echo "$hit  ($why)"; done <<<"$hits"
    found=1
  fi
}

check app/runtime -- 'app/(ui|window)/' "the core's runtime reaches up into the window"
check app/runtime -- 'app/link/' "the core's runtime reaches up into the local link"
check app/runtime -- 'platform/(linux|x11)/' "the core's runtime goes around platform/platform.h"
check app/window app/ui -- 'app/runtime/' "the window reaches into the core's runtime"

if [ "$found" != 0 ]; then
  echo "includes go the wrong way between layers (see above)" >&2
  exit 1
fi
