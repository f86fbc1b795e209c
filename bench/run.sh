#!/usr/bin/env bash
# Runs every benchmark built in the build directory given as $1 (default: build); each prints
# its figures and whether it met its limit. Exits non-zero when one of them missed.
set -uo pipefail
build=${1:-build}
status=0

run() {
  echo "== $1"
  "$build/bench/$1" "${@:2}" || status=1
}

run logger/bench_logger
# The store and its hand-written yardstick run as separate cases, so a burst of load from elsewhere
# falls on one of them only: five repetitions each, interleaved, and the median stands for each.
run store/bench_store --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
run led/bench_led "$build/cmd/lumora/lumora"
run http/bench_http

exit $status
