#!/bin/sh
# Keeps the benchmark tools working: generates a small portfolio with make_portfolio and
# runs a few cases of dashboard_bench and notifier_bench over it once. Times are not looked at.
#   smoke_test.sh MAKE_PORTFOLIO DASHBOARD_BENCH NOTIFIER_BENCH
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1" "$work/portfolio" --size=small --seed=7
test -f "$work/portfolio/bench-portfolio.json"
"$2" --size=small --dir="$work/portfolio" \
  --benchmark_filter='^(read_floor|cold/7|warm/all|after_fetch/30|dashboard_get/all|uncached/7)(/|$)' \
  --benchmark_min_time=0.01 >"$work/out.txt"
cat "$work/out.txt"
for case in read_floor cold/7 warm/all after_fetch/30 dashboard_get/all uncached/7; do
  grep -Eq "^$case(/iterations:[0-9]+)? " "$work/out.txt"
done
"$3" --size=small --dir="$work/portfolio" --benchmark_min_time=0.01 >"$work/notifier.txt"
cat "$work/notifier.txt"
for case in everything compared; do
  grep -Eq "^$case(/iterations:[0-9]+)? " "$work/notifier.txt"
done
if grep -q "ERROR OCCURRED" "$work/out.txt" "$work/notifier.txt"; then exit 1; fi
