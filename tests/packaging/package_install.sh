#!/usr/bin/env bash
# Installs the built package into a temporary pacman root with the real pacman, checks the files,
# `pacman -Q` and the version the client reads back, runs the installed program under Xvfb and
# checks that its logo shows, then removes the package and checks that nothing is left.
#   usage: package_install.sh PKGDIR VERSION VERSION_PROBE
set -euo pipefail
pkgdir=$1
version=$2
probe=$3
pkg="$pkgdir/velmorand-client-$version-1-x86_64.pkg.tar.zst"
root=$(mktemp -d /tmp/velmorand-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
db="$root/var/lib/pacman"
mkdir -p "$db" "$root/var/cache/pacman"
pm=(pacman --root "$root" --dbpath "$db" --cachedir "$root/var/cache/pacman" --noconfirm)

fail() { echo "FAIL: $*" >&2; exit 1; }

"${pm[@]}" -U --noscriptlet -dd "$pkg" >/dev/null
for f in usr/lib/velmorand-client/velmorand-client usr/lib/velmorand-client/velmorand-askpass \
    usr/lib/velmorand-client/velmorand-net.so usr/lib/velmorand-client/velmorand-keyring.so \
    usr/lib/velmorand-client/assets/logo_velmorand.png \
    usr/lib/velmorand-client/assets/logo_velmorand@2x.png \
    usr/bin/velmorand-client usr/share/applications/fr.velmorand.client.desktop \
    usr/share/metainfo/fr.velmorand.client.metainfo.xml usr/share/icons/hicolor/256x256/apps/velmorand-client.png; do
    [ -e "$root/$f" ] || fail "missing /$f"
done
for f in velmorand-client velmorand-askpass; do
    [ -x "$root/usr/lib/velmorand-client/$f" ] || fail "$f not executable"
done
grep -qx 'Exec=/usr/lib/velmorand-client/velmorand-client' "$root/usr/share/applications/fr.velmorand.client.desktop" \
    || fail "desktop entry does not start the program by its full path"
bash "$(dirname "$0")/metadata.sh" "$root/usr/share/applications/fr.velmorand.client.desktop" \
    "$root/usr/share/metainfo/fr.velmorand.client.metainfo.xml" "$version" \
    || fail "the installed desktop entry or AppStream metadata do not validate"
[ "$("${pm[@]}" -Q velmorand-client)" = "velmorand-client $version-1" ] || fail "pacman -Q"

# The client reads its version through `pacman -Q velmorand-client`; point that at the root.
stub=$(mktemp -d)
trap 'rm -rf "$root" "$stub"' EXIT
cat >"$stub/pacman" <<STUB
#!/bin/sh
exec /usr/bin/pacman --root "$root" --dbpath "$db" "\$@"
STUB
chmod +x "$stub/pacman"
got=$(PATH="$stub:$PATH" "$probe")
[ "$got" = "$version" ] || fail "ClientVersion gave '$got', expected '$version'"

# Started by its full path, as the desktop entry does: the logo beside it must show.
shot="$stub/shot.png"
(cd / && CLIENT="$root/usr/lib/velmorand-client/velmorand-client" \
    bash "$VELMORAND_SOURCE_DIR/scripts/screenshot.sh" main "$shot") >/dev/null
# The logo's red mark stands above the accent bar (rows 0-60).
red=$(convert "$shot" -crop 2000x60+0+0 +repage -fuzz 12% -fill black +opaque '#E0241B' \
    -fill white -opaque '#E0241B' -format '%[fx:mean*w*h]' info:)
[ "${red%.*}" -gt 400 ] || fail "no logo in the installed program's window ($red red pixels)"

"${pm[@]}" -R velmorand-client >/dev/null
# pacman removes the emptied directories too: nothing but its own database may remain.
left=$(find "$root" -path "$root/var" -prune -o -print | grep -vcx "$root" || true)
[ "$left" -eq 0 ] || fail "$left files or directories left after removal"
! "${pm[@]}" -Q velmorand-client >/dev/null 2>&1 || fail "still registered after removal"
echo "1 passed, 0 failed"
