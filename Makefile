# Everything starts from a fresh Debian 12 machine: `make test` and `make demo`
# install what they need first (scripts/install-deps.sh is idempotent).
#
# Two build trees:
#   $(BUILD)          dynamic linking, every target; `make build` and `make test`
#                     (links fast, keeps CI short).
#   $(RELEASE_BUILD)  the release binary: optimised, third-party libraries and
#                     the C++ runtime linked statically (-DORVANTA_STATIC=ON,
#                     cmake/StaticLink.cmake); `make release`, `make demo` and
#                     `make bench` build only what they run from it. `make test`
#                     builds the binary too: a test runs it in a glibc-only root
#                     (tests/e2e/release_root_test.cc), told where by
#                     ORVANTA_RELEASE_PLUGIN.
BUILD ?= build
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
RELEASE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DORVANTA_STATIC=ON
RELEASE_PLUGIN := $(abspath $(RELEASE_BUILD))/orvanta-plugin-carvel
BENCHES := $(sort $(notdir $(basename $(wildcard bench/*_bench.cc))))

.PHONY: deps configure build test configure-release release demo bench fuzz sanitize clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DORVANTA_RELEASE_PLUGIN=$(RELEASE_PLUGIN)

build: configure
	ninja -C $(BUILD) -j$(JOBS)

test: build release
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600

configure-release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja $(RELEASE_FLAGS)

# The static plugin binary alone: $(RELEASE_BUILD)/orvanta-plugin-carvel.
release: configure-release
	ninja -C $(RELEASE_BUILD) -j$(JOBS) orvanta-plugin-carvel

demo: configure-release
	ninja -C $(RELEASE_BUILD) -j$(JOBS) orvanta-plugin-carvel orvanta-demo
	./scripts/demo.sh $(RELEASE_BUILD)

# The benchmarks start the release plugin binary, which is not a build
# dependency of theirs: build it too.
bench: configure-release
	ninja -C $(RELEASE_BUILD) -j$(JOBS) orvanta-plugin-carvel $(BENCHES)
	./scripts/bench.sh $(RELEASE_BUILD)

fuzz: deps
	./scripts/fuzz.sh

sanitize: deps release
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON \
	  -DORVANTA_RELEASE_PLUGIN=$(RELEASE_PLUGIN)
	ninja -C build-asan -j$(JOBS)
	ctest --test-dir build-asan --output-on-failure -j$(JOBS) --timeout 900

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) build-asan
