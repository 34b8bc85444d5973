# Sourced by the installer builders (linux/build-deb.sh, windows/build-installer.sh) with
# "<build folder> <output folder>" as their arguments: sets `build` and `out` (absolute, the output
# folder made) and `version`, the CMake project's, read from the build's cache. `tool` names the
# builder in its error texts.
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || { echo "$tool: no project version in $build/CMakeCache.txt" >&2; exit 1; }

# Fails, naming the preset to build, unless every given program is in the build's bin/.
need_programs() {
  local preset="$1" file
  shift
  for file in "$@"; do
    [[ -f "$build/bin/$file" ]] || { echo "$tool: $build/bin/$file is missing; build the $preset preset first" >&2; exit 1; }
  done
}
