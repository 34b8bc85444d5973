# Thin front over CMake. run, test, package, bench, fuzz, check-asan and check-tsan install what is
# missing first; build, windows, check and the parts of test (analysis, test-asan, test-fuzz,
# test-package) use what the machine has.
.PHONY: all setup build run check test analysis test-asan test-fuzz test-package bench fuzz check-asan \
        check-tsan windows package clean

all: build

setup:
	@scripts/setup.sh $(SETUP_GROUP)

build:
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

run: setup
	@$(MAKE) --no-print-directory build
	@scripts/run.sh $(ARGS)

# The quick loop while working: the dev build, then the unit and process tests (a few minutes).
check: build
	@ctest --preset dev -R '^(unit|process)$$'

# Every test: the dev tree's own (unit, process, hostile callers, Chromium, the desktop, Wine),
# then the ones that build trees of their own: the thread-safety analysis, the sanitizers, fuzzing
# and the installers. The Wine tests run the Windows programs, so the cross-build comes first.
test: SETUP_GROUP = windows
test: setup
	@$(MAKE) --no-print-directory build windows
	@ctest --preset dev
	@$(MAKE) --no-print-directory analysis test-asan test-fuzz test-package

# Everything, the tests too, built with clang's thread-safety analysis as errors (build-analysis/):
# data read or written without the lock it is guarded by fails the build. Nothing is run.
analysis:
	@cmake --preset analysis >/dev/null
	@cmake --build --preset analysis

# The unit and process tests against the ASan+UBSan build (build-asan/).
test-asan:
	@scripts/sanitize.sh asan quick

# Each libFuzzer target briefly (build-asan/, clang).
test-fuzz:
	@scripts/fuzz.sh smoke

# The installers built (build-release/, build-windows/, build-package/), checked and run.
test-package:
	@scripts/package.sh >/dev/null
	@node --test --test-concurrency=1 tests/package/

# build-windows/bin/server.exe and client.exe, cross-built with MinGW-w64.
windows:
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

# Everything the build, the tests and the bench make: every build tree and the packages.
clean:
	rm -rf build build-release build-windows build-asan build-tsan build-analysis build-package
