#!/usr/bin/env bash
# Starts the server console and the client kernel from build/bin (or $VESK_BIN_DIR), prints each one's address as
# soon as it serves (read from its own log line), and stops both on Ctrl-C or when the client ends.
# Extra arguments go to both (for example -no-browser).
set -euo pipefail
cd "$(dirname "$0")/.."

# Where the programs log: the user's cache folder, or the private temporary one without it.
if [[ -n "${XDG_CACHE_HOME:-}" ]]; then
  logs="$XDG_CACHE_HOME/VESK-Shell"
elif [[ -n "${HOME:-}" ]]; then
  logs="$HOME/.cache/VESK-Shell"
else
  logs="${TMPDIR:-/tmp}/VESK-Shell-$(id -u)"
fi

# The size of a log before a start, so that only that run's lines are read.
size_of() { if [[ -f "$1" ]]; then stat -c %s "$1"; else echo 0; fi; }

# Waits for the program's "... ui: <address>" line and prints the address. Fails with 2 when the
# program ends first, and with 1 when it says nothing within 20 s.
address_of() {
  local role="$1" pid="$2" from="$3" log="$logs/$1.log" line
  for _ in $(seq 200); do
    if [[ -f "$log" ]]; then
      line="$(tail -c +"$((from + 1))" "$log" | grep -m1 -a -o "$role.* ui: http://127\.0\.0\.1:[0-9]*/" || true)"
      if [[ -n "$line" ]]; then
        echo "${line##* ui: }"
        return 0
      fi
    fi
    kill -0 "$pid" 2>/dev/null || return 2
    sleep 0.1
  done
  echo "$role gave no address within 20 s; see $log" >&2
  return 1
}

bin="${VESK_BIN_DIR:-build/bin}"
pids=()
stop() {
  trap - EXIT INT TERM
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

from="$(size_of "$logs/server.log")"
"$bin/server" "$@" &
server=$!
pids+=($server)
server_ui="$(address_of server "$server" "$from")" || { echo "server did not serve; see $logs/server.log" >&2; exit 1; }
echo "server console: $server_ui"

from="$(size_of "$logs/client.log")"
"$bin/client" "$@" &
client=$!
pids+=($client)
rc=0
client_ui="$(address_of client "$client" "$from")" || rc=$?
if ((rc == 0)); then
  echo "client page:    $client_ui"
  echo "logs in $logs; Ctrl-C stops both (quitting the client from its tray stops the server too)"
  wait "$client" || true
elif ((rc == 2)) && wait "$client"; then
  # A client of this user was running already: it took the start over and showed its window.
  echo "client page:    a client was already running for this user; it was shown instead"
  echo "logs in $logs; Ctrl-C stops the server"
  wait "$server" || true
else
  echo "client did not serve; see $logs/client.log" >&2
  exit 1
fi
