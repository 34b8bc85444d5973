#!/usr/bin/env bash
# Builds the installers into build-package/ and prints their paths: the Debian package from the
# release build (build-release/) and the Windows installer from the Windows build
# (build-windows/). `make package` installs what this needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release
packaging/linux/build-deb.sh build-release build-package
cmake --preset windows >/dev/null
cmake --build --preset windows
packaging/windows/build-installer.sh build-windows build-package
