#!/usr/bin/env bash
# Installs what is missing, then configures and builds, optimised in build/,
# both plug-in bundles, the plug-in checks and the benchmarks. This is also
# the optimised tree of scripts/test.sh, so CI compiles exactly this build
# (TESSARO_WARNINGS_AS_ERRORS=ON: any warning of our own code fails it). The
# core tests build in the sanitizer trees of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_CORE_TESTS=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR="${TESSARO_WARNINGS_AS_ERRORS:-OFF}"
cmake --build build
