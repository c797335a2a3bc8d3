#!/usr/bin/env bash
# Formats every tracked C++ file with the repository's .clang-format (Debian's
# clang-format), or with --check lists the files it would change and fails.
#   scripts/format.sh           rewrite in place (`make format`)
#   scripts/format.sh --check   change nothing; exit 1 on any unformatted file
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.cc' '*.h')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = --check ]; then
  bad=$("$CLANG_FORMAT" --dry-run "${files[@]}" 2>&1 | grep -oE '^[^:]+\.(cc|h):' | sort -u | tr -d ':' || true)
  if [ -n "$bad" ]; then
    echo "not formatted as .clang-format says (run make format):"
    printf '  %s\n' $bad
    exit 1
  fi
  echo "${#files[@]} files formatted"
else
  "$CLANG_FORMAT" -i "${files[@]}"
fi
