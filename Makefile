# The two commands: `make run` and `make test`. Everything else is set up on the way.
BUILD_RELEASE ?= build/release
BUILD_DEBUG   ?= build/debug
BUILD_TSAN    ?= build/tsan
JOBS          ?= 2
BUILD_FUZZ    ?= build/fuzz
FUZZ_SECONDS  ?= 8
ARGS          ?=
# Length of the load run in `make test`, in seconds (LOAD_SECONDS=60 for the full run).
LOAD_SECONDS  ?= 15

.PHONY: run test deps release debug unit api bench clean fuzz tsan race

run: release
	@if [ -x $(BUILD_RELEASE)/cmd/veldrun/veldrun ]; then \
	  exec $(BUILD_RELEASE)/cmd/veldrun/veldrun $(ARGS); \
	else \
	  echo "The server executable is not part of this build yet; built:"; \
	  find $(BUILD_RELEASE) -maxdepth 3 -type f -perm -u+x ! -name '*.so' ! -path '*/CMakeFiles/*' -print; \
	fi

test: debug tsan
	ctest --test-dir $(BUILD_DEBUG) --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory fuzz
	@if [ -d tests/api ] && ls tests/api/*.test.js >/dev/null 2>&1; then \
	  VELDRUN_BIN=$(abspath $(BUILD_DEBUG))/cmd/veldrun/veldrun node --test tests/api/; \
	fi
	VELDRUN_BIN=$(abspath $(BUILD_DEBUG))/cmd/veldrun/veldrun node tests/load/run.mjs --seconds $(LOAD_SECONDS)
	cd frontend && npm test
	VELDRUN_BIN=$(abspath $(BUILD_DEBUG))/cmd/veldrun/veldrun node --test tests/e2e/
	@$(MAKE) --no-print-directory race

deps:
	@bash scripts/deps.sh

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUN_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j$(JOBS)

debug: deps
	cmake -S . -B $(BUILD_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDRUN_SANITIZE=ON
	cmake --build $(BUILD_DEBUG) -j$(JOBS)

# The server and the database tool under ThreadSanitizer, nothing else: what the race run needs.
tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDRUN_TSAN=ON -DVELDRUN_TESTS=OFF
	cmake --build $(BUILD_TSAN) -j$(JOBS) --target veldrun veldrun-kv

# The API suite again, against the ThreadSanitizer build. Two files are left to the Debug run: the
# 4 GiB transfers (they measure memory, which the detector multiplies) and the slow-client load
# (it holds 1,000 server threads against wall-clock limits the detector's slowdown breaks). Any
# race report fails the step and is printed.
TSAN_REPORTS = $(abspath $(BUILD_TSAN))/reports
race: tsan
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/race suppressions=$(abspath tests/tsan.supp) second_deadlock_stack=1" \
	  VELDRUN_BIN=$(abspath $(BUILD_TSAN))/cmd/veldrun/veldrun VELDRUN_KV=$(abspath $(BUILD_TSAN))/tools/kv/veldrun-kv \
	  VELDRUN_CRASH_ROUNDS=5 node --test $(filter-out tests/api/large.test.js tests/api/slowclients.test.js,$(wildcard tests/api/*.test.js)); \
	status=$$?; \
	if ls $(TSAN_REPORTS)/race.* >/dev/null 2>&1; then \
	  cat $(TSAN_REPORTS)/race.*; echo "ThreadSanitizer reported the races above"; exit 1; \
	fi; exit $$status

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
