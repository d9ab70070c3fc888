#!/usr/bin/env bash
# How `kro gen` scales with the number of files: peak resident set and elapsed time of a
# whole-process run of 100,000 and of 1,000,000 files of 60 bytes (header only, so that the
# store's directories, not content, set the cost), the median of three runs each, interleaved.
# Targets: the same peak at both sizes, and ten times the files in at most ten times the time.
# The stores go to $KRO_BENCH_DIR, else /dev/shm (a tmpfs), else the temporary directory, and are
# removed after each run. A million files take about two million inodes (files and leaf
# directories) and 4 GB of a tmpfs: where fewer are free, the script says so and stops.
set -euo pipefail
build=${1:?bench build directory}
kro="$build/kro"
[ -x "$kro" ] || { echo "gen_scale: $kro is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "gen_scale: needs GNU time (/usr/bin/time)" >&2; exit 1; }
small=100000
large=1000000
parent=${KRO_BENCH_DIR:-}
if [ -z "$parent" ]; then
    if [ -d /dev/shm ]; then parent=/dev/shm; else parent=${TMPDIR:-/tmp}; fi
fi
free_inodes=$(df --output=iavail "$parent" | tail -1 | tr -d ' ')
if [ "$free_inodes" != "-" ] && [ "$free_inodes" -lt $((large * 22 / 10)) ]; then
    echo "gen_scale: $parent has $free_inodes free inodes, fewer than $((large * 22 / 10)): skipped"
    exit 0
fi
tmp=$(mktemp -d "$parent/kro-gen-scale.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Adds "files seconds peak_kib" of one run into a fresh store to the list of runs.
one_run() {
    /usr/bin/time -f "$1 %e %M" -a -o "$tmp/runs" "$kro" gen --directory "$tmp/store" --file-size 60 \
        --max-files "$1" >/dev/null 2>&1 || { echo "gen_scale: kro gen of $1 files failed" >&2; exit 1; }
    rm -rf "$tmp/store"
}

: >"$tmp/runs"
for _ in 1 2 3; do
    for files in "$small" "$large"; do one_run "$files"; done
done

median() {  # files, column (2: seconds, 3: peak)
    awk -v files="$1" -v column="$2" '$1 == files { print $column }' "$tmp/runs" | sort -n | sed -n 2p
}

echo "kro gen of 60-byte files into $parent, median of three interleaved runs"
for files in "$small" "$large"; do
    printf "%9d files: %7.2f s  peak %7d KiB\n" "$files" "$(median "$files" 2)" "$(median "$files" 3)"
done
awk -v ts="$(median "$small" 2)" -v tl="$(median "$large" 2)" -v ps="$(median "$small" 3)" \
    -v pl="$(median "$large" 3)" 'BEGIN {
    ratio = tl / ts
    printf "time ratio %.1f (target <= 10) %s; peak %+d KiB from the smaller run (target: about 0) %s\n",
        ratio, ratio <= 10 ? "ok" : "ABOVE TARGET", pl - ps, pl - ps <= 1024 ? "ok" : "ABOVE TARGET"
}'
