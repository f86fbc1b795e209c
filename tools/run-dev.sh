#!/usr/bin/env bash
# `make run`: starts the service from the build directory given as $1, with a fake appliance
# platform on loopback in place of the real one, so the LED switch works on any machine.
set -euo pipefail
build=${1:-build}

out=$(mktemp)
"$build/tools/fake-platform/fake-platform" >"$out" &
fake=$!
trap 'kill $fake 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$out" && break
  kill -0 $fake 2>/dev/null || { echo "fake platform did not start" >&2; exit 1; }
  sleep 0.05
done
address=$(sed -n 's/^listening on //p' "$out")
echo "fake platform at $address" >&2

VSMAPP_API_GATEWAY_ADDRESS=$address "$build/cmd/lumora/lumora"
