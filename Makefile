# Entry points: `make serve`, `make test`, `make bench`.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: bootstrap serve test bench build-release build-test build-bench clean

bootstrap:
	@bash scripts/bootstrap

build-release: bootstrap
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS) --target quorvane-relay

build-test: bootstrap
	@cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DRELAY_SANITIZE=ON -DRELAY_TESTING=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

build-bench: bootstrap
	@cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DRELAY_BENCH=ON -DRELAY_TEST_HOOKS=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

serve: build-release
	./build/release/quorvane-relay serve

test: build-test
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 180

bench: build-bench
	@bash scripts/run-bench build/bench

clean:
	rm -rf build
