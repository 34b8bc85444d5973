# Thin front over CMake. `make run` and `make test` set up and build first.
.PHONY: all setup build run check test bench fuzz check-asan check-tsan windows package clean

all: build

setup:
	@scripts/setup.sh $(SETUP_GROUP)

build: setup
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

run: build
	@scripts/run.sh $(ARGS)

# The quick loop while working: the dev build, then the unit and process tests (a few minutes).
check: build
	@ctest --preset dev -R '^(unit|process)$$'

# Every test: the quick ones, hostile callers, sanitizers, fuzzing, Chromium, the desktop and
# Wine. The tests also try the Windows programs under Wine, so they need the cross-build too.
test: SETUP_GROUP = windows
test: build windows
	@ctest --preset dev

# build-windows/bin/server.exe and client.exe, cross-built with MinGW-w64.
windows: SETUP_GROUP = windows
windows: setup
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows

# The installers in build-package/: vesk-shell_<version>_amd64.deb from the release build, and
# the Windows installer from the Windows build (see packaging/README.md).
package: SETUP_GROUP = windows
package: setup
	@scripts/package.sh

# Release build, then every figure side by side (wrk, Go net/http, nginx); see bench/README.md.
bench:
	@scripts/setup.sh bench
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@node bench/run.mjs

# Each libFuzzer target for 60 s (FUZZ_SECONDS=N to change); `make test` runs them briefly.
fuzz: setup
	@scripts/fuzz.sh long

# Unit, process and hostile tests against an ASan+UBSan build (build-asan/); `make test` runs
# the unit and process tests there.
check-asan: setup
	@scripts/sanitize.sh asan

# Unit, process and hostile tests against a ThreadSanitizer build (build-tsan/).
check-tsan: setup
	@scripts/sanitize.sh tsan

clean:
	rm -rf build build-release build-windows build-asan build-tsan build-fuzz
