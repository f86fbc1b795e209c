#!/usr/bin/env bash
# Writes cmd/lumora/hot-code.txt: the functions of the service's binary that run at start-up and
# in a round of every route, one symbol a line. The linker puts them side by side at the front of
# the binary's code (see cmd/lumora/CMakeLists.txt), so that a running service keeps only those
# pages mapped instead of pieces of every library it links.
#
# Run it from the repository with a build directory ($1, default build) after changes that move
# much code, then rebuild. Needs valgrind. A stale list costs memory, never correctness.
set -euo pipefail
build=$(realpath "${1:-build}")
out=$(realpath cmd/lumora/hot-code.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inside its own network and mount namespaces: a private loopback for the fixed port and a
# private /vsmapp for the fixed data paths, apart from any other copy running here.
cat >"$work/round.sh" <<'ROUND'
set -euo pipefail
mount -t tmpfs none /vsmapp
ip link set lo up
cd "$1"
"$3" >platform &
platform=$!
until grep -q '^listening on ' platform; do sleep 0.05; done
export VSMAPP_API_GATEWAY_ADDRESS=$(sed -n 's/^listening on //p' platform)
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$1/profile" "$2" >/dev/null 2>&1 &
vg=$!
until curl -s -o /dev/null http://127.0.0.1:3000/; do sleep 0.2; done
base=http://127.0.0.1:3000
id=(-H 'x-qv-user-id: profile')
json=(-H 'Content-Type: application/json')
task='{"name":"t","hour":1,"minute":2,"enabled":true,"repeatDays":[1,2],"allowEdit":true,"operation":"on","notifyViaServerChan":false}'
for _ in 1 2 3; do
  for path in / /config.html /static/css/style.css /static/js/app.js /api/led-status /userinfo \
      /ledcontrol /api/schedules /api/serverchan/config /missing; do
    curl -s -o /dev/null "${id[@]}" "$base$path"
  done
  curl -s -o /dev/null "${id[@]}" -H 'Accept-Encoding: gzip' "$base/static/css/style.css"
  task_id=$(curl -s "${id[@]}" "${json[@]}" -d "$task" "$base/api/schedules" |
    sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  curl -s -o /dev/null "${id[@]}" "${json[@]}" -X PUT -d "$task" "$base/api/schedules/$task_id"
  curl -s -o /dev/null "${id[@]}" -X DELETE "$base/api/schedules/$task_id"
done
callgrind_control -d "$vg" >/dev/null
kill "$vg"
wait "$vg" 2>/dev/null || true
kill "$platform"
ROUND
mkdir -p /vsmapp
unshare -mn --propagation private bash "$work/round.sh" "$work" "$build/cmd/lumora/lumora" \
  "$build/tools/fake-platform/fake-platform"

# The functions of the binary itself, by their linker names. Callgrind names an object or a
# function at its first mention, which may be as a callee (cob=, cfn=), and by number after.
awk -v binary="$(realpath "$build/cmd/lumora/lumora")" '
  function named(line, table,   id, name) {
    id = line; sub(/^c?(ob|fn)=/, "", id); sub(/ .*/, "", id)
    name = line; sub(/^c?(ob|fn)=\([0-9]+\) ?/, "", name)
    if (name != "") table[id] = name
    return table[id]
  }
  /^cob=/ { named($0, obs); next }
  /^cfn=/ { named($0, fns); next }
  /^ob=/ { in_binary = (named($0, obs) == binary); next }
  /^fn=/ { name = named($0, fns); if (in_binary) print name }
' "$work"/profile* | sed "s/'[0-9]*\$//" | grep -E '^[A-Za-z_][A-Za-z0-9_.$]*$' | LC_ALL=C sort -u >"$out"
echo "$(wc -l <"$out") functions in $out"
