# The project's everyday commands. `make run` and `make test` set up everything on a
# fresh Debian bookworm machine (as root): packages, build, then the job itself.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FORMAT     := clang-format
SOURCES     = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h' 2>/dev/null)

.PHONY: all deps configure build test run bench fuzz sanitize format format-check check-layers clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every test: unit, netns, e2e, ui and slow. Sources must be formatted and keep the
# layer order first.
test: format-check check-layers build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

run: build
	@scripts/demo

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_TESTS=OFF -DKUVO_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)-bench

# Address and undefined-behaviour sanitizers over the unit tests.
sanitize: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DKUVO_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L unit

# libFuzzer targets (clang-19: the first Debian clang whose C++23 mode has std::expected); each is run once over its seed corpus as a smoke check.
fuzz: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD)-fuzz -G Ninja -DKUVO_FUZZ=ON -DKUVO_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@scripts/run-fuzz-corpus $(BUILD)-fuzz

# Fails on an include against the layer order (scripts/check-layers holds the table).
check-layers:
	@scripts/check-layers

format:
	@$(FORMAT) -i $(SOURCES)

format-check: deps
	@$(FORMAT) --dry-run --Werror $(SOURCES) || { echo "unformatted sources: run 'make format'" >&2; exit 1; }

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-bench
