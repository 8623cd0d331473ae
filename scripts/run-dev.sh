#!/usr/bin/env bash
# Installs what is needed, builds the client, starts the local dev server and opens the client against it.
# Without a display, the client runs under Xvfb: a screenshot is saved and the client ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only what runs here (the program, its network module, the password prompt and the dev server);
# scripts/build.sh builds the tests as well.
cmake --preset dev >/dev/null
cmake --build --preset dev --target velmorand-client velmorand-net velmorand-keyring velmorand-askpass velmorand-devserver
bin=build/dev/bin

"$bin/velmorand-devserver" --port 8877 &
devserver=$!
trap 'kill "$devserver" 2>/dev/null || true' EXIT

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "$bin/velmorand-client"
else
    bash scripts/screenshot.sh main screenshots/main-window.png
fi
