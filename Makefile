# The commands a newcomer runs. Each installs what it needs first.
#   make demo   build, then run the plug-in once on the simulated device
#   make test   build, then run the whole test suite
#   make bench  build, then run the benchmarks
.PHONY: all deps build demo test bench clean

JOBS ?= $(shell nproc)
BUILD := build
SIMDEVICE := $(BUILD)/lib/simdevice

all: build

deps:
	@scripts/deps base

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake --preset default
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	LD_LIBRARY_PATH=$(abspath $(SIMDEVICE)) $(BUILD)/bin/zor run $(BUILD)/lib/libsable_probe.so

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	scripts/bench

clean:
	rm -rf $(BUILD)
