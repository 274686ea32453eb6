#!/usr/bin/env bash
# Builds dorvik and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in a folder of
# their own (the sanitizers change every object file) and runs the whole suite there.
#
# Usage: tools/sanitize.sh
# Environment: SANITIZE_BUILD_DIR (default build-sanitize), SANITIZE_JOBS (default: nproc).
# The packages come from tools/setup.sh (run by tools/test.sh); run one of them first on a fresh
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SANITIZE_BUILD_DIR:-build-sanitize}"
jobs="${SANITIZE_JOBS:-$(nproc)}"

# A report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer (built not to recover)
# ends its program with status 86, which the program never gives itself, so that a test expecting
# a refusal (status 1) cannot take a report for one.
export ASAN_OPTIONS="exitcode=86${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="exitcode=86:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVIK_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$jobs"
# Tests labelled sanitizer_slow take too long under the sanitizers' checks to run on every CI
# run; each such label says why beside it in tests/CMakeLists.txt. They still run in the plain
# build.
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE sanitizer_slow
