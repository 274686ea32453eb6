#!/usr/bin/env bash
# Decodes one golden case with the built binary and compares every FASTQ file it writes, byte
# for byte, with the output committed beside the archive.
#
#   bash tests/golden/check_golden.sh BINARY CASE_FOLDER
#
# The case folder holds the archive (out.NN_E.dorvik?), the compression options it was made with
# (options) and either the expected FASTQ (expected.NN_E.fastq) or the name of a case of the same
# version whose expected FASTQ it shares (same_output_as).
set -euo pipefail

binary=$1
case_dir=$(realpath "$2")
expected_dir=$case_dir
if [ -e "$case_dir/same_output_as" ]; then
    expected_dir=$(dirname "$case_dir")/$(cat "$case_dir/same_output_as")
fi
read -r -a options <"$case_dir/options"
decompress=(-d)
for option in "${options[@]}"; do
    case $option in -r | -i) decompress+=("$option") ;; esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$case_dir"/out.* "$work/"
cd "$work"

failed=0
parts=0
for first in out.*_1.dorvikq*; do
    part=${first#out.}
    part=${part%%_*}
    parts=$((parts + 1))
    if ! "$binary" "${decompress[@]}" -o "dec$part" "$first" >stdout 2>stderr; then
        echo "decompression of $first failed:" >&2
        cat stderr >&2
        exit 1
    fi
    # Archives without a run description say so, in one line, and still decode.
    if [ ! -e out.dorvik ] && ! grep -q "^Warning: $first has no run description beside it: nothing ties the files of this archive together$" stderr; then
        echo "no warning about the missing run description for $first:" >&2
        cat stderr >&2
        failed=1
    fi
    # A run with a description is reported under the description's name.
    run_name=$first
    if [ -e out.dorvik ]; then run_name=out.dorvik; fi
    if ! "$binary" --test "$first" >stdout 2>stderr || [ "$(cat stdout)" != "$run_name: OK" ]; then
        echo "--test of $first did not pass:" >&2
        cat stdout stderr >&2
        failed=1
    fi
    for mate in 1 2; do
        want=$expected_dir/expected.${part}_$mate.fastq
        got=dec${part}_$mate.fastq
        if [ -e "$want" ] && ! cmp "$want" "$got"; then
            failed=1
        elif [ ! -e "$want" ] && [ -e "$got" ]; then
            echo "$got written, but no expected output for it" >&2
            failed=1
        fi
    done
done
expected_parts=$(cd "$expected_dir" && ls expected.*_1.fastq | wc -l)
if [ "$parts" -ne "$expected_parts" ]; then
    echo "$parts parts decoded, $expected_parts expected" >&2
    failed=1
fi
if [ $failed -eq 0 ]; then echo "$(basename "$case_dir"): $parts part(s) decode byte for byte"; fi
exit $failed
