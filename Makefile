# make run   : install what building and running the app needs, build the app alone, start it
#              (ARGS="game.gb" to open a game)
# make test  : install that and the test tools, build everything, run every test
# make bench : build and run the benchmarks
# make test-asan : every test under AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan)
# make fuzz  : build the fuzz targets with clang and run each FUZZ_SECONDS (default 20) from its seeds
#              (FUZZ_RUNS=N: N inputs each from a fixed random seed, as CI does)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_RUNS ?=
# Leak reports are off: the graphics and audio libraries the app tests load keep memory to the end.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps deps-run configure build run test bench clean test-asan fuzz

all: build

# What building and running the app needs.
deps-run:
	@bash scripts/install-deps run

# That, and the tools of the tests, benchmarks and fuzz targets.
deps:
	@bash scripts/install-deps test

# Configured again each time: a folder first configured by make run, before GoogleTest and Google
# Benchmark were installed, then gains the tests and benchmarks.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the app and what it links: the tests and benchmarks wait for make test and make bench.
run: deps-run
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target kivrel
	./$(BUILD)/crates/emu-app/kivrel $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@while read -r b; do [ -n "$$b" ] && "$$b" --benchmark_min_time=0.2; done < $(BUILD)/benches.txt

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKIVREL_SANITIZE=ON -DKIVREL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKIVREL_FUZZ=ON -DKIVREL_TESTS=OFF -DKIVREL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
