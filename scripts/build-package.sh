#!/usr/bin/env bash
# Builds the pacman package with makepkg as an unprivileged user, checks it with pacman -Qip and
# -Qlp, and leaves it in OUTDIR. One package per VERSION given (default: the project's version).
# Build settings come from the environment (see packaging/PKGBUILD).
#   usage: scripts/build-package.sh OUTDIR [VERSION...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:?usage: build-package.sh OUTDIR [VERSION...]}" && cd "$1" && pwd)
shift
versions=("$@")
((${#versions[@]})) || versions=("")

run=()
if [ "$(id -u)" -eq 0 ]; then
    # makepkg refuses to run as root.
    id velmorand-builder >/dev/null 2>&1 || useradd --system --create-home velmorand-builder
    run=(runuser -u velmorand-builder --)
fi

work=$(mktemp -d /tmp/velmorand-pkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo" "$work/out"
tar -C "$repo" --exclude=./build --exclude=./.git --exclude=./screenshots -cf - . | tar -C "$work/repo" -xf -
[ ${#run[@]} -eq 0 ] || chown -R velmorand-builder "$work"

for version in "${versions[@]}"; do
    (cd "$work/repo/packaging" &&
        "${run[@]}" env VELMORAND_PKGVER="$version" PKGDEST="$work/out" PKGEXT=.pkg.tar.zst \
            makepkg --nodeps --noconfirm --force >"$work/makepkg.log" 2>&1) || {
        tail -n 40 "$work/makepkg.log" >&2
        exit 1
    }
done

for pkg in "$work"/out/*.pkg.tar.zst; do
    pacman -Qip "$pkg" | grep -E '^(Name|Version) '
    pacman -Qlp "$pkg" | grep -q '/usr/lib/velmorand-client/assets/logo_velmorand.png$'
    pacman -Qlp "$pkg" | grep -q '/usr/lib/velmorand-client/assets/logo_velmorand@2x.png$'
    pacman -Qlp "$pkg" | grep -q '/usr/bin/velmorand-client$'
    pacman -Qlp "$pkg" | grep -q '/usr/lib/velmorand-client/velmorand-askpass$'
    pacman -Qlp "$pkg" | grep -q '/usr/share/metainfo/fr.velmorand.client.metainfo.xml$'
    optional=$(pacman -Qip "$pkg" | sed -n '/^Optional Deps/,/^[A-Z]/p')
    grep -q 'qt6-wayland:' <<<"$optional"
    grep -q 'qt6-translations:' <<<"$optional"
    cp "$pkg" "$out/"
    echo "package: $out/$(basename "$pkg")"
done
