#!/usr/bin/env bash
# run.sh BUILD_DIR SECONDS [TARGET...]: runs each fuzz target (all that BUILD_DIR holds when
# none is named) for SECONDS, starting from its seeds in corpus/<target>/ and from what earlier
# runs found (BUILD_DIR/fuzz-corpus/<target>/). A crash, a sanitizer report, a leak or a hang
# is a finding: its input is kept as BUILD_DIR/fuzz-findings/<target>-..., and the run fails.
# FUZZ_JOBS targets run at once (default 4).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$here"/corpus/fuzz_*; do targets+=("$(basename "$seeds")"); done
fi
jobs=${FUZZ_JOBS:-4}
mkdir -p "$build/fuzz-findings" "$build/fuzz-logs"

run_one() {
  local name=$1 binary="$build/tests/fuzz/$1"
  local corpus="$build/fuzz-corpus/$name" log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus"
  if [ ! -x "$binary" ]; then
    echo "$name: not built" >"$log"
    return 1
  fi
  # New inputs go to the first directory; the seeds in the tree are only read.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$name-" "$corpus" "$here/corpus/$name" >"$log" 2>&1
}
export -f run_one
export build here seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}; echo "{} $?"' \
  >"$build/fuzz-logs/results"
passed=0 failed=0
while read -r name code; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$name.log" |
    grep -o '[0-9]*$')
  if [ "$code" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS $name (${runs:-?} runs in ${seconds}s)"
  else
    failed=$((failed + 1))
    echo "FAIL $name: exit $code; the end of its log ($build/fuzz-logs/$name.log):"
    tail -n 40 "$build/fuzz-logs/$name.log"
  fi
done <"$build/fuzz-logs/results"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
