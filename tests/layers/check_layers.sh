#!/usr/bin/env bash
# Every include points one way: cmd -> web (route table) -> handlers, auth -> the shared
# packages under internal/pkg (the HTTP framework among them), platform and store -> pkg.
# Prints each include that points the other way and fails when there is one.
set -u
cd "${1:-$(dirname "$0")/../..}" || exit 2

# rule: files under $1 must not include headers under any of the following directories.
bad=0
check() {
  local dir=$1
  shift
  local pattern
  pattern=$(printf '|%s' "$@")
  local hits
  hits=$(grep -rnE "#include \"(${pattern:1})/" "$dir" --include='*.h' --include='*.cpp' 2>/dev/null)
  if [ -n "$hits" ]; then
    printf '%s must not include %s:\n%s\n' "$dir" "$*" "$hits"
    bad=1
  fi
}

check internal/pkg internal/web internal/auth internal/handlers internal/biz internal/store \
  internal/platform cmd
check internal/platform internal/web internal/auth internal/handlers internal/biz internal/store cmd
check internal/store internal/web internal/auth internal/handlers internal/biz internal/platform cmd
check internal/biz internal/web internal/auth internal/handlers cmd
check internal/auth internal/web internal/handlers cmd
check internal/handlers internal/web internal/auth cmd
check internal/web cmd
exit $bad
