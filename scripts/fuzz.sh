#!/usr/bin/env bash
# Builds the libFuzzer targets (in the sanitizer build, preset "asan": clang, ASan + UBSan,
# build-asan/) when needed and runs each one:
#   scripts/fuzz.sh smoke   a few seconds each (part of `make test`)
#   scripts/fuzz.sh long    60 s each (`make fuzz`); FUZZ_SECONDS overrides either
# Seeds come from fuzz/corpus/<target>/; what a run finds stays in build-asan/fuzz/corpus/<target>/.
# A crash leaves its input in build-asan/fuzz/artifacts/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
case "$mode" in
  smoke) seconds=${FUZZ_SECONDS:-5} ;;
  long) seconds=${FUZZ_SECONDS:-60} ;;
  *) echo "usage: $0 smoke|long" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
cmake --preset asan >/dev/null
cmake --build --preset asan --target fuzz_targets
out=build-asan/fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$out/artifacts"
failed=()
for exe in build-asan/bin/fuzz_*; do
  name=${exe##*/fuzz_}
  work=$out/corpus/$name
  mkdir -p "$work"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  dict=()
  [[ -f fuzz/$name.dict ]] && dict=("-dict=fuzz/$name.dict")
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=200000 \
      -artifact_prefix="$out/artifacts/$name-" -print_final_stats=1 "${dict[@]}" \
      "$work" "${seeds[@]}" >"$out/$name.log" 2>&1; then
    tail -n 60 "$out/$name.log"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$name.log" | tr '\n' ' '
    echo
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $out/artifacts/)" >&2
  exit 1
fi
echo "fuzz: every target ran clean"
