#!/usr/bin/env bash
# Installs the Debian packages and npm modules the build and the tests need. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config libboost1.81-dev libboost-json1.81-dev libssl-dev
  # unit tests and in-process benchmarks; clang and its runtimes for the fuzz targets
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  # browser and desktop tests
  chromium xvfb xauth dbus dbus-x11 libglib2.0-bin libgtk-3-dev libwebkit2gtk-4.1-dev openssl
  fonts-noto-cjk x11-utils xdotool imagemagick openbox
  # third-party tray software that hosts the client's tray icon in the desktop tests
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  # the reverse proxy in front of the server in the browser tests, and certutil, which trusts
  # the tests' own certificate authority in a browser profile made for the run
  nginx prometheus libnss3-tools
  # the secret store the client keeps a server password in, and a real keyring for its tests
  libsecret-1-dev gnome-keyring
  # the Debian package: its dependencies, its checks, and the manual pages' rendering
  dpkg-dev lintian desktop-file-utils man-db
)
if [[ "${1:-}" == "bench" ]]; then
  # apache2-utils: htpasswd, for the bcrypt logins the proxy rows compare
  packages+=(wrk golang-go apache2-utils)
fi
if [[ "${1:-}" == "windows" || "${1:-}" == "all" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 nsis)
fi

missing=()
# Node.js with npm comes with the machine (its own packaging); Debian's nodejs only where none is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm modules for the browser tests (playwright-core drives Debian's chromium).
if [[ -f tests/browser/package.json && ! -d tests/browser/node_modules/playwright-core ]]; then
  echo "setup: npm modules for tests/browser"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
