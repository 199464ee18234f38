#!/usr/bin/env bash
# Runs the normal build's tests two at a time while stress-ng keeps every core busy: a test that
# waits a fixed time for something that should happen fails here first. Not part of the test
# command; run it after scripts/test.sh (or scripts/build.sh) has built build/.
#   scripts/test-under-load.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

[ -d build ] || { echo "test-under-load: build/ is not built yet (scripts/build.sh)" >&2; exit 2; }

workers=$(nproc)
stress-ng --cpu "$workers" --timeout 3600s --quiet &
hog=$!
trap 'kill $hog 2>/dev/null || true; wait $hog 2>/dev/null || true' EXIT
echo "test-under-load: stress-ng keeps $workers cores busy"

cd build
ctest -j2 --output-on-failure --timeout 600 "$@"
