#!/usr/bin/env bash
# Builds version N and N+1 of the package with makepkg (skipped when both are already there and
# newer than every source file).
# With --root-only, only root builds them (they serve a test that only root can run).
#   usage: build_packages.sh OUTDIR VERSION [--root-only]
set -euo pipefail
out=$1
version=$2
if [ "${3:-}" = --root-only ] && [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: these packages serve a root-only test"
    exit 77
fi
next=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
repo=$(cd "$(dirname "$0")/../.." && pwd)
# The stamp names the build settings too: packages made for another server or key are rebuilt.
settings=$(printf '%s\n' "${VELMORAND_PRESET:-}" "${VELMORAND_UPDATE_BASE_URL:-}" "${VELMORAND_WS_URL:-}" \
    "${VELMORAND_UPDATE_KEY_FINGERPRINT:-}" "${VELMORAND_UPDATE_KEY_SOURCE:-}" | sha256sum | cut -c1-12)
stamp="$out/.built-$version-$settings"
if [ -f "$stamp" ] && [ -z "$(find "$repo/src" "$repo/packaging" "$repo/assets" "$repo/cmake" "$repo/devserver/devkey" -newer "$stamp" -print -quit)" ]; then
    echo "packages up to date in $out"
    exit 0
fi
rm -rf "$out"
bash "$repo/scripts/build-package.sh" "$out" "$version" "$next"
ls "$out/velmorand-client-$version-1-x86_64.pkg.tar.zst" "$out/velmorand-client-$next-1-x86_64.pkg.tar.zst"
touch "$stamp"
