#!/usr/bin/env bash
# Installs the npm packages a tool folder's package-lock.json pins
# (tests/sbom: the SBOM tests' schema validator; tools/scan: the image
# scanner) into its node_modules, with `npm ci`: exactly the locked versions,
# no install scripts, optional packages left out. Idempotent: skipped when
# node_modules was installed from the same lock file.
#   npm-tools.sh DIR
set -euo pipefail
dir=${1:?usage: npm-tools.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps.sh"
stamp="$dir/node_modules/.orvanta-lock.sha256"
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
(cd "$dir" && npm ci --omit=optional --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
