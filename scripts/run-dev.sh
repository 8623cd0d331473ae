#!/usr/bin/env bash
# Installs what is needed, builds, starts the local dev server and opens the client against it.
# Without a display, the client runs under Xvfb: a screenshot is saved and the client ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bin=build/dev/bin

"$bin/velmorand-devserver" --port 8877 &
devserver=$!
trap 'kill "$devserver" 2>/dev/null || true' EXIT

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "$bin/velmorand-client"
else
    bash scripts/screenshot.sh main screenshots/main-window.png
fi
