#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or bench/ is not formatted as .clang-format says;
# prints what clang-format would change.
#
#   bash tools/check_format.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run -Werror "${files[@]}"
echo "check_format: ${#files[@]} files are formatted"
