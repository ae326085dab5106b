#!/usr/bin/env bash
# Builds and runs every check, compiling each thing only as often as the
# checks need:
#   build-asan  AddressSanitizer and UndefinedBehaviorSanitizer, no JUCE: the
#               core and processor tests;
#   build-tsan  ThreadSanitizer, no JUCE: only what races (the stress tests
#               and the processor soak);
#   build       optimised, JUCE's modules compiled once: the plug-in bundles,
#               the core and processor tests again, linked with the objects
#               the bundles are built from (what the optimiser makes of the
#               DSP is what they check), the plug-in tests, the headless host
#               check (of the built and of the installed bundles), the JUCE
#               oracle tests and the benchmarks, which run once briefly;
#   build-clang configured with clang, nothing built: clang's front end reads
#               the core, the processors, the web view and the plug-ins.
# Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Runs a test program as one shard per core (one process each, not one per
# test: thousands of sanitized process starts would cost minutes); only
# failures are printed.
run_sharded() {
    local pids=() status=0
    for ((shard = 0; shard < jobs; shard++)); do
        GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard "$1" --gtest_brief=1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    return "$status"
}

# What clang refuses or warns about in our code, without a second build
# (about a minute and a half on two cores).
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR="${TESSARO_WARNINGS_AS_ERRORS:-OFF}"
cmake -DBUILD_DIR=build-clang -DJOBS="$jobs" -P scripts/clang_syntax_check.cmake

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=address,undefined \
    -DTESSARO_WITH_JUCE=OFF -DTESSARO_BUILD_BENCH=OFF
cmake --build build-asan --target core_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_sharded ./build-asan/core_tests

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=thread \
    -DTESSARO_WITH_JUCE=OFF -DTESSARO_BUILD_BENCH=OFF -DTESSARO_BUILD_STRESS_TESTS=ON
cmake --build build-tsan --target tsan_stress
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tsan_stress

# The README's build, as it is: CI sets TESSARO_WARNINGS_AS_ERRORS=ON, so a
# warning it would print in our own code fails the run (JUCE's sources are
# left out of it).
bash scripts/build.sh
: > build/bench-smoke.txt
for bench in build/*_bench; do
    "$bench" --benchmark_min_time=0.01 >> build/bench-smoke.txt
done
ctest --test-dir build --output-on-failure -j"$jobs"
