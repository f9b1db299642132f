# The two commands: `make run` and `make test`. Everything else is set up on the way.
BUILD_RELEASE ?= build/release
BUILD_DEBUG   ?= build/debug
JOBS          ?= 2
BUILD_FUZZ    ?= build/fuzz
FUZZ_SECONDS  ?= 8
ARGS          ?=

.PHONY: run test deps release debug unit api bench clean fuzz

run: release
	@if [ -x $(BUILD_RELEASE)/cmd/veldrun/veldrun ]; then \
	  exec $(BUILD_RELEASE)/cmd/veldrun/veldrun $(ARGS); \
	else \
	  echo "The server executable is not part of this build yet; built:"; \
	  find $(BUILD_RELEASE) -maxdepth 3 -type f -perm -u+x ! -name '*.so' ! -path '*/CMakeFiles/*' -print; \
	fi

test: debug
	ctest --test-dir $(BUILD_DEBUG) --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory fuzz
	@if [ -d tests/api ] && ls tests/api/*.test.js >/dev/null 2>&1; then \
	  VELDRUN_BIN=$(abspath $(BUILD_DEBUG))/cmd/veldrun/veldrun node --test tests/api/; \
	fi
	cd frontend && npm test
	VELDRUN_BIN=$(abspath $(BUILD_DEBUG))/cmd/veldrun/veldrun node --test tests/e2e/

deps:
	@bash scripts/deps.sh

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUN_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j$(JOBS)

debug: deps
	cmake -S . -B $(BUILD_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDRUN_SANITIZE=ON
	cmake --build $(BUILD_DEBUG) -j$(JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUN_TESTS=OFF -DVELDRUN_BENCH=ON
	cmake --build build/bench -j$(JOBS)

# The libFuzzer targets of tests/fuzz (clang, ASan + UBSan), FUZZ_SECONDS seconds each.
fuzz: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVELDRUN_SANITIZE=ON -DVELDRUN_TESTS=OFF -DVELDRUN_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j$(JOBS) --target fuzz_targets
	FUZZ_BUILD=$(BUILD_FUZZ) FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run.sh

clean:
	rm -rf build frontend/dist
