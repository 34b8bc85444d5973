#!/usr/bin/env bash
# Starts the server console in the background and the client kernel in the foreground.
# Extra arguments go to both (for example --no-browser). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
build/bin/server "$@" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
echo "server console: started (pid $server); its address is in the log: ${XDG_CACHE_HOME:-$HOME/.cache}/VESK-Shell/server.log"
echo "client kernel: starting; Ctrl-C stops both"
build/bin/client "$@"
