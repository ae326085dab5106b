#!/usr/bin/env bash
# Installs what is missing, then configures and builds, optimised in build/,
# both plug-in bundles, the core and plug-in checks and the benchmarks. This
# is also the optimised tree of scripts/test.sh, so CI compiles exactly this
# build (TESSARO_WARNINGS_AS_ERRORS=ON: any warning of our own code fails it),
# and the core tests run the very objects the bundles link.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_CORE_TESTS=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR="${TESSARO_WARNINGS_AS_ERRORS:-OFF}"
cmake --build build
