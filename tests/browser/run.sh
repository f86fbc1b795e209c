#!/usr/bin/env bash
# Runs the browser tests: run.sh <service program> <fake platform program> <screenshot dir>.
# Installs the test's npm packages (playwright-core only; it downloads no browser: the tests
# drive Debian's chromium), then runs every *.test.js with node's test runner. Each test file
# starts its own service and fake platform on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")"

export LUMORA_BIN=$1 LUMORA_FAKE_PLATFORM=$2 LUMORA_SCREENSHOT_DIR=$3
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

# npm ci starts from scratch each time; skip it when the installed tree matches the lock.
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi

exec node --test --test-concurrency=2 --test-timeout=300000 --test-reporter=spec
