#!/usr/bin/env bash
# What software centres and menus read of the client: the desktop entry and the AppStream
# metadata validate without a single remark (desktop-file-validate, appstreamcli --pedantic),
# share one id, and the metadata's release is the version built.
#   usage: metadata.sh DESKTOP_FILE METAINFO_FILE VERSION
set -euo pipefail
desktop=$1 metainfo=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

# SingleMainWindow came with Desktop Entry 1.5 (desktop-file-utils 0.27). An older validator, as
# Debian 12's 0.26, takes it for an unknown key: that one remark, and only from such a validator,
# is not a fault of the entry. A validator knows 1.5 when it accepts Version=1.5.
knows_1_5() {
    printf '[Desktop Entry]\nType=Application\nVersion=1.5\nName=probe\nExec=true\n' >"$probe"
    desktop-file-validate "$probe" >/dev/null 2>&1
}
probe=$(mktemp --suffix=.desktop)
trap 'rm -f "$probe"' EXIT
out=$(desktop-file-validate "$desktop" 2>&1) || true
if ! knows_1_5; then
    out=$(grep -vF 'file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending the format should start with "X-"' <<<"$out" || true)
fi
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'SingleMainWindow=true' "$desktop" || fail "no SingleMainWindow=true"
# appstreamcli prints its verdict even when it has nothing to say; any issue line fails.
out=$(appstreamcli validate --pedantic --no-net --no-color "$metainfo" 2>&1) \
    || fail "appstreamcli validate: $out"
if grep -qE '^[EWIP]: ' <<<"$out"; then fail "appstreamcli validate: $out"; fi

id=$(basename "$desktop" .desktop)
grep -q "<id>$id</id>" "$metainfo" || fail "metadata id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" \
    || fail "metadata does not launch $id.desktop"
grep -qE "<release version=\"$version\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"/>" "$metainfo" \
    || fail "metadata has no release $version"
[ "$(grep -c '^Categories=' "$desktop")" = 1 ] || fail "Categories"
grep -q '^Keywords=' "$desktop" || fail "no Keywords"
echo "desktop entry and AppStream metadata of $id $version validate"
