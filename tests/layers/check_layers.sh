#!/usr/bin/env bash
# Every include points one way: cmd -> web (route table) -> handlers, auth -> the shared
# packages under internal/pkg (the HTTP framework among them), platform and store -> pkg; inside
# the store, the transaction -> the client -> its builders.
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

# rule: outside the logger's own directory only its public headers are included: the logger
# (zlog.h), the plain channel (plain.h), and the two line forms (json_line.h, console_line.h),
# which bench/logger writes raw to measure the logger against.
zlog_public='zlog|plain|json_line|console_line'
hits=$(grep -rnE '#include "internal/pkg/zlog/' cmd internal tests tools bench \
  --include='*.h' --include='*.cpp' 2>/dev/null | grep -v '^internal/pkg/zlog/' |
  grep -vE "#include \"internal/pkg/zlog/(${zlog_public})\.h\"")
if [ -n "$hits" ]; then
  printf 'outside internal/pkg/zlog only its public headers may be included:\n%s\n' "$hits"
  bad=1
fi

# Inside the store the client stands on its builders (queries, selects, change sets, the create,
# update and delete builders, the records) and the transaction on the client, so no file of the
# store but these includes the client's header or the transaction's (which includes it); the
# builders reach the configuration and the traits instead.
above_builders='^internal/store/(client\.cpp|tx\.h|tx\.cpp|[^:]*_test\.cpp|store_test_util\.h):'
hits=$(grep -rnE '#include "internal/store/(client|tx)\.h"' internal/store --include='*.h' \
  --include='*.cpp' 2>/dev/null | grep -vE "$above_builders")
if [ -n "$hits" ]; then
  printf "the store's builders must not include internal/store/client.h or tx.h:\n%s\n" "$hits"
  bad=1
fi
exit $bad
