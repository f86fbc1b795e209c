#!/usr/bin/env bash
# `make run`: starts the service from the build directory given as $1, with a fake appliance
# platform on loopback in place of the real one, so the LED switch works on any machine, and a
# fake OpenID provider, so that a browser on this machine can log in: open
# http://localhost:3000 and choose the login (the fake signs everyone in as "alice", ADMIN).
set -euo pipefail
build=${1:-build}
oidc_port=${FAKE_OIDC_PORT:-3001}

children=()
logs=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "${logs[@]}"
}
trap cleanup EXIT

# Starts a helper that prints "listening on <address>" when ready; sets $ready to that address.
start_helper() {
  local out pid
  out=$(mktemp)
  logs+=("$out")
  "$@" >"$out" &
  pid=$!
  children+=("$pid")
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$out"; then
      ready=$(sed -n 's/^listening on //p' "$out" | head -n1)
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$(basename "$1") did not start" >&2
  exit 1
}

start_helper "$build/tools/fake-platform/fake-platform"
export VSMAPP_API_GATEWAY_ADDRESS=$ready
echo "fake platform at $ready" >&2

start_helper "$build/tools/fake-platform/oidc/fake-oidc" "$oidc_port"
oidc=$ready
export VESMOR_AUTH_OIDC_CLIENT_ID=lumora
export VESMOR_AUTH_OIDC_CLIENT_SECRET=fake-secret
export VESMOR_AUTH_OIDC_AUTH_URI="$oidc/authorize"
export VESMOR_AUTH_OIDC_TOKEN_URI="$oidc/token"
export VESMOR_AUTH_OIDC_USERINFO_URI="$oidc/userinfo"
# The service serves plain HTTP here, so the built https:// redirect URL would not come back.
export VESMOR_AUTH_OIDC_REDIRECT_URL=http://localhost:3000/auth/oidc/callback
echo "fake OpenID provider at $oidc; open http://localhost:3000" >&2

"$build/cmd/lumora/lumora"
