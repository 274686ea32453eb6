#!/usr/bin/env bash
# Builds dorvik and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in a folder of
# their own (the sanitizers change every object file) and runs the whole suite there. Any report
# of either sanitizer ends the program it comes from with a failure, so it fails its test.
#
# Usage: tools/sanitize.sh
# Environment: SANITIZE_BUILD_DIR (default build-sanitize), SANITIZE_JOBS (default: nproc).
# The packages come from tools/setup.sh (run by tools/test.sh); run one of them first on a fresh
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SANITIZE_BUILD_DIR:-build-sanitize}"
jobs="${SANITIZE_JOBS:-$(nproc)}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVIK_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$jobs"
# Tests labelled sanitizer_slow take too long under the sanitizers' checks to run on every CI
# run; each such label says why beside it in tests/CMakeLists.txt. They still run in the plain
# build.
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE sanitizer_slow
