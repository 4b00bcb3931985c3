#!/usr/bin/env bash
# Runs benchmark commands under glibc's allocator, mimalloc and jemalloc (both
# from Debian, preloaded), interleaved round by round so that the load of a busy
# machine falls on all three alike, and prints every run's figures.
#
#   bench/allocators.sh ROUNDS COMMAND [ARGS...]
#
# e.g. bench/allocators.sh 3 build/release/bench_gob --benchmark_filter=BM_Decode/
# Each run's standard output is printed under a line naming the allocator and
# the round. The benchmarks link no allocator of their own; the node links
# mimalloc, so its "glibc" runs are mimalloc's (compare it through a wrapper
# that preloads, as bench/README.md shows).
set -euo pipefail

rounds="$1"
shift
lib=/usr/lib/x86_64-linux-gnu
declare -A preload=(
  [glibc]=""
  [mimalloc]="$lib/libmimalloc.so.2"
  [jemalloc]="$lib/libjemalloc.so.2"
)

for round in $(seq "$rounds"); do
  for allocator in glibc mimalloc jemalloc; do
    echo "=== $allocator, round $round"
    LD_PRELOAD="${preload[$allocator]}" "$@"
  done
done
