#!/usr/bin/env bash
# Round trips of every FASTQ file in a folder through dorvik, in every mode and with the options
# that should give the data back, compared with cmp; and the failures that must end with an
# "(ERROR) " line, a non-zero status and nothing left that looks complete.
#
#   bash tools/realcheck.sh [--dorvik PATH] [--work DIR] [--threads N] [--quick] FOLDER
#
# Every file of FOLDER (plain FASTQ, or gzip, bzip2 or xz; zstd too when the zstd program is
# installed) is one case. A file whose name has an end mark (_1. .1. _R1_ _R1.) and whose partner
# (_2. .2. _R2_ _R2.) sits beside it is also taken as a pair, with -r and interleaved with -i.
#
# With -x every file must come back byte for byte (its uncompressed text): in every -c mode,
# through pipes, with -S parts, with a small -B, and with the same archive bytes at several
# thread counts. Without -x a file must either give back what the README promises (every read,
# bases and qualities, the name up to its first space, an N's quality as the lowest value; pairs
# kept together) or be refused with "(ERROR) " and status 1, leaving no file of the run.
# Cut input and a damaged archive must fail and leave nothing. --test and -l --json are checked
# on each archive.
#
# It prints one line per check, "ok" or "FAIL ..." with the command, and a summary; the status
# is 1 when any check failed. The work folder (default: a new folder under /tmp) keeps the
# failing cases' files and logs.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dorvik="$here/build/src/cli/dorvik"
work=""
threads=4
quick=0
folder=""
while (($#)); do
    case "$1" in
    --dorvik) dorvik=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "realcheck: unknown option $1" >&2; exit 2 ;;
    *) folder=$1; shift ;;
    esac
done
if [ -z "$folder" ] || [ ! -d "$folder" ]; then
    echo "realcheck: give a folder of FASTQ files (see --help)" >&2
    exit 2
fi
if [ ! -x "$dorvik" ]; then
    echo "realcheck: no dorvik program at $dorvik (build first, or give --dorvik)" >&2
    exit 2
fi
dorvik=$(cd "$(dirname "$dorvik")" && pwd)/$(basename "$dorvik")
folder=$(cd "$folder" && pwd)
[ -n "$work" ] || work=$(mktemp -d /tmp/realcheck.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd)
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

modes=(no gz pigz bz zstd max)
((quick)) && modes=(no pigz max)

passed=0
failed=0
failures=()

# The helper that reads FASTQ for the checks: the uncompressed text of a file, interleaving, and
# the records as the README says they come back without -x.
helper="$work/realcheck_helper.py"
cat >"$helper" <<'PYTHON'
import bz2, gzip, lzma, os, subprocess, sys

def raw(path):
    with open(path, 'rb') as f:
        head = f.read(6)
    if head[:2] == b'\x1f\x8b':
        return gzip.open(path, 'rb').read()
    if head[:3] == b'BZh':
        return bz2.open(path, 'rb').read()
    if head[:6] == b'\xfd7zXZ\x00':
        return lzma.open(path, 'rb').read()
    if head[:4] == b'\x28\xb5\x2f\xfd':
        return subprocess.run(['zstd', '-dc', path], check=True, stdout=subprocess.PIPE).stdout
    return open(path, 'rb').read()

def records(text):
    lines = text.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    lines = [l[:-1] if l.endswith(b'\r') else l for l in lines]
    out, i = [], 0
    while i < len(lines):
        if lines[i] == b'':
            i += 1
            continue
        name, bases, _, quals = lines[i:i + 4]
        out.append((name[1:], bases, quals))
        i += 4
    return out

def short(name):
    return name.split(b' ')[0]

def masked(bases, quals):
    # The quality under an N comes back as the lowest value: compare the others only.
    return bytes(b'#'[0] if c == ord('N') else q for c, q in zip(bases, quals))

def drop_end_mark(name):
    return name[:-2] if len(name) >= 2 and name[-2:-1] == b'/' else name

def promised_single(path):
    return sorted((short(n), b, masked(b, q)) for n, b, q in records(raw(path)))

def promised_pairs(first, second, interleaved_names):
    r1 = records(raw(first))
    r2 = records(raw(second)) if second else None
    if r2 is None:
        r1, r2 = r1[0::2], r1[1::2]
    name = (lambda n: drop_end_mark(short(n))) if interleaved_names else short
    return sorted((name(a[0]), a[1], masked(a[1], a[2]), b[1], masked(b[1], b[2]))
                  for a, b in zip(r1, r2))

cmd = sys.argv[1]
if cmd == 'raw':
    sys.stdout.buffer.write(raw(sys.argv[2]))
elif cmd == 'count':
    print(len(records(raw(sys.argv[2]))))
elif cmd == 'interleave':
    a, b = records(raw(sys.argv[2])), records(raw(sys.argv[3]))
    with open(sys.argv[4], 'wb') as f:
        for x, y in zip(a, b):
            for n, s, q in (x, y):
                f.write(b'@' + n + b'\n' + s + b'\n+\n' + q + b'\n')
elif cmd == 'same-single':
    # original, then the decompressed FASTQ files (parts) of one end
    want = promised_single(sys.argv[2])
    got = sorted(r for p in sys.argv[3:] for r in promised_single(p))
    sys.exit(0 if want == got else 1)
elif cmd == 'same-pairs':
    # first, second ('' for interleaved input), then 'r' BACK1 BACK2 or 'i' BACK
    first, second, layout = sys.argv[2], sys.argv[3] or None, sys.argv[4]
    want = promised_pairs(first, second, layout == 'i')
    got = promised_pairs(sys.argv[5], sys.argv[6] if layout == 'r' else None, layout == 'i')
    sys.exit(0 if want == got else 1)
elif cmd == 'interleave-raw':
    # the records of two files, byte for byte, one after the other: four lines each
    def split(text):
        lines = text.split(b'\n')
        lines = [l + b'\n' for l in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
        return [b''.join(lines[i:i + 4]) for i in range(0, len(lines), 4)]
    a, b = split(raw(sys.argv[2])), split(raw(sys.argv[3]))
    with open(sys.argv[4], 'wb') as f:
        for x, y in zip(a, b):
            f.write(x + y)
elif cmd == 'json':
    # -l --json output: one object; its first run's original size and read count
    import json
    d = json.load(sys.stdin)
    run = d['runs'][0]
    print(run['original_bytes'], run['reads'])
PYTHON

# check NAME COMMAND...: runs the command in the case folder, counts and reports the result.
check() {
    local name=$1 log
    shift
    log=$(echo "$name" | tr -c 'A-Za-z0-9_.-' _ | cut -c1-60).log
    if (cd "$case_dir" && "$@") >"$case_dir/last.log" 2>&1; then
        passed=$((passed + 1))
        local note
        note=$(grep -m1 '^refused: ' "$case_dir/last.log" | cut -c1-160)
        echo "ok    $case_name: $name${note:+ ($note)}"
    else
        failed=$((failed + 1))
        failures+=("$case_name: $name")
        echo "FAIL  $case_name: $name (see $case_dir/$log)"
        cp "$case_dir/last.log" "$case_dir/$log"
    fi
}

# Nothing of run PREFIX may be left after a failed run: no data file, no description, no
# unfinished .part- file, and no temporary folder of the run.
nothing_left() {
    local prefix=$1
    ! compgen -G "$prefix.*" >/dev/null && ! compgen -G "${prefix}_*" >/dev/null &&
        { [ ! -d __temp__ ] || [ -z "$(ls -A __temp__)" ]; }
}

# Fails with "(ERROR) " and a non-zero status, and leaves nothing of PREFIX.
fails_cleanly() {
    local prefix=$1
    shift
    local status=0
    "$@" >out.txt 2>err.txt || status=$?
    [ "$status" -ne 0 ] && grep -q '^(ERROR) ' err.txt && [ ! -s out.txt ] && nothing_left "$prefix" ||
        { echo "status $status"; cat err.txt; return 1; }
}

round_trip_exact() {  # MODE EXTRA... : -x in MODE, the whole run back byte for byte
    local mode=$1
    shift
    rm -rf x.* back_* && "$dorvik" -q -x -c "$mode" -T "$threads" "$@" -o x "$input" &&
        "$dorvik" -q -d -o back x.dorvik && cmp ref.fq back_1.fastq &&
        "$dorvik" --test x.dorvik | grep -q ': OK$' &&
        [ "$("$dorvik" -q -l --json x.dorvik | python3 "$helper" json)" = "$ref_bytes $records" ]
}

pipes_exact() {  # standard input in, standard output out
    rm -rf p.* && "$dorvik" -q -x -T "$threads" -o p - <"$input" &&
        "$dorvik" -q -d -o - p.dorvik | cmp - ref.fq
}

parts_exact() {  # -S: the parts one after the other are the input, and -d run.dorvik is too
    local size=$(((records + 2) / 3))
    ((size > 0)) || size=1
    rm -rf s.* back_* part_* && "$dorvik" -q -x -S "$size" -T "$threads" -o s "$input" &&
        "$dorvik" -q -d -o back s.dorvik && cmp ref.fq back_1.fastq &&
        for f in s.[0-9][0-9]_1.dorvikr.gz; do "$dorvik" -q -d -o - "$f"; done | cmp - ref.fq
}

same_bytes_at_every_thread_count() {  # -B 1M: the data files are equal at 1, 2 and 14 threads
    local mode=$1 t
    for t in 1 2 14; do
        rm -rf "t$t" && mkdir "t$t" && "$dorvik" -q -x -B 1M -b 1M -c "$mode" -T "$t" -o "t$t/a" "$input" ||
            return 1
    done
    (cd t1 && for f in a.[0-9]*; do cmp "$f" "../t2/$f" && cmp "$f" "../t14/$f" || exit 1; done) &&
        "$dorvik" -q -d -o back t14/a.dorvik && cmp ref.fq back_1.fastq
}

without_exact() {  # MODE: what the README promises, or a clean refusal
    rm -rf n.* back_*
    local status=0
    "$dorvik" -q -c "$1" -T "$threads" -S 5000 -o n "$input" 2>err.txt || status=$?
    refused_or n "$status"
    case $? in 0) return 0 ;; 1) return 1 ;; esac
    "$dorvik" -q -d -o back n.dorvik && python3 "$helper" same-single "$input" back_1.fastq &&
        "$dorvik" --test n.dorvik | grep -q ': OK$'
}

cut_input_fails() {  # the input cut in the middle of a line, with and without -x
    local at=$((ref_bytes * 3 / 5))
    head -c "$at" ref.fq >cut.fq
    # Make sure the cut is inside a line: drop the rest of a line that ends exactly there.
    [ "$(tail -c 1 cut.fq | od -An -c | tr -d ' ')" = '\n' ] && head -c $((at - 2)) ref.fq >cut.fq
    fails_cleanly c "$dorvik" -x -T "$threads" -o c cut.fq && fails_cleanly c "$dorvik" -T "$threads" -o c cut.fq
}

damaged_archive_fails() {  # one changed byte in the bases file: -d and --test refuse it
    rm -rf dmg.* back_* && "$dorvik" -q -x -c no -o dmg "$input" || return 1
    local f=dmg.00_1.dorvikr size
    size=$(stat -c %s "$f")
    ((size > 40)) || return 0
    printf '\x5a' | dd of="$f" bs=1 seek=$((size / 2)) conv=notrunc status=none
    fails_cleanly back "$dorvik" -d -o back dmg.dorvik &&
        ! "$dorvik" --test dmg.dorvik >test.txt 2>&1 && grep -q 'FAILED' test.txt
}

concurrent_runs() {  # three runs at once in one folder: all succeed, nothing left in __temp__
    rm -rf c1.* c2.* c3.* __temp__
    local pids=() ok=0
    for k in 1 2 3; do
        "$dorvik" -q -x -T 2 -o "c$k" "$input" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || ok=1; done
    ((ok == 0)) && [ ! -e __temp__ ] &&
        for k in 1 2 3; do "$dorvik" -q -d -o - "c$k.dorvik" | cmp - ref.fq || exit 1; done
}

# A clean refusal of input the stored format cannot hold without -x, or the promised reads.
refused_or() {  # PREFIX STATUS
    [ "$2" -ne 0 ] || return 2
    grep -q '^(ERROR) ' err.txt && [ "$2" -eq 1 ] && nothing_left "$1" || { cat err.txt; return 1; }
    echo "refused: $(head -1 err.txt)" >&2
}

single_thread_without_exact() {
    rm -rf n.* back_*
    local status=0
    "$dorvik" -q -T 1 -o n "$input" 2>err.txt || status=$?
    refused_or n "$status"
    case $? in 0) return 0 ;; 1) return 1 ;; esac
    "$dorvik" -q -d -o back n.00_1.dorvikq.gz && python3 "$helper" same-single "$input" back_1.fastq
}

gzip_output_exact() {
    round_trip_exact max -B 1M -b 1M && rm -f back_1.fastq.gz &&
        "$dorvik" -q -d -z -o back x.dorvik && zcat back_1.fastq.gz | cmp - ref.fq
}

# Pairs: $first and $second, their texts in ref_1.fq and ref_2.fq, interleaved in il.fq.
pair_exact() {  # MODE
    rm -rf r.* back_* && "$dorvik" -q -x -r -c "$1" -T "$threads" -o r "$first" "$second" &&
        "$dorvik" -q -d -o back r.dorvik && cmp ref_1.fq back_1.fastq && cmp ref_2.fq back_2.fastq &&
        "$dorvik" --test r.dorvik | grep -q ': OK$'
}

pair_found_by_name() {
    rm -rf r.* back_* && "$dorvik" -q -x -r -T "$threads" -o r "$first" &&
        "$dorvik" -q -d -r -o back r.00_1.dorvikr.gz && cmp ref_1.fq back_1.fastq && cmp ref_2.fq back_2.fastq
}

interleaved_exact_parts() {
    rm -rf i.* back_* && "$dorvik" -q -x -i -S 1000 -T "$threads" -o i il.fq &&
        "$dorvik" -q -d -o back i.dorvik && cmp il.fq back_1.fastq
}

pair_pipes() {  # both ends through pipes in, interleaved pairs on standard output
    rm -rf q.* && "$dorvik" -q -x -r -T "$threads" -o q <(cat ref_1.fq) <(cat ref_2.fq) &&
        "$dorvik" -q -d -r -o - q.dorvik >both.fq && python3 "$helper" interleave-raw ref_1.fq ref_2.fq il_raw.fq &&
        cmp both.fq il_raw.fq
}

pair_without_exact() {  # MODE
    rm -rf n.* back_*
    local status=0
    "$dorvik" -q -r -c "$1" -T "$threads" -o n "$first" "$second" 2>err.txt || status=$?
    refused_or n "$status"
    case $? in 0) return 0 ;; 1) return 1 ;; esac
    "$dorvik" -q -d -r -o back n.dorvik &&
        python3 "$helper" same-pairs "$first" "$second" r back_1.fastq back_2.fastq
}

interleaved_without_exact() {
    rm -rf n.* back_*
    local status=0
    "$dorvik" -q -i -T "$threads" -o n il.fq 2>err.txt || status=$?
    refused_or n "$status"
    case $? in 0) return 0 ;; 1) return 1 ;; esac
    "$dorvik" -q -d -i -o back n.dorvik && python3 "$helper" same-pairs il.fq '' i back_1.fastq
}

pair_round_trips() {
    (cd "$case_dir" && python3 "$helper" raw "$first" >ref_1.fq && python3 "$helper" raw "$second" >ref_2.fq &&
        python3 "$helper" interleave ref_1.fq ref_2.fq il.fq) || return 1
    local mode
    for mode in "${modes[@]}"; do check "-x -r -c $mode" pair_exact "$mode"; done
    check "-x -r, second end found by name" pair_found_by_name
    check "-x -i -S 1000" interleaved_exact_parts
    check "-x -r through pipes, -d -o -" pair_pipes
    for mode in pigz max; do check "-r -c $mode without -x" pair_without_exact "$mode"; done
    check "-i without -x, -d -i" interleaved_without_exact
}

exact_refusal() {  # the refusal of the probe run: one error line, status 1, nothing left
    fails_cleanly probe "$dorvik" -x -c no -o probe "$input"
}

exact_checks() {
    local mode
    for mode in "${modes[@]}"; do check "-x -c $mode" round_trip_exact "$mode"; done
    check "-x through pipes" pipes_exact
    check "-x -S" parts_exact
    check "-x -B 1M -b 1M -c max, -z output" gzip_output_exact
    if ((!quick)); then
        for mode in no bz max; do check "same bytes at -T 1, 2, 14 in $mode" same_bytes_at_every_thread_count "$mode"; done
    fi
    check "damaged archive refused" damaged_archive_fails
    if ((first_case)); then
        check "three concurrent runs in one folder" concurrent_runs
        first_case=0
    fi
}

partner_of() {  # the second-end file beside a first-end file, or nothing
    local base dir f
    dir=$(dirname "$1")
    base=$(basename "$1")
    for f in "${base/_R1_/_R2_}" "${base/_R1./_R2.}" "${base/_1./_2.}" "${base/.1./.2.}"; do
        [ "$f" != "$base" ] && [ -f "$dir/$f" ] && { echo "$dir/$f"; return; }
    done
}

is_second_end() {
    local base
    base=$(basename "$1")
    case "$base" in *_R2_* | *_R2.* | *_2.* | *.2.*) ;; *) return 1 ;; esac
    for f in "${base/_R2_/_R1_}" "${base/_R2./_R1.}" "${base/_2./_1.}" "${base/.2./.1.}"; do
        [ "$f" != "$base" ] && [ -f "$(dirname "$1")/$f" ] && return 0
    done
    return 1
}

echo "dorvik: $dorvik ($("$dorvik" --version 2>/dev/null)); work folder: $work"
first_case=1
for input in "$folder"/*; do
    [ -f "$input" ] || continue
    case_name=$(basename "$input")
    case_dir="$work/$case_name.d"
    rm -rf "$case_dir" && mkdir -p "$case_dir"
    if ! python3 "$helper" raw "$input" >"$case_dir/ref.fq" 2>"$case_dir/raw.log"; then
        echo "skip  $case_name: cannot read it ($(tail -1 "$case_dir/raw.log"))"
        continue
    fi
    ref_bytes=$(stat -c %s "$case_dir/ref.fq")
    records=$(python3 "$helper" count "$input" 2>/dev/null) || records=unknown

    # Input that exact mode refuses (a line over its limit, say) must be refused cleanly; the
    # exact checks are then skipped for it.
    if ! (cd "$case_dir" && "$dorvik" -q -x -c no -o probe "$input" 2>exact-probe.txt); then
        check "-x refuses it cleanly: $(head -c 150 "$case_dir/exact-probe.txt")" exact_refusal
    else
        exact_checks
    fi
    for mode in pigz zstd; do check "-c $mode without -x" without_exact "$mode"; done

    ((quick)) || check "-T 1 without -x" single_thread_without_exact
    [ "$records" != 0 ] && check "cut input fails, leaves nothing" cut_input_fails
    check "missing output folder refused" fails_cleanly nosuch/x "$dorvik" -x -o nosuch/x "$input"

    if ! is_second_end "$input"; then
        partner=$(partner_of "$input")
        if [ -n "$partner" ]; then
            case_name="$case_name + $(basename "$partner")"
            first=$input second=$partner
            pair_round_trips || echo "skip  $case_name: cannot read the pair"
        fi
    fi
    # Keep the failing cases' folders only.
    compgen -G "$case_dir/*.log" | grep -qv -e '/last.log$' -e '/raw.log$' || rm -rf "$case_dir"
done

echo
echo "$passed passed, $failed failed"
for f in "${failures[@]}"; do echo "  FAIL $f"; done
((failed == 0))
