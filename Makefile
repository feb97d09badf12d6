# Kestrix: the two commands that matter are `make run` and `make test`.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-dev
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-release test-sanitizers screenshot clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRIX_WARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS) >/dev/null

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Packs the bundled sample media and prints the run's log.
run: deps build
	$(BUILD_DIR)/bin/kvq pack examples/media $(BUILD_DIR)/sample.wad
	@echo "wrote $(BUILD_DIR)/sample.wad"

test: deps build test-release test-sanitizers

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The same tests once more under AddressSanitizer and UBSan.
test-sanitizers: deps
	cmake --preset dev >/dev/null
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# docs/window.png: the window in Xvfb after a run of a small demo game's media.
screenshot: deps build
	scripts/screenshot $(BUILD_DIR) docs/window.png

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
