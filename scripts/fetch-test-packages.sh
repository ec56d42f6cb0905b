#!/usr/bin/env bash
# Extracts the Debian packages whose files the signature tests read into <build>/test-packages,
# without installing them: their maintainer scripts would set up the machine's boot loader.
#   scripts/fetch-test-packages.sh [build-dir]      (default: build)
# Idempotent: a package already extracted at the same version is not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

dest="${1:-build}/test-packages"
packages=(shim-helpers-amd64-signed)

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
for p in "${packages[@]}"; do
  version=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    apt-get update -q >/dev/null
    version=$(apt-cache policy "$p" | awk '/Candidate:/ {print $2}')
  fi
  stamp="$dest/.$p.version"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
    continue
  fi
  tmp=$(mktemp -d)
  # apt-get download writes into the current directory; its sandbox user cannot write a
  # private temporary directory, which only costs a warning.
  (cd "$tmp" && apt-get download -q "$p=$version" 2>&1 | grep -v 'unsandboxed' || true)
  deb=$(ls "$tmp"/*.deb 2>/dev/null | head -n1)
  if [ -z "$deb" ]; then
    rm -rf "$tmp"
    echo "fetch-test-packages: could not download $p" >&2
    exit 1
  fi
  rm -rf "${dest:?}/$p"
  mkdir -p "$dest/$p"
  dpkg-deb -x "$deb" "$dest/$p"
  echo "$version" > "$stamp"
  rm -rf "$tmp"
done
