#!/usr/bin/env bash
# Writes the golden archives of one format version into tests/golden/<version>/ with the built
# binary, and next to each archive the FASTQ its decompression gives.
#
# Made once; never regenerate for an existing version. The archives are what earlier builds
# wrote, and the test suite decodes them with every later build. A new folder is made only for a
# new version or feature that readers see (tests/golden/README.md); a writer that only writes
# other valid bytes updates the size table (tests/sizes.csv) instead.
#
#   bash tools/make_golden.sh VERSION [BINARY]
#
# The input is tests/golden/reads_1.fq and reads_2.fq (made once from data/sample: the first 200
# records of each mate, bases and qualities cut to 60 letters), or for the cases named long*
# long_1.fq and long_2.fq (made once from those: short and long reads mixed). tests/golden/cases.txt lists the
# cases: a folder name, then the compression options (with -T, which picks gzip or pigz); the
# decompression options follow from them.
set -euo pipefail
cd "$(dirname "$0")/.."

version=${1:?usage: make_golden.sh VERSION [BINARY]}
binary=$(realpath "${2:-build/src/cli/dorvik}")
golden=tests/golden
target=$golden/$version
if [ -e "$target" ]; then
    echo "make_golden: $target exists; golden archives are never regenerated" >&2
    exit 1
fi

if [ ! -e $golden/reads_1.fq ]; then
    for mate in 1 2; do
        head -n 800 data/sample/sample_$mate.fastq |
            awk 'NR % 4 == 2 || NR % 4 == 0 { print substr($0, 1, 60); next } { print }' \
                >$golden/reads_$mate.fq
    done
fi

# Long reads beside short ones (made once): every fifth record of each mate becomes a long read,
# the bases and qualities of the next 40 records joined (2,400 bases); every 37th one of 1,100.
if [ ! -e $golden/long_1.fq ]; then
    for mate in 1 2; do
        awk 'NR % 4 == 2 { bases[++n] = $0 } NR % 4 == 0 { quals[n] = $0 } NR % 4 == 1 { names[n + 1] = $0 }
             END { for (r = 1; r <= n; ++r) {
                       b = bases[r]; q = quals[r]
                       if (r % 5 == 0) { for (k = 1; k < 40; ++k) { b = b bases[(r + k - 1) % n + 1]; q = q quals[(r + k - 1) % n + 1] } }
                       else if (r % 37 == 0) { for (k = 1; k < 19; ++k) { b = b bases[(r + k - 1) % n + 1]; q = q quals[(r + k - 1) % n + 1] }
                                               b = substr(b, 1, 1100); q = substr(q, 1, 1100) }
                       print names[r]; print b; print "+"; print q } }' \
            $golden/reads_$mate.fq >$golden/long_$mate.fq
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$target"
kept_cases=()
while read -r name options; do
    case $name in '' | '#'*) continue ;; esac
    read -r -a args <<<"$options"
    case_dir=$work/$name
    mkdir -p "$case_dir"
    # Cases named long* take the inputs with long reads.
    input=reads
    case $name in long*) input=long ;; esac
    cp $golden/${input}_1.fq "$case_dir/reads_1.fq"
    cp $golden/${input}_2.fq "$case_dir/reads_2.fq"
    decompress=(-d)
    inputs=(reads_1.fq)
    for arg in "${args[@]}"; do
        case $arg in
            -r) decompress+=(-r) ;;
            -i) decompress+=(-i) ;;
        esac
    done
    # Interleaved input: the two mates one record after the other in one file.
    if [[ " ${args[*]} " == *" -i "* ]]; then
        awk 'NR == FNR { first[FNR] = $0; next }
             { second[FNR] = $0 }
             END { for (i = 1; i <= FNR; i += 4) {
                       for (j = 0; j < 4; ++j) print first[i + j]
                       for (j = 0; j < 4; ++j) print second[i + j] } }' \
            $golden/${input}_1.fq $golden/${input}_2.fq >"$case_dir/reads_1.fq"
        rm "$case_dir/reads_2.fq"
    fi
    (cd "$case_dir" && "$binary" "${args[@]}" -t work -o out "${inputs[@]}" >/dev/null 2>log) ||
        {
            cat "$case_dir/log" >&2
            exit 1
        }
    mkdir -p "$target/$name"
    cp "$case_dir"/out.* "$target/$name/"
    echo "$options" >"$target/$name/options"
    for first in "$case_dir"/out.*_1.dorvikq*; do
        part=$(basename "$first" | sed -e 's/^out\.\([0-9]*\)_1.*/\1/')
        (cd "$case_dir" && "$binary" "${decompress[@]}" -o dec$part "$(basename "$first")" \
            >/dev/null 2>log) || {
            cat "$case_dir/log" >&2
            exit 1
        }
        for mate in 1 2; do
            if [ -e "$case_dir/dec${part}_$mate.fastq" ]; then
                cp "$case_dir/dec${part}_$mate.fastq" "$target/$name/expected.${part}_$mate.fastq"
            fi
        done
    done
    # A case that decodes to the same FASTQ as an earlier one names that case instead of
    # keeping a second copy.
    kept=yes
    for earlier in "${kept_cases[@]}"; do
        if [ "$(cd "$target/$earlier" && ls expected.*)" = "$(cd "$target/$name" && ls expected.*)" ] &&
            diff -q <(cd "$target/$earlier" && cat expected.*) \
                <(cd "$target/$name" && cat expected.*) >/dev/null; then
            rm "$target/$name"/expected.*
            echo "$earlier" >"$target/$name/same_output_as"
            kept=no
            break
        fi
    done
    if [ $kept = yes ]; then kept_cases+=("$name"); fi
done <$golden/cases.txt
echo "make_golden: wrote $target"
