#!/usr/bin/env bash
# Builds and runs every check, compiling each thing only as often as the
# checks need:
#   build-clang optimised with clang, no benchmarks: the core and processor
#               tests (what clang makes of the DSP is what they check), and
#               clang's front end over the plug-in units that build leaves out;
#   build-asan  AddressSanitizer and UndefinedBehaviorSanitizer, no JUCE: the
#               core and processor tests;
#   build-tsan  ThreadSanitizer, no JUCE: only what races (the stress tests
#               and the processor soak);
#   build       optimised, JUCE's modules compiled once: the plug-in bundles,
#               the core and processor tests again, linked with the objects
#               the bundles are built from, the plug-in tests, the headless
#               host check (of the built and of the installed bundles), the
#               JUCE oracle tests and the benchmarks, which run once briefly.
# Last, every op's renders in the GCC build and in the clang build must be the
# same bits.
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

# The clang build, with every warning of our own code an error in CI. It is
# configured with JUCE for the front end's list of the plug-in units.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_BENCH=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR="${TESSARO_WARNINGS_AS_ERRORS:-OFF}"
cmake --build build-clang --target core_tests op_render_digest
run_sharded ./build-clang/core_tests
cmake -DBUILD_DIR=build-clang -DJOBS="$jobs" -DUNITS='^(plugin/[^/]+|plugin/effect/.+|webview/helper/.+)$' \
    -P scripts/clang_syntax_check.cmake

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

# The same bits from both compilers, every op, every case of the digest.
./build/op_render_digest > build/op_renders.txt
./build-clang/op_render_digest > build-clang/op_renders.txt
if ! cmp -s build/op_renders.txt build-clang/op_renders.txt; then
    echo "The GCC and the clang build render these cases differently (op, call, rate, setting, input, digest):"
    diff build/op_renders.txt build-clang/op_renders.txt | head -n 40
    exit 1
fi
