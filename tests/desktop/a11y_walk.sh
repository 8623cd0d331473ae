#!/usr/bin/env bash
# What a screen reader gets from the client, through the real accessibility stack: a private
# session bus with at-spi2-core's bus launcher (the accessibility bus and its registry), the
# client under Xvfb with Qt's bridge switched on, and a checker (pyatspi) that reads the client's
# tree as Orca would, presses its buttons through AT-SPI and listens to its events. The dev
# server offers an update whose bytes do not match their digest, so "Installer" ends in a
# refusal and nothing is ever installed.
#   usage: a11y_walk.sh CLIENT DEVSERVER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$(realpath "$1")
devserver=$(realpath "$2")
# shellcheck source=session.sh
source "$here/session.sh"

start_display
start_runtime_dir

start_bus
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 >"$work/atspi.log" 2>&1 &
started+=($!)
start_devserver --offer-version 9.9.9 --update-mode corrupt

mkdir -p "$work/home" "$work/bin"
# Never reached (the download is refused first), and never a real install if it were.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/sudo"
chmod +x "$work/bin/sudo"
(cd / && exec env HOME="$work/home" PATH="$work/bin:$PATH" QT_QPA_PLATFORM=xcb \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$client" "$base_url" "$ws_url" >"$work/client.log" 2>&1) &
started+=($!)

/usr/bin/python3 "$here/a11y_check.py" "$base_url" >"$work/checker.log" 2>&1 ||
    fail "the accessibility check failed"
cat "$work/checker.log"
echo "1 passed, 0 failed"
