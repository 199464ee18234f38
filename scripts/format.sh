#!/usr/bin/env bash
# Formats Tonvia's C++ sources with .clang-format. --check changes nothing and fails, listing
# the files that differ, when any would change (what CI runs).
#   scripts/format.sh [--check] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-19}
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.h' '*.cpp')
fi

if [ $check = 0 ]; then
  "$clang_format" -i "${files[@]}"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  "$clang_format" "$f" | cmp -s "$f" - || differ+=("$f")
done

if ((${#differ[@]})); then
  echo "format: these files differ from .clang-format (scripts/format.sh fixes them):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  for f in "${differ[@]:0:3}"; do "$clang_format" "$f" | diff -u "$f" - | head -20 >&2 || true; done
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
