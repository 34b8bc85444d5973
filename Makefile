# Thin front over CMake. `make run` and `make test` set up and build first.
.PHONY: all setup build run test bench windows clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

run: build
	@scripts/run.sh $(ARGS)

test: build
	@ctest --preset dev

# Release build, then every figure side by side (wrk, Go net/http, nginx); see bench/README.md.
bench:
	@scripts/setup.sh bench
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@node bench/run.mjs

clean:
	rm -rf build build-release build-windows
