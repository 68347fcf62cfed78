# make run   : install what is missing, build, start the app (ARGS="game.gb" to open a game)
# make test  : install what is missing, build, run every test
# make bench : build and run the benchmarks

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/crates/emu-app/kivrel $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@while read -r b; do [ -n "$$b" ] && "$$b" --benchmark_min_time=0.2; done < $(BUILD)/benches.txt

clean:
	rm -rf $(BUILD)
