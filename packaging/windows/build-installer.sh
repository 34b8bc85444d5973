#!/usr/bin/env bash
# Builds vesk-shell-setup-<version>.exe with NSIS from a Windows build.
# Usage: packaging/windows/build-installer.sh <Windows build folder> <output folder>
# The version is the CMake project's, read from the build's cache.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tool=build-installer
source "$here/../build-common.sh"
need_programs windows server.exe client.exe
setup="$out/vesk-shell-setup-$version.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBINDIR="$build/bin" -DOUTFILE="$setup" "$here/installer.nsi" >&2
echo "$setup"
