#!/usr/bin/env bash
# Installs, from Debian's packages, everything needed to build, run and test the client (clang 19
# and its runtime libraries for the fuzz targets included).
set -euo pipefail
packages=(
    g++ cmake ninja-build lld
    qt6-base-dev qt6-websockets-dev qt6-httpserver-dev libgl-dev libssl3 libssl-dev
    gnupg dbus-daemon openssl gnome-keyring libsecret-tools libsecret-1-dev gcr
    keepassxc libkf5wallet-bin libqca-qt5-2-plugins
    pacman-package-manager makepkg libarchive-tools fakeroot zstd
    xvfb xauth x11-utils imagemagick fonts-dejavu-core openbox xdotool
    sudo passwd util-linux iproute2 nftables weston qt6-wayland
    libxcb1-dev libfontconfig-dev pkgconf libcurl4-openssl-dev libwslay-dev libproxy-dev tinyproxy
    qt6-translations-l10n at-spi2-core python3-pyatspi python3-gi
    appstream desktop-file-utils
    clang-19 libclang-rt-19-dev
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
