#!/usr/bin/env bash
# Builds and runs the test suites: optimised, then again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the thread stress tests under
# ThreadSanitizer (any sanitizer report fails the run). Also checks that the
# benchmarks run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
./build/core_bench --benchmark_min_time=0.01 > build/bench-smoke.txt
./build/reverb_reference_bench --benchmark_min_time=0.01 >> build/bench-smoke.txt
./build/plugin_bench --benchmark_min_time=0.01 >> build/bench-smoke.txt

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=address,undefined -DTESSARO_WITH_JUCE=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=thread \
    -DTESSARO_WITH_JUCE=OFF -DTESSARO_BUILD_BENCH=OFF
cmake --build build-tsan --target tsan_stress
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tsan_stress

# The processor's soak test needs JUCE, so it has a ThreadSanitizer build of its own.
cmake -S . -B build-tsan-plugin -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=thread \
    -DTESSARO_BUILD_BENCH=OFF
cmake --build build-tsan-plugin --target plugin_soak
TSAN_OPTIONS=halt_on_error=1 ./build-tsan-plugin/plugin_soak

ctest --test-dir build --output-on-failure -j"$(nproc)"
