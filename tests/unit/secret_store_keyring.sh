#!/bin/sh
# The secret store's unit tests (shell/secret_store_test.cpp) against a real Secret Service, on a
# bus and in folders of their own, so no user's keyring is touched:
#   1. gnome-keyring on a private session bus; every round trip must run (none may skip);
#   2. a session bus address that leads nowhere: the calls must fail at once, saying why;
#   3. a libsecret that does not load (as on a machine without it): the same;
#   4. a "bus" that takes the connection and never answers: the calls must give up at the bound;
#   5. a bus that goes away after a call: the program must live on.
# Usage: secret_store_keyring.sh <unit_tests>
set -eu

if [ -z "${VESK_KEYRING_SCRATCH:-}" ]; then
  unit_tests=$1
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesk-keyring-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # The whole private bus, and the keyring it may start, see these folders only.
  export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
         XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run" VESK_KEYRING_SCRATCH="$scratch"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY  # no prompt can be shown, so none can wait for the user
  dbus-run-session -- sh "$0" "$unit_tests"
  exit $?
fi

unit_tests=$1
scratch=$VESK_KEYRING_SCRATCH

# --unlock reads the login keyring's password from standard input and, as this home has no
# keyring yet, creates the login keyring with it, unlocked; the "default" collection then names
# it, so storing asks nobody for anything. In the foreground it is our child, ended below.
printf 'vesk-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$scratch/keyring.out" 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true' EXIT

# Calls before the daemon owns its name would have the bus start a second one.
owned=no
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    owned=yes
    break
  fi
  sleep 0.1
done
if [ "$owned" != yes ]; then
  echo "gnome-keyring-daemon did not take org.freedesktop.secrets:" >&2
  cat "$scratch/keyring.out" >&2
  exit 1
fi

VESK_REQUIRE_SECRET_SERVICE=1 "$unit_tests" --gtest_filter='SecretStore.*:SecretStoreInput.*'

# libsecret keeps its bus connection for the process: each case below is a process of its own.
DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-such-bus" VESK_EXPECT_NO_SECRET_SERVICE="no secret service answered" \
  "$unit_tests" --gtest_filter='SecretStoreUnanswered.*'

# The loader looks in LD_LIBRARY_PATH first and gives up on the empty file it finds there.
mkdir -p "$scratch/no-libsecret"
: >"$scratch/no-libsecret/libsecret-1.so.0"
LD_LIBRARY_PATH="$scratch/no-libsecret${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  VESK_EXPECT_NO_SECRET_SERVICE="libsecret is not installed" \
  "$unit_tests" --gtest_filter='SecretStoreUnanswered.*'

DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/silent-bus" VESK_SILENT_BUS_SOCKET="$scratch/silent-bus" \
  "$unit_tests" --gtest_filter='SecretStoreSilentBus.*'

mkdir -p "$scratch/own-bus"
VESK_OWN_SESSION_BUS="$scratch/own-bus" "$unit_tests" --gtest_filter='SecretStoreBusGone.*'
