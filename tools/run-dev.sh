#!/usr/bin/env bash
# `make run`: starts the service from the build directory given as $1.
set -euo pipefail
build=${1:-build}
exec "$build/cmd/lumora/lumora"
