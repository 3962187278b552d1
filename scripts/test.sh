#!/usr/bin/env bash
# Installs what is missing, builds every target with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings as errors), runs every test, smoke-runs the benchmarks and gives each fuzz target a bounded run.
#   FUZZ_SECONDS   seconds per fuzz target (default 20; CI uses 60)
#   BUILD_DIR      build folder of the sanitizer build (default build/test); the ThreadSanitizer build goes beside
#                  it, in tsan/ of the same parent, and the fuzz build to $BUILD_DIR-fuzz
#   JOBS           parallel build jobs and tests (default: number of cores)
#   TEST_JOBS      parallel tests, when they should differ from JOBS
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

jobs="${JOBS:-$(nproc)}"
test_jobs="${TEST_JOBS:-$jobs}"
build="${BUILD_DIR:-build/test}"
fuzz_seconds="${FUZZ_SECONDS:-20}"
# Debug information compressed (-gz): the sanitizer trees hold hundreds of test programs, and the AddressSanitizer
# tree alone took 16 GB of disk uncompressed, 10 GB compressed; the sanitizers' reports still name files and lines.
debug_flags="-g -O1 -gz"

echo "== configure ($build)"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$debug_flags" -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DJORVALE_SANITIZE=ON -DJORVALE_WERROR=ON >/dev/null
echo "== build"
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== tests"
ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 300

echo "== ThreadSanitizer: tests labelled concurrency"
tsan_build="$(dirname "$build")/tsan"
cmake -S . -B "$tsan_build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$debug_flags" -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" \
  -DJORVALE_TSAN=ON -DJORVALE_WERROR=ON -DJORVALE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tsan_build" -j "$jobs"
# A test labelled tsan-excluded is left out of this run (none is today).
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
  ctest --test-dir "$tsan_build" -L concurrency -LE tsan-excluded -j "$test_jobs" --output-on-failure --timeout 300

echo "== benchmarks (smoke run)"
if [ -d "$build/bench" ]; then
  for b in "$build"/bench/*; do
    [ -x "$b" ] || continue
    echo "-- $(basename "$b")"
    "$b" --benchmark_min_time=0.01 >/dev/null
  done
fi

fuzz_list=()
if compgen -G "Fuzz/*/CMakeLists.txt" >/dev/null; then
  echo "== clang build of the product and the fuzz targets (${fuzz_seconds}s each)"
  fbuild="$build-fuzz"
  CC=clang CXX=clang++ cmake -S . -B "$fbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DJORVALE_FUZZ=ON -DJORVALE_WERROR=ON -DJORVALE_BUILD_TESTS=OFF -DJORVALE_BUILD_BENCHMARKS=OFF >/dev/null
  mapfile -t fuzz_list < <(grep -v '^$' "$fbuild/fuzz-targets.txt" || true)
  # The whole product is built with clang too (tests and benchmarks are off in this tree), so a construct only
  # GCC takes fails here, not on a developer's machine with the other compiler.
  cmake --build "$fbuild" -j "$jobs"
  # One work folder per target (a copy of its seed corpus that the run grows), removed however the script ends.
  fuzz_work="$(mktemp -d)"
  trap 'rm -rf "$fuzz_work"' EXIT
  pids=()
  for entry in "${fuzz_list[@]}"; do
    exe="${entry%%|*}"; rest="${entry#*|}"; corpus="${rest%%|*}"; max_len="${rest##*|}"
    work="$fuzz_work/$(basename "$exe")"
    mkdir -p "$work"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    ( "$exe" -max_total_time="$fuzz_seconds" -max_len="$max_len" -len_control=0 -rss_limit_mb=2048 -print_final_stats=0 "$work" \
        >"$fbuild/$(basename "$exe").log" 2>&1 || { echo "fuzz target $(basename "$exe") failed:"; tail -40 "$fbuild/$(basename "$exe").log"; exit 1; } ) &
    pids+=($!)
  done
  fail=0
  for p in "${pids[@]}"; do wait "$p" || fail=1; done
  [ $fail -eq 0 ] || { echo "fuzzing found a fault"; exit 1; }
  echo "fuzz: ${#fuzz_list[@]} targets ran ${fuzz_seconds}s each without a fault"
fi
echo "== all tests passed"
