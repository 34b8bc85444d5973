#!/usr/bin/env bash
# Builds vesk-shell-setup-<version>.exe with NSIS from a Windows build.
# Usage: packaging/windows/build-installer.sh <Windows build folder> <output folder>
# The version is the CMake project's, read from the build's cache.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || { echo "build-installer: no project version in $build/CMakeCache.txt" >&2; exit 1; }
for program in server client; do
  [[ -f "$build/bin/$program.exe" ]] || { echo "build-installer: $build/bin/$program.exe is missing; build the windows preset first" >&2; exit 1; }
done
setup="$out/vesk-shell-setup-$version.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBINDIR="$build/bin" -DOUTFILE="$setup" "$here/installer.nsi" >&2
echo "$setup"
