# SPDX-License-Identifier: MIT
# Kestrix: the two commands that matter are `make run` and `make test`.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-dev
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

WINDOWS_DIR ?= build-windows
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300

PACKAGE_DIR ?= build-package
# WINDOW=OFF leaves the window program out: no Qt and no X are needed then.
WINDOW ?= ON

.PHONY: all deps build kvq run test test-release test-sanitizers package screenshot fuzz bench clean \
        windows test-windows screenshot-windows windows-bundle

all: build

# scripts/install-deps installs the groups of system packages that the goals
# on the command line need; `make deps` alone installs what `make test` needs.
WINDOW_GROUP := $(if $(filter ON,$(WINDOW)),window)
deps_all := core $(WINDOW_GROUP)
deps_build := core $(WINDOW_GROUP)
deps_kvq := core
deps_run := core $(WINDOW_GROUP)
deps_test := core $(WINDOW_GROUP) install
deps_test-release := $(deps_test)
deps_test-sanitizers := $(deps_test)
deps_deps := $(deps_test)
deps_package := core $(WINDOW_GROUP) package
deps_screenshot := core window
DEPS_GROUPS ?= $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(deps_$(goal))))

deps:
	@scripts/install-deps $(DEPS_GROUPS)

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRIX_WARNINGS_AS_ERRORS=ON -DKESTRIX_BUILD_WINDOW=$(WINDOW) $(CMAKE_FLAGS) >/dev/null

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# kvq alone, with the window left out of a fresh build folder.
kvq: WINDOW = OFF
kvq: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kvq stravo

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

# The Debian package kestrix_<version>_amd64.deb in $(PACKAGE_DIR)/, from a
# Release build without the tests, checked by lintian.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_TESTS=OFF \
	  -DKESTRIX_WARNINGS_AS_ERRORS=ON -DKESTRIX_BUILD_WINDOW=$(WINDOW) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB >/dev/null
	lintian --fail-on error,warning $(PACKAGE_DIR)/kestrix_*_amd64.deb
	@ls $(PACKAGE_DIR)/kestrix_*_amd64.deb

# Fuzzes the container readers with libFuzzer (clang, ASan + UBSan) for
# FUZZ_SECONDS. Not part of `make test`; see fuzz/README.md.
fuzz:
	@scripts/install-deps core fuzz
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
	@scripts/install-deps bench
	/usr/bin/python3 bench/bench.py

# kestrix.exe, kvq.exe and stravo.dll for 64-bit Windows in $(WINDOWS_DIR)/bin, cross-built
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
	scripts/wine-run --prefix $(WINDOWS_DIR)/wine --serve
	status=0; ctest --test-dir $(WINDOWS_DIR) --output-on-failure -j $(JOBS) || status=$$?; \
	  scripts/wine-run --prefix $(WINDOWS_DIR)/wine --stop; exit $$status

# docs/window-windows.png: kestrix.exe under Wine in Xvfb after a run of a small
# demo game's media.
screenshot-windows: windows
	scripts/screenshot-windows $(WINDOWS_DIR) docs/window-windows.png

# The zip a Windows user unpacks: kestrix.exe, kvq.exe, stravo.dll, a short
# readme and the licences, in $(WINDOWS_DIR)/kestrix-<version>-windows.zip. The
# programs carry libzip, libdeflate, zlib and the mingw-w64 runtime linked in, so
# their licences go along, as Debian's copyright files state them: libzip's and
# libdeflate's from the source packages that scripts/build-windows-deps built,
# zlib's and mingw-w64's from the packages installed.
WINDOWS_BUNDLE := $(WINDOWS_DIR)/kestrix-$(shell awk '/^project/ {print $$3}' CMakeLists.txt)-windows.zip
WINDOWS_LICENCES := LICENSE:LICENSE.txt \
  $(WINDOWS_DIR)/deps-src/libzip-*/debian/copyright:licenses/libzip.txt \
  $(WINDOWS_DIR)/deps-src/libdeflate-*/debian/copyright:licenses/libdeflate.txt \
  /usr/share/doc/libz-mingw-w64-dev/copyright:licenses/zlib.txt \
  /usr/share/doc/mingw-w64-x86-64-dev/copyright:licenses/mingw-w64.txt
windows-bundle: windows
	rm -rf $(WINDOWS_DIR)/bundle $(WINDOWS_BUNDLE)
	mkdir -p $(WINDOWS_DIR)/bundle/licenses
	for file in kestrix.exe kvq.exe stravo.dll; do \
	  x86_64-w64-mingw32-strip -o $(WINDOWS_DIR)/bundle/$$file $(WINDOWS_DIR)/bin/$$file || exit 1; done
	sed 's/$$/\r/' packaging/windows/README.txt > $(WINDOWS_DIR)/bundle/README.txt
	for pair in $(WINDOWS_LICENCES); do \
	  source=$$(ls $${pair%%:*} 2>/dev/null | head -n 1); \
	  if [ ! -f "$$source" ]; then echo "windows-bundle: no $${pair%%:*}" >&2; exit 1; fi; \
	  sed 's/$$/\r/' "$$source" > $(WINDOWS_DIR)/bundle/$${pair#*:} || exit 1; done
	cd $(WINDOWS_DIR)/bundle && zip -q -X -9 ../$(notdir $(WINDOWS_BUNDLE)) kestrix.exe kvq.exe stravo.dll \
	  README.txt LICENSE.txt licenses/libzip.txt licenses/libdeflate.txt licenses/zlib.txt licenses/mingw-w64.txt
	@unzip -l $(WINDOWS_BUNDLE)

# Removes every build folder that the goals above make (bench.py builds in build-bench/
# and build-bench-window/); the sources, docs/ and bench/results stay.
BENCH_DIRS := build-bench build-bench-window
clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(PACKAGE_DIR) $(WINDOWS_DIR) $(FUZZ_DIR) $(BENCH_DIRS)
