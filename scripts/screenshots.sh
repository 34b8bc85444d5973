#!/usr/bin/env bash
# Refreshes the README's pictures in docs/ from the tests' own screenshots: the server console, its
# last-hour lines and the client page (browser tests, Chromium) and the client's own window (desktop tests, Xvfb).
# Runs the tests that take them first; `--copy-only` takes the screenshots of the last test run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VESK_BIN_DIR:-$PWD/build/bin}"
shots="$(dirname "$bin")/screenshots"
if [[ "${1:-}" != "--copy-only" ]]; then
  VESK_BIN_DIR="$bin" node --test --test-concurrency=1 tests/browser/layout.test.mjs tests/browser/history.test.mjs
  VESK_BIN_DIR="$bin" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
    node --test --test-concurrency=1 --test-name-pattern='shows the page' tests/desktop/client.test.mjs
fi
cp "$shots/server-1280.png" docs/server-console.png
cp "$shots/client-1280.png" docs/client-page.png
cp "$shots/console-history-desktop.png" docs/console-history-desktop.png
cp "$shots/console-history-narrow.png" docs/console-history-narrow.png
# The desktop test photographs the whole screen: keep the window, not the black around it.
convert "$shots/client-native.png" -trim +repage docs/client-window.png
echo "docs/server-console.png docs/client-page.png docs/console-history-*.png docs/client-window.png"
