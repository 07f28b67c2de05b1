# Entry points: `make serve`, `make test`, `make test-tsan`, `make bench`, `make fuzz`, `make soak`.
JOBS ?= $(shell nproc)
GEN := -G Ninja
# How long `make fuzz` runs each fuzz target; `make test` runs each for 10 s.
FUZZ_SECONDS ?= 60

.PHONY: bootstrap serve test test-tsan bench fuzz soak build-release build-test build-tsan build-bench build-fuzz build-soak clean

# Seconds of load (warm-up included) of `make soak`.
SOAK_SECONDS ?= 180

bootstrap:
	@bash scripts/bootstrap

build-release: bootstrap
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS) --target quorvane-relay

build-test: bootstrap
	@cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DRELAY_SANITIZE=ON -DRELAY_TESTING=ON -DRELAY_WERROR=ON -DRELAY_FUZZ_DIR=$(CURDIR)/build/fuzz >/dev/null
	@cmake --build build/test -j $(JOBS)

# The fuzz targets (clang-16 with libFuzzer): only the parsers they feed are built.
build-fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

# ThreadSanitizer, in a tree of its own: the library and the tests that run
# threads and tasks against each other (see RELAY_TSAN in CMakeLists.txt).
build-tsan: bootstrap
	@cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DRELAY_TSAN=ON -DRELAY_TESTING=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)

build-bench: bootstrap
	@cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DRELAY_BENCH=ON -DRELAY_TEST_HOOKS=ON -DRELAY_WERROR=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

# An optimised build that honours the test hooks, so `serve` reaches the fake
# peers of the soak (its Hue bridge on loopback, with the soak's own CA).
build-soak: bootstrap
	@cmake -S . -B build/soak $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_TEST_HOOKS=ON >/dev/null
	@cmake --build build/soak -j $(JOBS) --target quorvane-relay

serve: build-release
	./build/release/quorvane-relay serve

# The unit and peer tests, with a bounded run of every fuzz target on its corpus.
test: build-test build-fuzz
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  FUZZ_SECONDS=10 ctest --output-on-failure -j $(JOBS) --timeout 180

# Every fuzz target for FUZZ_SECONDS on its corpus, as many at once as there are jobs.
fuzz: build-fuzz
	cd build/fuzz && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) + 120 ))

test-tsan: build-tsan
	@JOBS=$(JOBS) bash scripts/run-tsan build/tsan

# The reference server of the request-cost rows (nginx) is installed here
# only; without it those rows say "no reference".
bench: build-bench
	@bash scripts/bootstrap bench || echo "bench: nginx could not be installed; its rows say no reference"
	@bash scripts/run-bench build/bench

# One `serve` under concurrent clients of every plugin while faults are
# injected; prints a table of what it did and what held. Not part of `test`.
soak: build-soak
	/usr/bin/python3 soak/soak.py --relay build/soak/quorvane-relay --seconds $(SOAK_SECONDS)

clean:
	rm -rf build
