#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a bounded time, starting from its committed seed corpus.
#
# Usage: tools/fuzz.sh [seconds-per-target] [target...]
#   seconds-per-target  default 60
#   target              fuzz_decompress, fuzz_compress, fuzz_description (default: all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_WORK_DIR (default $FUZZ_BUILD_DIR/work),
#              FUZZ_JOBS (parallel build jobs, default 4).
#
# New inputs that add coverage go to the work directory, not to the committed corpus. A finding
# (crash, sanitizer report, timeout, out-of-memory, or a failed round-trip check) is written to
# $FUZZ_WORK_DIR/<target>/findings/ and makes the script exit with status 1; reproduce one with
# "$FUZZ_BUILD_DIR/tests/fuzz/<target> <file>".
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(fuzz_decompress fuzz_compress fuzz_description); fi
build="${FUZZ_BUILD_DIR:-build-fuzz}"
work="${FUZZ_WORK_DIR:-$build/work}"
jobs="${FUZZ_JOBS:-4}"

# clang and its sanitizer and fuzzer runtimes, and OpenMP for clang, from Debian when missing.
needed=(clang libclang-rt-dev libomp-dev cmake zlib1g-dev libbz2-dev)
missing=()
for package in "${needed[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} > 0)); then
    echo "fuzz: installing ${missing[*]}"
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVIK_FUZZ=ON \
    -DDORVIK_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

# The targets' scratch directories go under one directory of this run, removed at the end even
# when a target was stopped by a timeout and could not clean up.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "${targets[@]}"; do
    corpus="$work/$target/corpus"
    findings="$work/$target/findings"
    mkdir -p "$corpus" "$findings"
    echo "fuzz: $target for ${seconds}s"
    # The merged index of the temporary sets is one 200 MiB allocation, hence the malloc cap.
    # Standard error of the target (its progress and refusal messages) is closed; libFuzzer's own
    # report and every sanitizer report still reach the terminal.
    if ! TMPDIR="$scratch" "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=1024 -max_len=8192 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "tests/fuzz/$target/corpus"; then
        echo "fuzz: $target found a fault; see $findings" >&2
        status=1
    fi
done
exit "$status"
