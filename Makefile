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

clean:
	rm -rf build build-release build-windows
