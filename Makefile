# The two commands of the README:
#   make run   installs what is missing, builds and starts the program
#   make test  installs what is missing, builds and runs every test

BUILD     ?= build
JOBS      ?= $(shell nproc)
BUILDTYPE ?= RelWithDebInfo

# Debian 12 packages the build and the tests need.
PACKAGES := g++ make cmake ninja-build pkg-config ccache \
  libboost1.81-dev libboost-json1.81-dev libwebkit2gtk-4.1-dev libgtk-3-dev libsodium-dev nlohmann-json3-dev \
  libbrotli-dev libidn2-dev libspdlog-dev zlib1g-dev googletest libgtest-dev \
  libx11-dev cups cups-client xvfb xauth imagemagick desktop-file-utils dpkg-dev file chromium

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: run test deps build tsan bench soak fuzz package clean

run: build
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD)/corvelin-dozez-udirur; \
	else \
	  exec xvfb-run -a -s "-screen 0 1024x768x24" $(BUILD)/corvelin-dozez-udirur; \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test built with ThreadSanitizer: those of the shared state, which `make test`
# runs too, and the longer ones of the device peers, the printers and the soak.
tsan: build
	cmake --build $(BUILD) -j $(JOBS) --target tsan_tests
	cd $(BUILD) && ctest -C tsan -L tsan --output-on-failure -j $(JOBS)

# apt-get runs only when a package is missing, so a second run is fast.
define install-missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi
endef

deps:
	$(call install-missing,$(PACKAGES))
	@# The page tests' npm packages, again only when missing or older than the lock file.
	@lock=tests/page/node_modules/.package-lock.json; \
	if [ ! -f $$lock ] || [ tests/page/package-lock.json -nt $$lock ]; then \
	  cd tests/page && npm ci --no-audit --no-fund; \
	fi

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE)
	cmake --build $(BUILD) -j $(JOBS)

# Benchmarks: an optimised build of their own (see the README's developer notes),
# then every benchmark run once.
bench: deps
	@[ -f build-bench/build.ninja ] || cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS) --target benchmarks
	build-bench/bench/server_bench
	build-bench/bench/server_bench --idle
	build-bench/bench/server_bench --large
	build-bench/bench/load_bench
	build-bench/bench/flood_bench
	build-bench/bench/window_bench build-bench/corvelin-dozez-udirur

# The fiscal soak, long: SOAK_ORDERS orders for each printer emulator over TCP and over
# a pty, with faults at random points. SEED=n replays a run whose seed was printed.
SOAK_ORDERS ?= 250

soak: build
	$(BUILD)/tests/fiscal_soak --orders $(SOAK_ORDERS) $(if $(SEED),--seed $(SEED))

# Coverage-guided fuzzing of every decoder of outside bytes: clang 16 with libc++ and
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. Each target runs FUZZ_RUNS
# executions; what it finds that is new is kept under tests/fuzz/corpus for `make test`.
FUZZ_RUNS ?= 10000000
FUZZ_PACKAGES := clang-16 libc++-16-dev libc++abi-16-dev

fuzz: deps
	$(call install-missing,$(FUZZ_PACKAGES))
	@[ -f build-fuzz/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
	  -DBRIDGE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_RUNS)

# The Debian package of the program, its desktop entry and its icons, in $(BUILD).
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) build-bench build-fuzz
