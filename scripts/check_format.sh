#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says;
# names each file that is not, and how to mend it. Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
bad=()
while IFS= read -r -d '' f; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    bad+=("$f")
  fi
done < <(git ls-files -z -- '*.cpp' '*.h')
if [ "${#bad[@]}" -gt 0 ]; then
  printf 'not laid out as .clang-format says: %s\n' "${bad[@]}" >&2
  echo "mend with: clang-format -i ${bad[*]}" >&2
  exit 1
fi
echo "check_format: every C++ file is laid out as .clang-format says"
