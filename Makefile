# Kestrix: the two commands that matter are `make run` and `make test`.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-dev
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

WINDOWS_DIR ?= build-windows
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300

.PHONY: all deps build run test test-release test-sanitizers screenshot fuzz bench clean \
        windows test-windows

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

test: deps build test-release test-sanitizers test-windows

test-release: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The same tests once more under AddressSanitizer and UBSan.
test-sanitizers: deps
	cmake --preset dev >/dev/null
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Fuzzes the container readers with libFuzzer (clang, ASan + UBSan) for
# FUZZ_SECONDS. Not part of `make test`; see fuzz/README.md.
fuzz:
	@scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTRIX_FUZZ=ON \
	  -DKESTRIX_SANITIZERS=ON -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_WINDOW=OFF >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target container_reader_fuzz
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes fuzz/regressions
	$(FUZZ_DIR)/bin/container_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -dict=fuzz/container.dict \
	  -artifact_prefix=$(FUZZ_DIR)/crashes/ $(FUZZ_DIR)/corpus fuzz/corpus fuzz/regressions

# docs/window.png: the window in Xvfb after a run of a small demo game's media.
screenshot: deps build
	scripts/screenshot $(BUILD_DIR) docs/window.png

# kvq against pigz and zip on real game media; writes bench/results/latest.md.
# Not part of `make test`: its figures mean something only on a quiet machine.
bench:
	@scripts/install-deps --bench
	/usr/bin/python3 bench/bench.py

# kvq.exe and stravo.dll for 64-bit Windows in $(WINDOWS_DIR)/bin, cross-built
# with mingw-w64; libzip and libdeflate are built once into $(WINDOWS_DIR)/deps.
windows:
	@scripts/install-deps --windows
	@scripts/build-windows-deps $(WINDOWS_DIR)
	cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DKESTRIX_WARNINGS_AS_ERRORS=ON \
	  -DKESTRIX_BUILD_WINDOW=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

# The Windows programs' tests under Wine, in a private Wine prefix in
# $(WINDOWS_DIR)/wine; the Linux build is needed to compare containers.
test-windows: windows build
	scripts/wine-run --prefix $(WINDOWS_DIR)/wine --init
	ctest --test-dir $(WINDOWS_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(WINDOWS_DIR)
