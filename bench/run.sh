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
run store/bench_store
run led/bench_led "$build/cmd/lumora/lumora"
run http/bench_http

exit $status
