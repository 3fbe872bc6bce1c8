# The project's everyday commands. `make run` and `make test` set up everything on a
# fresh Debian bookworm machine (as root): packages, build, then the job itself.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FORMAT     := clang-format
SOURCES     = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h' 2>/dev/null)

.PHONY: all deps configure build test run bench fuzz sanitize sanitized-build sanitized-compile check-temporary-buffer format format-check check-layers \
        check-coroutines clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every test: unit, netns, e2e, ui and slow; then the unit tests again under the
# sanitizers and every fuzz target over its corpus. Sources must be formatted and keep
# the layer order and be free of the g++ 12 coroutine traps first.
# The sanitized build compiles beside CTest (scripts/test-all says how).
test: format-check check-layers check-coroutines check-temporary-buffer build
	@scripts/test-all $(BUILD) $(JOBS)

run: build
	@scripts/demo

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_TESTS=OFF -DKUVO_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)-bench

# One clang-19 build (the first Debian clang whose C++23 mode has std::expected) with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage hooks, unoptimised,
# serves both the sanitized unit tests and the libFuzzer targets; it builds the unit
# tests only.
sanitized-build: deps sanitized-compile

# The same without the package step, for a caller that has run it already.
sanitized-compile:
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD)-san -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  -DKUVO_SANITIZE=ON -DKUVO_FUZZ=ON -DKUVO_UNIT_TESTS_ONLY=ON >/dev/null
	@cmake --build $(BUILD)-san -j $(JOBS)

# The unit tests under the sanitizers.
SAN_EXCLUDED = $(shell grep -v '^\#' tests/sanitize-excluded.txt | grep . | sed 's/[][().*+?^$$|]/\\&/g' | paste -sd'|')
sanitize: sanitized-build
	@cd $(BUILD)-san && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-suppressions.txt:print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L unit -E '^($(SAN_EXCLUDED))( |$$)'

# Each fuzz target once over its seed corpus, as a smoke check.
fuzz: sanitized-build
	@scripts/run-fuzz-corpus $(BUILD)-san

# Fails on an include against the layer order (scripts/check-layers holds the table).
check-layers:
	@scripts/check-layers

# Fails on a co_await shape that g++ 12 miscompiles (scripts/check-coroutines tells which).
check-coroutines:
	@scripts/check-coroutines

# Fails on the algorithms whose libstdc++ versions use the deprecated temporary buffer:
# g++ 12 says nothing, the clang-19 sanitized build stops with an error.
check-temporary-buffer:
	@! git grep -nE 'std::(ranges::)?(stable_sort|stable_partition|inplace_merge)\(' -- '*.cpp' '*.h' || \
	  { echo "std::stable_sort, stable_partition and inplace_merge fail the clang build: sort with an index as tiebreak" >&2; exit 1; }

format:
	@$(FORMAT) -i $(SOURCES)

format-check: deps
	@$(FORMAT) --dry-run --Werror $(SOURCES) || { echo "unformatted sources: run 'make format'" >&2; exit 1; }

clean:
	rm -rf $(BUILD) $(BUILD)-san $(BUILD)-bench
