#!/usr/bin/env bash
# Installs the OpenTelemetry JavaScript exporters of package.json (beside this
# script) into DEST, a scratch directory of the build tree, never into the
# source tree. `npm ci` installs exactly the tree of package-lock.json and
# refuses any package whose bytes do not match its recorded integrity hash.
# Does nothing when DEST already holds this lock file's set.
# Exit status: 0 installed (or already there), 3 the package registry could
# not be reached (the caller skips), 1 any other failure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: install-otel-exporters.sh DEST}
stamp="$dest/node_modules/.krelo-installed"
want=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "install-otel-exporters: npm is not installed" >&2; exit 1; }
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
log="$dest/npm-install.log"
if (cd "$dest" && timeout 300 npm ci --no-audit --no-fund --no-update-notifier \
      --loglevel=error >"$log" 2>&1); then
  echo "$want" >"$stamp"
  exit 0
fi
if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|network' "$log"; then
  echo "install-otel-exporters: the package registry cannot be reached" >&2
  tail -n 5 "$log" >&2
  exit 3
fi
echo "install-otel-exporters: npm ci failed" >&2
tail -n 20 "$log" >&2
exit 1
