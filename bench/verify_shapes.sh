#!/usr/bin/env bash
# Whole-process `kro verify` on stores of several shapes, each figure against its yardstick in the
# same rounds, interleaved in shuffled order, medians of $REPS rounds (default 5), through
# store_shapes_bench (its header gives the stores, yardsticks and targets):
# - hot, on a memory file system: a heavy-tailed store, one 1 GiB file among 60 of 1 MiB, 8 files
#   of 256 MiB and 100,000 files of 4 KiB at --jobs 8 against the bare 8-thread floor of the same
#   blocks, target at least 0.85; the small files also at --jobs 8 against --jobs 1, target 5;
# - cold, the small files at --jobs 8 against a parallel walk that reads them all, target at
#   least 0.8; needs root and $KRO_BENCH_COLD_DIR, or else $KRO_BENCH_DIR, on a disk file system,
#   and is skipped otherwise.
# With a second build directory given (a baseline), its kro runs in the same rounds.
# The stores are kept in $KRO_BENCH_DIR when it is set (the hot ones only when it is on a memory
# file system) and in $KRO_BENCH_COLD_DIR; otherwise the hot ones go to /dev/shm and are removed
# at the end.
set -euo pipefail
build=${1:?bench build directory}
baseline=${2:-}
kro="$build/kro"
bench="$build/store_shapes_bench"
[ -x "$kro" ] && [ -x "$bench" ] || { echo "verify_shapes: $kro or $bench is not built" >&2; exit 1; }
args=(--kro "$kro" --rounds "${REPS:-5}")
[ -z "${KRO_BENCH_COLD_DIR:-}" ] || args+=(--cold-dir "$KRO_BENCH_COLD_DIR")
if [ -n "$baseline" ]; then
    [ -x "$baseline/kro" ] || { echo "verify_shapes: $baseline/kro is not built" >&2; exit 1; }
    args+=(--baseline "$baseline/kro")
fi
"$bench" "${args[@]}"
