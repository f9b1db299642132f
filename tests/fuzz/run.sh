#!/usr/bin/env bash
# Runs the fuzz targets built in build/fuzz, each for FUZZ_SECONDS seconds (default 8), from its
# committed seed corpus tests/fuzz/corpus/TARGET plus what earlier runs found (kept under
# build/fuzz/corpus/TARGET). A crash, a hang (-timeout), a sanitizer report, a leak or memory
# growth past the limits fails the run; the input that did it is saved under build/fuzz/artifacts/.
#
#   tests/fuzz/run.sh                      # every target
#   FUZZ_SECONDS=600 tests/fuzz/run.sh fuzz_http fuzz_kv
set -uo pipefail
cd "$(dirname "$0")/../.."

build=${FUZZ_BUILD:-build/fuzz}
seconds=${FUZZ_SECONDS:-8}
all=(fuzz_http fuzz_json fuzz_shellwords fuzz_frontmatter fuzz_config fuzz_escape fuzz_kv)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Stack traces with names: clang's runtime looks for a symbolizer of its own version first.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then
      export ASAN_SYMBOLIZER_PATH=$s
      break
    fi
  done
fi

failed=()
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (build it: make fuzz)" >&2
    failed+=("$t")
    continue
  fi
  mkdir -p "$build/corpus/$t" "$build/artifacts" "$build/logs"
  log=$build/logs/$t.log
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" \
    "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    echo "fuzz: $t FAILED (exit $rc); the end of $log:"
    tail -n 60 "$log"
    failed+=("$t")
  else
    echo "fuzz: $t ok, ${runs:-?} inputs in ${seconds}s, ${cov:-cov: ?}"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
