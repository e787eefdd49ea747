#!/usr/bin/env bash
# Builds the tests of shared-state code that touches neither GDAL nor TBB (neither
# is instrumented) under ThreadSanitizer with clang, and runs them; any data race
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tsan}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKIV_TESTS=OFF -DKIV_TSAN=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kiv_tsan_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
[[ -x $symbolizer ]] && export TSAN_OPTIONS="$TSAN_OPTIONS external_symbolizer_path=$symbolizer"
"$build/kiv_tsan_tests" --gtest_brief=1
