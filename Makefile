# The commands a newcomer runs. Each installs what it needs first.
#   make demo   build, then run the retired plug-in and the example algorithm
#               on one instance of the simulated device
#   make test   build, then run the whole test suite
#   make bench  build, then run the benchmarks
#   make test-aarch64        cross-build for 64-bit ARM, run the suite under qemu
#   make records             rewrite records/<platform>.txt from both builds
#   make test-asan/test-tsan the suite under AddressSanitizer+UBSan / ThreadSanitizer
#   make test-sdk            install the SDK to a temporary prefix, build and run the
#                            algorithm template and the example against it from outside
#   make fuzz                each fuzzer for FUZZ_SECONDS (fuzz-smoke: a short pass)
.PHONY: all deps build demo test test-sdk bench test-aarch64 test-asan test-tsan fuzz fuzz-smoke records clean

JOBS ?= $(shell nproc)
BUILD := build

all: build

deps:
	@scripts/deps base

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake --preset default
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-sdk: build
	scripts/test-sdk $(BUILD)

bench: build
	scripts/bench

test-aarch64: build
	scripts/test-aarch64

records: build
	scripts/records update

test-asan: deps
	scripts/test-sanitizer asan

test-tsan: deps
	scripts/test-sanitizer tsan

FUZZ_SECONDS ?= 300
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

fuzz-smoke: deps
	SEED=1 scripts/fuzz 20

clean:
	rm -rf $(BUILD)
