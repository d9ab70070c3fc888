#!/usr/bin/env bash
# Memory and time of `kro verify` as a store grows to millions of small files: the peak resident
# set (/usr/bin/time) and the elapsed time of whole-process runs over 100,000 and 1,000,000 clean
# files of 60 bytes on a memory file system, at --jobs 1 and --jobs 8, each store verified under a
# short root and, moved there, under a root of 300 bytes; the runs interleaved, medians of $REPS
# (default 3). Per file: the peak less that of an empty store at the same root and budget (net),
# and the whole peak (gross). Targets: at most 64 bytes a file net at 1,000,000 files under either
# root, and 1,000,000 files in at most 10 times the time of 100,000.
# With $KRO_SCALE_DISK_DIR set to a directory on a disk file system with room for them, also
# $KRO_SCALE_DISK_FILES (default 10,000,000) files there, verified once at --jobs 8.
# A second build directory, if given, is measured in the same rounds (a baseline).
# The stores go to /dev/shm (and the disk directory) and are removed at the end.
set -euo pipefail
build=${1:?bench build directory}
baseline=${2:-}
reps=${REPS:-3}
kro="$build/kro"
[ -x "$kro" ] || { echo "verify_scale: $kro is not built" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline/kro" ] || { echo "verify_scale: $baseline/kro is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "verify_scale: needs GNU time (/usr/bin/time)" >&2; exit 1; }
bins=("$kro")
labels=("kro verify ($build)")
if [ -n "$baseline" ]; then
    bins+=("$baseline/kro")
    labels+=("baseline ($baseline)")
fi

# Whether `dir` has `kib` KiB and `inodes` inodes free; says what it has when not, after `label`.
has_room() {
    local dir=$1 kib=$2 inodes=$3 label=$4 free_kib free_inodes
    free_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
    free_inodes=$(df -Pi "$dir" | awk 'NR == 2 { print $4 }')
    [ "$free_kib" -ge "$kib" ] && [ "$free_inodes" -ge "$inodes" ] && return 0
    echo "$label: skipped, $dir has $((free_kib / 1024)) MiB and $free_inodes inodes free;" \
        "the stores take $((kib / 1024)) MiB and $inodes inodes"
    return 1
}

sizes=(100000 1000000)
target_bytes=64
target_ratio=10
mem=/dev/shm
if [ "$(stat -f -c %T "$mem" 2>/dev/null)" != tmpfs ]; then
    echo "verify_scale: skipped, needs $mem on a memory file system"
    exit 0
fi
# On a memory file system a file of 60 bytes takes a page, its inode and its entries: under 5 KiB.
# Most files of a large store sit alone in their shard directory: two inodes a file.
stored=$((100000 + 1000000))
has_room "$mem" $((stored * 5)) $((stored * 2 + stored / 10)) verify_scale || exit 0
tmp=$(mktemp -d "$mem/kro-scale.XXXXXX")
disk_tmp=
trap 'rm -rf "$tmp" ${disk_tmp:+"$disk_tmp"}' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A clean store of `count` files of 60 bytes at `dir`.
generate() {
    local dir=$1 count=$2
    "${bins[0]}" gen --directory "$dir" --max-files "$count" --file-size 60 --seed scale >/dev/null 2>&1 ||
        { echo "verify_scale: generating $count files in $dir failed" >&2; exit 1; }
}

# "peak-KiB seconds" of one verification, which must find the store sound.
measure() {
    local bin=$1 root=$2 jobs=$3
    if ! /usr/bin/time -f '%M %e' -o "$tmp/time" "$bin" verify --directory "$root" --jobs "$jobs" >/dev/null 2>&1; then
        echo "verify_scale: $bin verify --directory $root --jobs $jobs failed" >&2
        exit 1
    fi
    tail -n 1 "$tmp/time"
}

# The long root: directories of 60-byte names, and one to fill up, so that a store's root (its
# own name of up to 7 bytes included) is 300 bytes.
long="$tmp"
while [ $((${#long} + 61 + 8)) -le 300 ]; do long="$long/$(printf 'n%.0s' {1..60})"; done
fill=$((300 - 8 - ${#long} - 1))
[ "$fill" -le 0 ] || long="$long/$(head -c "$fill" /dev/zero | tr '\0' 'f')"
mkdir -p "$long"

generate "$tmp/0" 0
for n in "${sizes[@]}"; do generate "$tmp/$n" "$n"; done

# Every round verifies each store under either root, moved there, at each budget, with each build.
: >"$tmp/results"
for _ in $(seq "$reps"); do
    for n in 0 "${sizes[@]}"; do
        for where in short long; do
            if [ "$where" = long ]; then mv "$tmp/$n" "$long/$n"; root="$long/$n"; else root="$tmp/$n"; fi
            for jobs in 1 8; do
                for b in "${!bins[@]}"; do
                    run=$(measure "${bins[$b]}" "$root" "$jobs")
                    echo "$b $n $where $jobs $run" >>"$tmp/results"
                done
            done
            [ "$where" = short ] || mv "$long/$n" "$tmp/$n"
        done
    done
done
for n in 0 "${sizes[@]}"; do rm -rf "${tmp:?}/$n"; done

# The median of field `field` (5 peak KiB, 6 seconds) of build `b`, store `n`, root, budget.
result() {
    local b=$1 n=$2 where=$3 jobs=$4 field=$5
    awk -v b="$b" -v n="$n" -v w="$where" -v j="$jobs" -v f="$field" \
        '$1 == b && $2 == n && $3 == w && $4 == j { print $f }' "$tmp/results" | median
}

echo "kro verify of clean files of 60 bytes on $mem: peak resident set and time, medians of $reps"
echo "roots: short $tmp/{files}, $((${#tmp} + 1 + ${#sizes[-1]})) bytes for ${sizes[-1]} files; long 300 bytes"
for b in "${!bins[@]}"; do
    echo "${labels[$b]}"
    printf '  %9s %5s %4s %10s %10s %12s %14s %9s %9s\n' files root jobs "peak KiB" "empty KiB" \
        "net B/file" "gross B/file" "time s" "us/file"
    for where in short long; do
        for jobs in 1 8; do
            empty=$(result "$b" 0 "$where" "$jobs" 5)
            for n in "${sizes[@]}"; do
                peak=$(result "$b" "$n" "$where" "$jobs" 5)
                secs=$(result "$b" "$n" "$where" "$jobs" 6)
                awk -v n="$n" -v w="$where" -v j="$jobs" -v p="$peak" -v e="$empty" -v s="$secs" \
                    -v big="${sizes[-1]}" -v target="$target_bytes" 'BEGIN {
                    net = (p - e) * 1024 / n
                    verdict = n == big ? (net <= target ? "ok" : "ABOVE TARGET") : ""
                    printf "  %9d %5s %4d %10d %10d %12.1f %14.1f %9.2f %9.2f %s\n", n, w, j, p, e, net,
                        p * 1024 / n, s, s * 1e6 / n, verdict
                }'
            done
            small=$(result "$b" "${sizes[0]}" "$where" "$jobs" 6)
            large=$(result "$b" "${sizes[-1]}" "$where" "$jobs" 6)
            awk -v w="$where" -v j="$jobs" -v a="$large" -v s="$small" -v big="${sizes[-1]}" \
                -v small="${sizes[0]}" -v target="$target_ratio" 'BEGIN {
                ratio = s > 0 ? a / s : 0
                printf "  time %d : %d files, %s root, --jobs %d: %5.2f (target <= %d) %s\n", big, small, w, j,
                    ratio, target, ratio <= target ? "ok" : "ABOVE TARGET"
            }'
        done
    done
done

disk=${KRO_SCALE_DISK_DIR:-}
if [ -z "$disk" ]; then
    echo "disk: skipped, set KRO_SCALE_DISK_DIR to a directory on a disk file system"
    exit 0
fi
disk_files=${KRO_SCALE_DISK_FILES:-10000000}
if [ ! -d "$disk" ] || [ "$(stat -f -c %T "$disk")" = tmpfs ]; then
    echo "disk: skipped, $disk is not a directory on a disk file system"
    exit 0
fi
# A block, an inode and entries each: under 5 KiB; and an inode for every file and directory
# (with 10,000,000 files, about 7,500,000 of the 16,777,216 shard directories hold one).
has_room "$disk" $((disk_files * 5)) $((disk_files * 2)) disk || exit 0
disk_tmp=$(mktemp -d "$disk/kro-scale.XXXXXX")
generate "$disk_tmp/0" 0
generate "$disk_tmp/$disk_files" "$disk_files"
echo "disk: $disk_files files of 60 bytes in $disk, --jobs 8, one run each"
for b in "${!bins[@]}"; do
    run=$(measure "${bins[$b]}" "$disk_tmp/0" 8)
    empty=${run% *}
    run=$(measure "${bins[$b]}" "$disk_tmp/$disk_files" 8)
    peak=${run% *}
    secs=${run#* }
    awk -v label="${labels[$b]}" -v n="$disk_files" -v p="$peak" -v e="$empty" -v s="$secs" \
        -v target="$target_bytes" 'BEGIN {
        net = (p - e) * 1024 / n
        printf "  %s: peak %d KiB, empty %d KiB, net %.1f B/file (target <= %d) %s, gross %.1f B/file, %.1f s, %.2f us/file\n",
            label, p, e, net, target, net <= target ? "ok" : "ABOVE TARGET", p * 1024 / n, s, s * 1e6 / n
    }'
done
