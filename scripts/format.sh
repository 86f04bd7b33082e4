#!/usr/bin/env bash
# Formats every C++ file of the repository with clang-format 14 and the rules in .clang-format.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; list the files that differ and exit 1 when any does
# The test command runs the check, so a difference fails it (the same layout on every machine needs the
# same clang-format version: Debian 12's clang-format 14).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z "$formatter" ]]; then
  echo "clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')
if ((check)); then
  differing=()
  for file in "${files[@]}"; do
    if ! "$formatter" --style=file "$file" | cmp -s - "$file"; then
      differing+=("$file")
    fi
  done
  if ((${#differing[@]})); then
    printf 'Not formatted (run scripts/format.sh):\n' >&2
    printf '  %s\n' "${differing[@]}" >&2
    exit 1
  fi
  echo "Formatting: ${#files[@]} files checked, all formatted."
else
  "$formatter" --style=file -i "${files[@]}"
fi
