#!/usr/bin/env bash
# Builds a sanitizer preset in its own folder and runs the unit, process and hostile tests
# against its binaries:
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/sanitize.sh tsan   ThreadSanitizer (build-tsan/)
# A second argument "quick" leaves out the hostile tests (what `make test` runs, to stay short).
# Every report a sanitized process writes (the programs under test included, which the tests
# end with SIGKILL) lands in build-<preset>/sanitizer-reports/; any report fails the run.
case "${1:-}" in asan | tsan) ;; *) echo "usage: $0 asan|tsan" >&2; exit 2 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:?usage: $0 asan|tsan}
dir=build-$preset
cmake --preset "$preset" >/dev/null
# Only what the unit, process and hostile tests run, with the GPU library stand-in they load.
cmake --build --preset "$preset" --target server client unit_tests fake_nvml

reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# The test presets set ASAN_OPTIONS / UBSAN_OPTIONS / TSAN_OPTIONS with log_path in that folder.
status=0
if [[ "${2:-}" == "quick" ]]; then
  ctest --preset "$preset" -R '^(unit|process)$' || status=$?
else
  ctest --preset "$preset" || status=$?
fi
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "==== $f"
    head -n 80 "$f"
  done
  echo "$preset: sanitizer reports found" >&2
  status=1
fi
exit $status
